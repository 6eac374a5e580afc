// A recording stand-in for the engine behind the dataset layer's entry-point
// table (dataset/entry_points.h).
//
// The fake holds one table of one database: the test's field descriptors and
// records of a text field (field 1) and a memo field (field 2), kept as the
// engine keeps them: a record of a 21-byte text, a 4-byte BLOB number and a
// null bitmap, and BLOBs by number. It answers the calls as the client does
// on the utility's road (the record buffer is the record; a BLOB write into a
// null memo makes a BLOB and puts its number into the buffer; the free of an
// empty BLOB makes the field null and writes the record), and records every
// call, with the arguments that tell calls apart, as one line:
//   "DbiOpenTable(cards.qbd,PARADOX,rw,shared)", "DbiGetField(1)",
//   "DbiGetBlob(2,0,5)", ...
// A test can make the n-th call of a name answer a code (nothing else
// happens, but DbiCloseCursor frees the cursor whatever it answers, as the
// client does) and run a hook after each call.
#ifndef QB_TESTS_DATASET_FAKE_FAKE_ENTRY_POINTS_H_
#define QB_TESTS_DATASET_FAKE_FAKE_ENTRY_POINTS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/bde_types.h"
#include "dataset/entry_points.h"

class FakeEngine {
 public:
  // Record layout of the fake table.
  static constexpr uint16_t kTextOffset = 0;
  static constexpr uint16_t kTextLength = 21;
  static constexpr uint16_t kBlobOffset = 21;
  static constexpr uint16_t kNullOffset = 25;
  static constexpr uint16_t kRecordSize = 26;

  // The one fake (the entry points are plain functions).
  static FakeEngine& Instance();

  // Forgets everything: the two fields (1 "NAME" text, 2 "NOTES" memo), no
  // records, no calls, no failures, no hook, no locale object.
  void Reset();

  // Appends a record; nullopt is a null value, "" an empty (not null) one.
  void AddRecord(std::optional<std::string> text, std::optional<std::string> memo);
  // The stored values of record |i|.
  std::optional<std::string> Text(size_t i) const;
  std::optional<std::string> Memo(size_t i) const;

  // Makes the |occurrence|-th call (from 1) of |name| answer |code|.
  void Fail(const std::string& name, int occurrence, DBIResult code);

  // The descriptors DbiGetFieldDescs gives (default: the two fields).
  std::vector<FLDDesc> fields;
  // What DbiInit answers.
  DBIResult init_answer = 0;
  // What DbiGetRecordCount answers; nullopt: the number of records.
  std::optional<uint32_t> count_answer;
  // What DbiGetBlobSize answers for a BLOB; nullopt: its size.
  std::optional<uint32_t> blob_size_answer;
  // The locale object DbiGetLdObj gives for a cursor (nil: none).
  void* cursor_locale = nullptr;
  // Runs after each call is recorded, with its line.
  std::function<void(const std::string&)> on_call;
  // Every call so far, oldest first.
  std::vector<std::string> calls;

  // ---- For the entry points ----
  struct Stored {
    std::string text;
    bool text_null = false;
    uint32_t blob = 0;
    bool memo_null = false;
  };
  // Records |line|; the failure code for it, else 0.
  DBIResult Note(std::string line, const std::string& name);
  std::vector<Stored> table;
  std::map<uint32_t, std::string> blobs;
  uint32_t next_blob = 100;
  int64_t position = -1;  // -1 before the first record
  bool open = false;
  // A record's write lock is held: from a DbiGetRecord with a write lock
  // until a DbiModifyRecord that frees it, a DbiRelRecordLock or the
  // cursor's close.
  bool record_locked = false;

 private:
  std::map<std::string, std::map<int, DBIResult>> failures_;
  std::map<std::string, int> counts_;
};

// A field descriptor: number, name, type, subtype, offset, length.
FLDDesc FakeField(uint16_t number, const char* name, uint16_t type, uint16_t subtype,
                  uint16_t offset, uint16_t length);

// The table whose entry points are the fake's.
const TqbEntryPoints& FakeEntryPoints();

#endif  // QB_TESTS_DATASET_FAKE_FAKE_ENTRY_POINTS_H_
