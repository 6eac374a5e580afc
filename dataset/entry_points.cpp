// The installed entry-point table and the client's.
#include "dataset/entry_points.h"

namespace {

const TqbEntryPoints* installed = nullptr;

TqbEntryPoints MakeClientTable() {
  TqbEntryPoints table;
#define QB_CLIENT_SLOT(name, short_name) table.name = &::name;
  QB_DATASET_ENTRY_POINTS(QB_CLIENT_SLOT)
#undef QB_CLIENT_SLOT
  return table;
}

}  // namespace

const TqbEntryPoints& qbClientEntryPoints() {
  static const TqbEntryPoints table = MakeClientTable();
  return table;
}

const TqbEntryPoints& qbEntryPoints() {
  return installed != nullptr ? *installed : qbClientEntryPoints();
}

void qbSetEntryPoints(const TqbEntryPoints* table) {
  installed = table;
}

TqbScopedEntryPoints::TqbScopedEntryPoints(const TqbEntryPoints& table) : previous_(installed) {
  installed = &table;
}

TqbScopedEntryPoints::~TqbScopedEntryPoints() {
  installed = previous_;
}
