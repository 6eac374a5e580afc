// A table of the dataset layer: one cursor over one table of a database,
// with its record buffer and its fields.
//
// TTable makes the calls that the class library's table component makes, in
// its order (client/dbi.h):
//   Open    the session's first open (session.h), the database by name
//           (database.h), DbiOpenTable (the table name unchanged, driver type
//           "PARADOX", read-write, shared), DbiGetCursorProps,
//           DbiGetFieldDescs, DbiGetLdObj of the cursor; a field object per
//           descriptor (fields.h). The cursor stands before the first record.
//   RecordCount  DbiGetRecordCount.
//   First   DbiSetToBegin, then as Next.
//   Next    DbiGetNextRecord (no lock) into the record buffer, then
//           DbiGetBookMark; the end of the table (0x2202) sets Eof and ends
//           the call.
//   GotoBookmark  DbiSetToBookMark, then DbiGetRecord (no lock) into the
//           record buffer and DbiGetBookMark.
//   Edit    DbiGetRecord with a write lock (the record read again, locked).
//   Post    DbiModifyRecord with the lock released, DbiGetRecord (no lock)
//           and DbiGetBookMark (the record as stored).
//   Cancel  DbiRelRecordLock; the record buffer as Edit found it.
//   Close   DbiRelRecordLock (its answer dropped: closing the cursor releases
//           every lock), DbiCloseCursor.
// First, Next and GotoBookmark post a pending edit first. Field values are read and written
// in the record buffer through the field objects; a BLOB field's value moves
// through a BLOB stream (blob_stream.h).
//
// Text transliteration: the engine's table text is in the OEM code page and
// fields that transliterate (fields.h) convert it to ANSI when read and back
// when written. With no locale object (this engine reports none) the layer
// converts itself with platform::OemToAnsiBuff / AnsiToOemBuff; with one, it
// calls DbiNativeToAnsi / DbiAnsiToNative.
//
// Every failing call raises EDBEngineError (db_error.h) and leaves the table
// as it was before the call, but Close, which closes the table in every case
// and raises the failure afterwards. Using a closed table, or Post without
// Edit, raises std::logic_error.
#ifndef QB_DATASET_TABLE_H_
#define QB_DATASET_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dataset/entry_points.h"

class TDatabase;
class TField;
class TSession;

enum class TDataSetState : uint8_t { dsInactive, dsBrowse, dsEdit };

// A record's place in its table, as the engine gives it (DbiGetBookMark).
using TBookmark = std::vector<uint8_t>;

class TTable {
 public:
  // A closed table of |session| (default: the process's session).
  TTable();
  explicit TTable(TSession& session);
  // Close(); a failure is dropped.
  ~TTable();
  TTable(const TTable&) = delete;
  TTable& operator=(const TTable&) = delete;

  // The database's name (a folder path) and the table's (a file name); set
  // while the table is closed.
  void SetDatabaseName(std::string name);
  const std::string& DatabaseName() const { return database_name_; }
  void SetTableName(std::string name);
  const std::string& TableName() const { return table_name_; }

  bool Active() const { return state_ != TDataSetState::dsInactive; }
  TDataSetState State() const { return state_; }
  void Open();
  void Close();

  // The engine's count of the table's records.
  uint32_t RecordCount();
  void First();
  void Next();
  // True once Next or First found no further record.
  bool Eof() const { return eof_; }
  // The current record's bookmark: from the last First, Next, GotoBookmark
  // or Post that found a record.
  TBookmark GetBookmark() const;
  // Makes the record of |bookmark| the current one (see above); Eof becomes
  // false. A bookmark of another size raises std::invalid_argument.
  void GotoBookmark(const TBookmark& bookmark);

  void Edit();
  void Post();
  void Cancel();

  // The fields, in the table's order (from 0).
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  // Throws std::out_of_range for an index outside 0 .. FieldCount() - 1.
  TField& Fields(int index) const;

  // ---- For the field classes and the BLOB stream ----
  TSession& Session() const { return session_; }
  const TqbEntryPoints& Calls() const;
  void Check(DBIResult result) const;
  hDBICur Handle() const { return cursor_; }
  uint8_t* RecordBuffer() { return record_.data(); }
  // The record buffer's bytes (as the last read, or the edit, left them).
  const std::vector<uint8_t>& RecordBytes() const { return record_; }
  // Converts |n| bytes at |text| in place from the OEM code page to ANSI, and
  // back (see above).
  void NativeToAnsi(char* text, size_t n) const;
  void AnsiToNative(char* text, size_t n) const;

 private:
  void RequireActive() const;
  // Posts a pending edit.
  void CheckBrowseMode();
  // DbiGetNextRecord and DbiGetBookMark (see Next).
  void Fetch();
  // Frees the fields and forgets the cursor: the table is closed.
  void Forget();

  TSession& session_;
  std::string database_name_;
  std::string table_name_;
  TDatabase* database_ = nullptr;
  TDataSetState state_ = TDataSetState::dsInactive;
  hDBICur cursor_{};
  void* locale_ = nullptr;
  bool eof_ = false;
  std::vector<uint8_t> record_;
  std::vector<uint8_t> record_before_edit_;
  std::vector<uint8_t> bookmark_;
  std::vector<std::unique_ptr<TField>> fields_;
};

#endif  // QB_DATASET_TABLE_H_
