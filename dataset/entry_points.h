// The dataset layer's road to the engine: a table of the entry points it
// calls.
//
// Every call that the dataset layer makes to the client's call interface
// (client/dbi.h) goes through one TqbEntryPoints table, which a session
// (session.h) is made with: the program's session calls the client's entry
// points (qbClientEntryPoints); a test makes its session with a table of its
// own that records each call (over a fake engine, or around the client's own
// table). Every call of one session, its databases and tables reaches the
// one table it was made with.
#ifndef QB_DATASET_ENTRY_POINTS_H_
#define QB_DATASET_ENTRY_POINTS_H_

#include "client/dbi.h"

// Every entry point that the dataset layer calls, as X(name, short name): the
// short name is the name without "Dbi" (IsSQLBased for DatabaseIsSQLBased), the
// name a table of other functions (a test's) gives its function for the slot.
#define QB_DATASET_ENTRY_POINTS(X)     \
  X(DbiInit, Init)                     \
  X(DbiExit, Exit)                     \
  X(DbiGetObjFromName, GetObjFromName) \
  X(DbiSetProp, SetProp)               \
  X(DbiGetCurrSession, GetCurrSession) \
  X(DbiGetLdObj, GetLdObj)             \
  X(DbiOpenDatabase, OpenDatabase)     \
  X(DatabaseIsSQLBased, IsSQLBased)    \
  X(DbiCloseDatabase, CloseDatabase)   \
  X(DbiOpenTable, OpenTable)           \
  X(DbiGetCursorProps, GetCursorProps) \
  X(DbiGetFieldDescs, GetFieldDescs)   \
  X(DbiGetRecordCount, GetRecordCount) \
  X(DbiSetToBegin, SetToBegin)         \
  X(DbiGetNextRecord, GetNextRecord)   \
  X(DbiGetBookMark, GetBookMark)       \
  X(DbiSetToBookMark, SetToBookMark)   \
  X(DbiGetRecord, GetRecord)           \
  X(DbiModifyRecord, ModifyRecord)     \
  X(DbiRelRecordLock, RelRecordLock)   \
  X(DbiCloseCursor, CloseCursor)       \
  X(DbiGetField, GetField)             \
  X(DbiPutField, PutField)             \
  X(DbiOpenBlob, OpenBlob)             \
  X(DbiGetBlobSize, GetBlobSize)       \
  X(DbiGetBlob, GetBlob)               \
  X(DbiPutBlob, PutBlob)               \
  X(DbiTruncateBlob, TruncateBlob)     \
  X(DbiFreeBlob, FreeBlob)             \
  X(DbiGetErrorString, GetErrorString) \
  X(DbiNativeToAnsi, NativeToAnsi)     \
  X(DbiAnsiToNative, AnsiToNative)

// The entry points that the dataset layer calls, each a pointer of the
// entry point's own type.
struct TqbEntryPoints {
#define QB_ENTRY_POINT_SLOT(name, short_name) decltype(::name)* name = nullptr;
  QB_DATASET_ENTRY_POINTS(QB_ENTRY_POINT_SLOT)
#undef QB_ENTRY_POINT_SLOT
};

// The table of the client's own entry points.
const TqbEntryPoints& qbClientEntryPoints();

#endif  // QB_DATASET_ENTRY_POINTS_H_
