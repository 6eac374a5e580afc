// The installed entry-point table and the client's.
#include "dataset/entry_points.h"

namespace {

const TqbEntryPoints* installed = nullptr;

TqbEntryPoints MakeClientTable() {
  TqbEntryPoints table;
  table.DbiInit = &::DbiInit;
  table.DbiExit = &::DbiExit;
  table.DbiGetObjFromName = &::DbiGetObjFromName;
  table.DbiSetProp = &::DbiSetProp;
  table.DbiGetCurrSession = &::DbiGetCurrSession;
  table.DbiGetLdObj = &::DbiGetLdObj;
  table.DbiOpenDatabase = &::DbiOpenDatabase;
  table.DatabaseIsSQLBased = &::DatabaseIsSQLBased;
  table.DbiCloseDatabase = &::DbiCloseDatabase;
  table.DbiOpenTable = &::DbiOpenTable;
  table.DbiGetCursorProps = &::DbiGetCursorProps;
  table.DbiGetFieldDescs = &::DbiGetFieldDescs;
  table.DbiGetRecordCount = &::DbiGetRecordCount;
  table.DbiSetToBegin = &::DbiSetToBegin;
  table.DbiGetNextRecord = &::DbiGetNextRecord;
  table.DbiGetBookMark = &::DbiGetBookMark;
  table.DbiGetRecord = &::DbiGetRecord;
  table.DbiModifyRecord = &::DbiModifyRecord;
  table.DbiRelRecordLock = &::DbiRelRecordLock;
  table.DbiCloseCursor = &::DbiCloseCursor;
  table.DbiGetField = &::DbiGetField;
  table.DbiPutField = &::DbiPutField;
  table.DbiOpenBlob = &::DbiOpenBlob;
  table.DbiGetBlobSize = &::DbiGetBlobSize;
  table.DbiGetBlob = &::DbiGetBlob;
  table.DbiPutBlob = &::DbiPutBlob;
  table.DbiTruncateBlob = &::DbiTruncateBlob;
  table.DbiFreeBlob = &::DbiFreeBlob;
  table.DbiGetErrorString = &::DbiGetErrorString;
  table.DbiNativeToAnsi = &::DbiNativeToAnsi;
  table.DbiAnsiToNative = &::DbiAnsiToNative;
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
