// The installed entry-point table and the unlinked one.
#include "dataset/entry_points.h"

#include "client/client_strings.h"
#include "foundation/result_codes.h"

namespace {

const TqbEntryPoints* installed = nullptr;

// An entry point of type F that answers 0x2A06 whatever it is given.
template <class F>
struct TqbUnlinked;
template <class... Args>
struct TqbUnlinked<DBIResult(Args...) noexcept> {
  static DBIResult Call(Args...) noexcept { return kqbResEngineNotInitialized; }
};

DBIResult UnlinkedExit() noexcept {
  return kqbResSuccess;
}

DBIResult UnlinkedErrorString(DBIResult code, char* text) noexcept {
  try {
    return qbGetErrorString(code, text);
  } catch (...) {
    if (text != nullptr) text[0] = '\0';
    return kqbResNoMemory;
  }
}

BOOL16 UnlinkedIsSQLBased(hDBIDb) noexcept {
  return 0;
}

#define QB_UNLINKED(name) table.name = &TqbUnlinked<decltype(::name)>::Call

TqbEntryPoints MakeUnlinked() {
  TqbEntryPoints table;
  QB_UNLINKED(DbiInit);
  table.DbiExit = &UnlinkedExit;
  QB_UNLINKED(DbiGetObjFromName);
  QB_UNLINKED(DbiSetProp);
  QB_UNLINKED(DbiGetCurrSession);
  QB_UNLINKED(DbiGetLdObj);
  QB_UNLINKED(DbiOpenDatabase);
  table.DatabaseIsSQLBased = &UnlinkedIsSQLBased;
  QB_UNLINKED(DbiCloseDatabase);
  QB_UNLINKED(DbiOpenTable);
  QB_UNLINKED(DbiGetCursorProps);
  QB_UNLINKED(DbiGetFieldDescs);
  QB_UNLINKED(DbiGetRecordCount);
  QB_UNLINKED(DbiSetToBegin);
  QB_UNLINKED(DbiGetNextRecord);
  QB_UNLINKED(DbiGetBookMark);
  QB_UNLINKED(DbiGetRecord);
  QB_UNLINKED(DbiModifyRecord);
  QB_UNLINKED(DbiRelRecordLock);
  QB_UNLINKED(DbiCloseCursor);
  QB_UNLINKED(DbiGetField);
  QB_UNLINKED(DbiPutField);
  QB_UNLINKED(DbiOpenBlob);
  QB_UNLINKED(DbiGetBlobSize);
  QB_UNLINKED(DbiGetBlob);
  QB_UNLINKED(DbiPutBlob);
  QB_UNLINKED(DbiTruncateBlob);
  QB_UNLINKED(DbiFreeBlob);
  table.DbiGetErrorString = &UnlinkedErrorString;
  QB_UNLINKED(DbiNativeToAnsi);
  QB_UNLINKED(DbiAnsiToNative);
  return table;
}

#undef QB_UNLINKED

}  // namespace

const TqbEntryPoints& qbUnlinkedEntryPoints() {
  static const TqbEntryPoints table = MakeUnlinked();
  return table;
}

const TqbEntryPoints& qbEntryPoints() {
  return installed != nullptr ? *installed : qbUnlinkedEntryPoints();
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
