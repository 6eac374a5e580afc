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
