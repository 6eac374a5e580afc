// The dataset layer's road to the engine: a table of the entry points it
// calls.
//
// Every call that the dataset layer makes to the client's call interface
// (client/dbi.h) goes through one TqbEntryPoints table. The table is the
// layer's seam: a test installs one that records each call (over a fake
// engine, or around the client's own table). A session takes the table
// installed when it opens and keeps it until it closes, so that every call of
// one session reaches one engine.
//
// With no table installed the layer calls the client's entry points
// (qbClientEntryPoints).
//
// Installing a table is not synchronised: the layer belongs to one thread.
#ifndef QB_DATASET_ENTRY_POINTS_H_
#define QB_DATASET_ENTRY_POINTS_H_

#include "client/dbi.h"

// The entry points that the dataset layer calls, each a pointer of the
// entry point's own type.
struct TqbEntryPoints {
  decltype(::DbiInit)* DbiInit = nullptr;
  decltype(::DbiExit)* DbiExit = nullptr;
  decltype(::DbiGetObjFromName)* DbiGetObjFromName = nullptr;
  decltype(::DbiSetProp)* DbiSetProp = nullptr;
  decltype(::DbiGetCurrSession)* DbiGetCurrSession = nullptr;
  decltype(::DbiGetLdObj)* DbiGetLdObj = nullptr;
  decltype(::DbiOpenDatabase)* DbiOpenDatabase = nullptr;
  decltype(::DatabaseIsSQLBased)* DatabaseIsSQLBased = nullptr;
  decltype(::DbiCloseDatabase)* DbiCloseDatabase = nullptr;
  decltype(::DbiOpenTable)* DbiOpenTable = nullptr;
  decltype(::DbiGetCursorProps)* DbiGetCursorProps = nullptr;
  decltype(::DbiGetFieldDescs)* DbiGetFieldDescs = nullptr;
  decltype(::DbiGetRecordCount)* DbiGetRecordCount = nullptr;
  decltype(::DbiSetToBegin)* DbiSetToBegin = nullptr;
  decltype(::DbiGetNextRecord)* DbiGetNextRecord = nullptr;
  decltype(::DbiGetBookMark)* DbiGetBookMark = nullptr;
  decltype(::DbiGetRecord)* DbiGetRecord = nullptr;
  decltype(::DbiModifyRecord)* DbiModifyRecord = nullptr;
  decltype(::DbiRelRecordLock)* DbiRelRecordLock = nullptr;
  decltype(::DbiCloseCursor)* DbiCloseCursor = nullptr;
  decltype(::DbiGetField)* DbiGetField = nullptr;
  decltype(::DbiPutField)* DbiPutField = nullptr;
  decltype(::DbiOpenBlob)* DbiOpenBlob = nullptr;
  decltype(::DbiGetBlobSize)* DbiGetBlobSize = nullptr;
  decltype(::DbiGetBlob)* DbiGetBlob = nullptr;
  decltype(::DbiPutBlob)* DbiPutBlob = nullptr;
  decltype(::DbiTruncateBlob)* DbiTruncateBlob = nullptr;
  decltype(::DbiFreeBlob)* DbiFreeBlob = nullptr;
  decltype(::DbiGetErrorString)* DbiGetErrorString = nullptr;
  decltype(::DbiNativeToAnsi)* DbiNativeToAnsi = nullptr;
  decltype(::DbiAnsiToNative)* DbiAnsiToNative = nullptr;
};

// The installed table, else the client's.
const TqbEntryPoints& qbEntryPoints();

// Installs |table| (not owned; it must outlive its installation and name
// every entry point); nullptr puts the client's table back.
void qbSetEntryPoints(const TqbEntryPoints* table);

// The table of the client's own entry points.
const TqbEntryPoints& qbClientEntryPoints();

// Installs a table for the guard's lifetime and puts the previous one back.
class TqbScopedEntryPoints {
 public:
  explicit TqbScopedEntryPoints(const TqbEntryPoints& table);
  ~TqbScopedEntryPoints();
  TqbScopedEntryPoints(const TqbScopedEntryPoints&) = delete;
  TqbScopedEntryPoints& operator=(const TqbScopedEntryPoints&) = delete;

 private:
  const TqbEntryPoints* previous_;
};

#endif  // QB_DATASET_ENTRY_POINTS_H_
