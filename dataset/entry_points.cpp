// The client's entry-point table.
#include "dataset/entry_points.h"

namespace {

// Builds the table once, at first use, from the macro list that also declares its slots, so both
// stay in step.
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
