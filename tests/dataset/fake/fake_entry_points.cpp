// The recording stand-in for the engine behind the dataset layer.
#include "tests/dataset/fake/fake_entry_points.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "client/client_strings.h"
#include "platform/code_pages.h"

namespace {

// Plays the engine in memory: one table of records and numbered BLOBs, held in a single shared
// FakeEngine and reached through plain functions. Each function gives its line to Note, which
// records it and may hand back a planned failure; except in CloseCursor and IsSQLBased, that
// failure ends the call before it does its work. Record data moves between the stored form and the
// caller's 26-byte buffer through Encode and Decode, so a changed buffer reaches the table when
// the record is written. The state outlives a test, and the field list is empty until the first
// Reset.
constexpr uint32_t kEngineId = 1;
constexpr uint32_t kSessionId = 2;
constexpr uint32_t kDatabaseId = 3;
// Each open hands out this same number, so a handle copied from an earlier open passes GoodCursor
// again once the table is reopened.
constexpr uint32_t kCursorId = 4;

FakeEngine& F() {
  return FakeEngine::Instance();
}

std::string Text(const char* text) {
  return text == nullptr ? "nil" : text;
}

const char* Mode(int32_t mode) {
  return mode == dbiREADWRITE ? "rw" : "ro";
}

// Both halves are needed: the number turns away a zeroed or foreign handle, and the open flag
// turns away a copy kept after the close, whose number is still 4.
bool GoodCursor(hDBICur cursor) {
  return F().open && cursor.id == kCursorId;
}

// The record at the position, or null.
FakeEngine::Stored* Current() {
  FakeEngine& f = F();
  // The position runs from -1, before the first record, to table.size(), past the last, and
  // neither end is a record. With three records, 0 to 2 give a pointer while -1 and 3 give null.
  // The pointer goes stale when the table grows.
  if (f.position < 0 || f.position >= static_cast<int64_t>(f.table.size())) return nullptr;
  return &f.table[static_cast<size_t>(f.position)];
}

void Encode(const FakeEngine::Stored& record, uint8_t* buffer) {
  // Clearing first ends the text with a zero and leaves nothing of an earlier record in the
  // buffer. A text of 30 bytes is cut to 20, and byte 20 stays 0.
  std::memset(buffer, 0, FakeEngine::kRecordSize);
  std::memcpy(buffer + FakeEngine::kTextOffset, record.text.data(),
              std::min<size_t>(record.text.size(), FakeEngine::kTextLength - 1));
  // The number starts at the odd offset 21, so it is copied as bytes and not through a uint32_t
  // pointer, which would need alignment.
  std::memcpy(buffer + FakeEngine::kBlobOffset, &record.blob, 4);
  // Bit 0 marks a null text and bit 1 a null memo: a null memo alone gives 2, both null give 3,
  // and an empty text that is not null leaves bit 0 clear.
  buffer[FakeEngine::kNullOffset] =
      static_cast<uint8_t>((record.text_null ? 1 : 0) | (record.memo_null ? 2 : 0));
}

// The inverse of Encode for texts of up to 20 bytes without an inner zero; a longer one comes back
// cut.
FakeEngine::Stored Decode(const uint8_t* buffer) {
  FakeEngine::Stored record;
  const char* text = reinterpret_cast<const char*>(buffer + FakeEngine::kTextOffset);
  // The bound keeps the read inside the 21 text bytes when the caller's buffer has no terminator,
  // so it does not run on into the BLOB number.
  record.text.assign(text, strnlen(text, FakeEngine::kTextLength));
  std::memcpy(&record.blob, buffer + FakeEngine::kBlobOffset, 4);
  record.text_null = (buffer[FakeEngine::kNullOffset] & 1) != 0;
  record.memo_null = (buffer[FakeEngine::kNullOffset] & 2) != 0;
  return record;
}

bool MemoNull(const uint8_t* buffer) {
  return (buffer[FakeEngine::kNullOffset] & 2) != 0;
}

// Ask MemoNull first: a null memo has no BLOB, and AddRecord and FreeBlob leave its number at 0.
uint32_t BlobNumber(const uint8_t* buffer) {
  uint32_t number = 0;
  std::memcpy(&number, buffer + FakeEngine::kBlobOffset, 4);
  return number;
}

// ---- The entry points ----------------------------------------------------------------

DBIResult Init(DBIEnv*) noexcept {
  if (DBIResult r = F().Note("DbiInit", "DbiInit")) return r;
  // A failure planned through Fail comes before this answer, which otherwise holds for each call
  // until it is set again or Reset.
  return F().init_answer;
}

DBIResult Exit() noexcept {
  return F().Note("DbiExit", "DbiExit");
}

DBIResult GetObjFromName(DBIOBJType type, const char* name, hDBIObj* object) noexcept {
  if (DBIResult r = F().Note("DbiGetObjFromName(" + std::to_string(type) + "," + Text(name) + ")",
                             "DbiGetObjFromName")) {
    return r;
  }
  object->id = kEngineId;
  return 0;
}

DBIResult SetProp(hDBIObj object, uint32_t prop, uint32_t value) noexcept {
  char line[64];
  std::snprintf(line, sizeof line, "DbiSetProp(0x%08X,%u)", prop, value);
  if (DBIResult r = F().Note(line, "DbiSetProp")) return r;
  // Wants the handle that DbiGetObjFromName filled in. The property and value are recorded in the
  // line but not stored.
  return object.id == kEngineId ? 0 : kqbResInvalidParameter;
}

DBIResult GetCurrSession(hDBISes* session) noexcept {
  if (DBIResult r = F().Note("DbiGetCurrSession", "DbiGetCurrSession")) return r;
  session->id = kSessionId;
  return 0;
}

DBIResult GetLdObj(hDBICur cursor, void** locale) noexcept {
  if (DBIResult r =
          F().Note(cursor.id == 0 ? "DbiGetLdObj(nil)" : "DbiGetLdObj(cursor)", "DbiGetLdObj")) {
    return r;
  }
  // Handle 0 asks without a cursor and works with no table open, giving a null locale. Another
  // number must be the open cursor's.
  if (cursor.id != 0 && !GoodCursor(cursor)) return kqbResInvalidHandle;
  *locale = cursor.id == 0 ? nullptr : F().cursor_locale;
  return 0;
}

DBIResult OpenDatabase(const char* name, const char*, DBIOpenMode open_mode,
                       DBIShareMode share_mode, const char*, uint16_t, FLDDesc*, void*,
                       hDBIDb* database) noexcept {
  const std::string line = "DbiOpenDatabase(" + Text(name) + "," + Mode(open_mode) + "," +
                           (share_mode == dbiOPENSHARED ? "shared" : "excl") + ")";
  if (DBIResult r = F().Note(line, "DbiOpenDatabase")) return r;
  database->id = kDatabaseId;
  return 0;
}

BOOL16 IsSQLBased(hDBIDb) noexcept {
  // The answer is a truth value and not a result code, so a failure planned for this name is
  // counted but does not reach the caller.
  F().Note("DatabaseIsSQLBased", "DatabaseIsSQLBased");
  return 0;
}

DBIResult CloseDatabase(hDBIDb* database) noexcept {
  if (DBIResult r = F().Note("DbiCloseDatabase", "DbiCloseDatabase")) return r;
  if (database->id != kDatabaseId) return kqbResInvalidHandle;
  // Zeroing the caller's handle makes a second close through it answer an invalid handle, and so
  // does opening a table with it.
  database->id = 0;
  return 0;
}

DBIResult OpenTable(hDBIDb database, const char* name, const char* driver, const char*, const char*,
                    uint16_t, DBIOpenMode open_mode, DBIShareMode share_mode, XLTMode, BOOL16,
                    void*, hDBICur* cursor) noexcept {
  const std::string line = "DbiOpenTable(" + Text(name) + "," + Text(driver) + "," +
                           Mode(open_mode) + "," +
                           (share_mode == dbiOPENSHARED ? "shared" : "excl") + ")";
  if (DBIResult r = F().Note(line, "DbiOpenTable")) return r;
  if (database.id != kDatabaseId) return kqbResInvalidHandle;
  F().open = true;
  // The cursor starts before the first record, so the first DbiGetNextRecord delivers record 0 and
  // a DbiGetRecord before it finds no current record.
  F().position = -1;
  cursor->id = kCursorId;
  return 0;
}

DBIResult GetCursorProps(hDBICur cursor, CURProps* props) noexcept {
  if (DBIResult r = F().Note("DbiGetCursorProps", "DbiGetCursorProps")) return r;
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  *props = CURProps{};
  // DbiGetFieldDescs writes exactly this many descriptors without a bound of its own, so the
  // caller's array must have room for them.
  props->iFields = static_cast<uint16_t>(F().fields.size());
  props->iRecSize = FakeEngine::kRecordSize;
  props->iRecBufSize = FakeEngine::kRecordSize;
  // Matches the four bytes of position that GetBookMark writes and SetToBookMark reads.
  props->iBookMarkSize = 4;
  return 0;
}

DBIResult GetFieldDescs(hDBICur cursor, FLDDesc* descs) noexcept {
  if (DBIResult r = F().Note("DbiGetFieldDescs", "DbiGetFieldDescs")) return r;
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  std::copy(F().fields.begin(), F().fields.end(), descs);
  return 0;
}

// A set count_answer replaces only the reported number. With two records and an answer of 5,
// DbiGetNextRecord still reaches the end after two.
DBIResult GetRecordCount(hDBICur cursor, uint32_t* count) noexcept {
  if (DBIResult r = F().Note("DbiGetRecordCount", "DbiGetRecordCount")) return r;
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  *count = F().count_answer.value_or(static_cast<uint32_t>(F().table.size()));
  return 0;
}

DBIResult SetToBegin(hDBICur cursor) noexcept {
  if (DBIResult r = F().Note("DbiSetToBegin", "DbiSetToBegin")) return r;
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  F().position = -1;
  return 0;
}

DBIResult GetNextRecord(hDBICur cursor, DBILockType, uint8_t* record, RECProps*) noexcept {
  if (DBIResult r = F().Note("DbiGetNextRecord", "DbiGetNextRecord")) return r;
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  FakeEngine& f = F();
  // With three records and the position at 2, 2 + 1 reaches the size, so the position parks at 3
  // and the end is answered. Further calls stay there until DbiSetToBegin or a bookmark moves the
  // cursor. An empty table ends at the first call, with position 0.
  if (f.position + 1 >= static_cast<int64_t>(f.table.size())) {
    f.position = static_cast<int64_t>(f.table.size());
    return kqbResEndOfTable;
  }
  ++f.position;
  Encode(*Current(), record);
  return 0;
}

DBIResult GetBookMark(hDBICur cursor, uint8_t* bookmark) noexcept {
  if (DBIResult r = F().Note("DbiGetBookMark", "DbiGetBookMark")) return r;
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  // Taken before the first record, -1 becomes 0xFFFFFFFF. The call still succeeds, but
  // SetToBookMark will refuse that bookmark.
  const auto position = static_cast<uint32_t>(F().position);
  std::memcpy(bookmark, &position, 4);
  return 0;
}

DBIResult SetToBookMark(hDBICur cursor, const uint8_t* bookmark) noexcept {
  if (DBIResult r = F().Note("DbiSetToBookMark", "DbiSetToBookMark")) return r;
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  uint32_t position = 0;
  std::memcpy(&position, bookmark, 4);
  // One unsigned comparison refuses both ends: the wrapped -1 and the position just past the last
  // record. The cursor stays where it was.
  if (position >= F().table.size()) return kqbResBookmarkMismatch;
  F().position = position;
  return 0;
}

DBIResult GetRecord(hDBICur cursor, DBILockType lock, uint8_t* record, RECProps*) noexcept {
  if (DBIResult r = F().Note(lock == dbiWRITELOCK ? "DbiGetRecord(write)" : "DbiGetRecord(none)",
                             "DbiGetRecord")) {
    return r;
  }
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  if (Current() == nullptr) return kqbResNoCurrentRecord;
  Encode(*Current(), record);
  // The lock is taken last, so a call that fails or finds no record leaves the flag unchanged.
  if (lock == dbiWRITELOCK) F().record_locked = true;
  return 0;
}

// Replaces the whole stored record with what the buffer decodes to, BLOB number and null bits
// included. This is how a PutField, or the new number from a PutBlob into a null memo, gets into
// the table. A held lock is not required.
DBIResult ModifyRecord(hDBICur cursor, uint8_t* record, BOOL16 free_lock) noexcept {
  if (DBIResult r = F().Note(free_lock ? "DbiModifyRecord(free)" : "DbiModifyRecord(keep)",
                             "DbiModifyRecord")) {
    return r;
  }
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  if (Current() == nullptr) return kqbResNoCurrentRecord;
  *Current() = Decode(record);
  if (free_lock) F().record_locked = false;
  return 0;
}

DBIResult RelRecordLock(hDBICur cursor, BOOL16 all) noexcept {
  if (DBIResult r = F().Note("DbiRelRecordLock(" + std::to_string(all) + ")", "DbiRelRecordLock")) {
    return r;
  }
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  // There is a single lock flag, so it is released whatever the value of all, which shows only in
  // the recorded line.
  F().record_locked = false;
  return 0;
}

DBIResult CloseCursor(hDBICur* cursor) noexcept {
  // As the client: the cursor is freed whatever the close answers.
  const DBIResult r = F().Note("DbiCloseCursor", "DbiCloseCursor");
  // The planned code is held back instead of returned at once, so that the freeing below still
  // happens. On a bad cursor nothing is freed, and the planned code, if there is one, wins over
  // the invalid handle.
  if (!GoodCursor(*cursor)) return r != 0 ? r : kqbResInvalidHandle;
  F().open = false;
  F().record_locked = false;
  cursor->id = 0;
  return r;
}

// Reads from the caller's buffer and not from the table, so it sees changes not yet written. A
// null value pointer asks for the blank flag alone.
DBIResult GetField(hDBICur cursor, uint16_t field, uint8_t* record, void* value,
                   BOOL16* blank) noexcept {
  if (DBIResult r = F().Note("DbiGetField(" + std::to_string(field) + ")", "DbiGetField")) return r;
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  const FakeEngine::Stored stored = Decode(record);
  if (field == 1) {
    *blank = stored.text_null ? 1 : 0;
    if (value != nullptr) {
      // The caller's space must hold all 21 bytes, which are cleared even for a null text. That
      // also ends a shorter text with a zero.
      std::memset(value, 0, FakeEngine::kTextLength);
      if (!stored.text_null) std::memcpy(value, stored.text.data(), stored.text.size());
    }
  } else {
    *blank = field == 2 && stored.memo_null ? 1 : 0;
    // For a field other than 1 no content is given, only eight zero bytes; the memo's text comes
    // through DbiGetBlob.
    if (value != nullptr) std::memset(value, 0, 8);
  }
  return 0;
}

// Changes the buffer only. A null value makes the text null, while an empty string makes it empty
// and not null. The BLOB number and the memo's null bit pass through Decode and Encode unchanged.
DBIResult PutField(hDBICur cursor, uint16_t field, uint8_t* record, const void* value) noexcept {
  if (DBIResult r = F().Note("DbiPutField(" + std::to_string(field) + ")", "DbiPutField")) return r;
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  if (field != 1) return kqbResInvalidFieldType;
  FakeEngine::Stored stored = Decode(record);
  stored.text_null = value == nullptr;
  stored.text.clear();
  if (value != nullptr) {
    const char* text = static_cast<const char*>(value);
    stored.text.assign(text, strnlen(text, FakeEngine::kTextLength - 1));
  }
  Encode(stored, record);
  return 0;
}

DBIResult OpenBlob(hDBICur cursor, uint8_t*, uint16_t field, DBIOpenMode mode) noexcept {
  if (DBIResult r = F().Note("DbiOpenBlob(" + std::to_string(field) + "," + Mode(mode) + ")",
                             "DbiOpenBlob")) {
    return r;
  }
  return GoodCursor(cursor) ? 0 : kqbResInvalidHandle;
}

// A null memo has size 0 even when blob_size_answer is set. The field number goes into the line
// but is not checked, as in the other BLOB calls: they work on the memo.
DBIResult GetBlobSize(hDBICur cursor, uint8_t* record, uint16_t field, uint32_t* size) noexcept {
  if (DBIResult r = F().Note("DbiGetBlobSize(" + std::to_string(field) + ")", "DbiGetBlobSize")) {
    return r;
  }
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  *size = MemoNull(record) ? 0
                           : F().blob_size_answer.value_or(
                                 static_cast<uint32_t>(F().blobs[BlobNumber(record)].size()));
  return 0;
}

DBIResult GetBlob(hDBICur cursor, uint8_t* record, uint16_t field, uint32_t offset, uint32_t length,
                  void* destination, uint32_t* read) noexcept {
  if (DBIResult r = F().Note("DbiGetBlob(" + std::to_string(field) + "," + std::to_string(offset) +
                                 "," + std::to_string(length) + ")",
                             "DbiGetBlob")) {
    return r;
  }
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  *read = 0;
  if (MemoNull(record)) return 0;
  const std::string& blob = F().blobs[BlobNumber(record)];
  // An offset equal to the size is allowed and reads nothing. From a BLOB of 5 bytes, offset 3 and
  // length 10 give 2 bytes, offset 5 gives 0, and offset 6 is refused.
  if (offset > blob.size()) return kqbResInvalidBLOBOffset;
  *read = static_cast<uint32_t>(std::min<size_t>(length, blob.size() - offset));
  std::memcpy(destination, blob.data() + offset, *read);
  return 0;
}

DBIResult PutBlob(hDBICur cursor, uint8_t* record, uint16_t field, uint32_t offset, uint32_t length,
                  const void* source) noexcept {
  if (DBIResult r = F().Note("DbiPutBlob(" + std::to_string(field) + "," + std::to_string(offset) +
                                 "," + std::to_string(length) + ")",
                             "DbiPutBlob")) {
    return r;
  }
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  FakeEngine& f = F();
  // The first write to a null memo takes the next number, creates an empty BLOB under it and puts
  // the number into the buffer. The table's record stays null until DbiModifyRecord stores that
  // buffer.
  if (MemoNull(record)) {
    FakeEngine::Stored stored = Decode(record);
    stored.blob = f.next_blob++;
    stored.memo_null = false;
    f.blobs[stored.blob].clear();
    Encode(stored, record);
  }
  std::string& blob = f.blobs[BlobNumber(record)];
  if (offset > blob.size()) return kqbResInvalidBLOBOffset;
  // A write may overlap or extend but leaves no gap. On "abc", offset 3 and length 2 grow it to 5
  // bytes, while offset 1 and length 1 overwrite one byte and keep the size 3.
  blob.resize(std::max<size_t>(blob.size(), size_t{offset} + length));
  std::memcpy(blob.data() + offset, source, length);
  return 0;
}

DBIResult TruncateBlob(hDBICur cursor, uint8_t* record, uint16_t field, uint32_t length) noexcept {
  if (DBIResult r =
          F().Note("DbiTruncateBlob(" + std::to_string(field) + "," + std::to_string(length) + ")",
                   "DbiTruncateBlob")) {
    return r;
  }
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  // A null memo counts as having length 0, so cutting it to 0 succeeds and changes nothing; a BLOB
  // is not created for it.
  if (MemoNull(record)) return length == 0 ? 0 : kqbResInvalidBLOBOffset;
  std::string& blob = F().blobs[BlobNumber(record)];
  // Truncation only shortens: 5 bytes cut to 2 keep the first two, and a length of 9 is refused.
  if (length > blob.size()) return kqbResInvalidBLOBLength;
  blob.resize(length);
  return 0;
}

DBIResult FreeBlob(hDBICur cursor, uint8_t* record, uint16_t field) noexcept {
  if (DBIResult r = F().Note("DbiFreeBlob(" + std::to_string(field) + ")", "DbiFreeBlob")) return r;
  if (!GoodCursor(cursor)) return kqbResInvalidHandle;
  FakeEngine& f = F();
  if (MemoNull(record)) return 0;
  const uint32_t number = BlobNumber(record);
  // A BLOB with content stays as it is, and the call still succeeds.
  if (!f.blobs[number].empty()) return 0;
  // An empty BLOB is freed: the field becomes null and the record is written.
  f.blobs.erase(number);
  FakeEngine::Stored stored = Decode(record);
  stored.blob = 0;
  stored.memo_null = true;
  Encode(stored, record);
  // The stored record is replaced by the whole decoded buffer, so other changes waiting in that
  // buffer are written too. Off a record, only the buffer changes.
  if (Current() != nullptr) *Current() = stored;
  return 0;
}

DBIResult GetErrorString(DBIResult code, char* text) noexcept {
  if (DBIResult r =
          F().Note("DbiGetErrorString(" + std::to_string(code) + ")", "DbiGetErrorString")) {
    return r;
  }
  // The text comes from the client's own table of strings, so tests see real messages.
  return qbGetErrorString(code, text);
}

DBIResult NativeToAnsi(void* locale, char* ansi, const char* native, uint32_t length,
                       BOOL16* loss) noexcept {
  if (DBIResult r =
          F().Note("DbiNativeToAnsi(" + std::to_string(length) + ")", "DbiNativeToAnsi")) {
    return r;
  }
  // The locale must be the one the test set. After Reset that is null, so a null locale passes.
  if (locale != F().cursor_locale) return kqbResInvalidParameter;
  // The fake's locale is code page 850, so that a test tells it from the
  // layer's own conversion (437).
  platform::OemToAnsiBuff(native, ansi, length, platform::OemCodePage::k850);
  *loss = 0;
  return 0;
}

DBIResult AnsiToNative(void* locale, char* native, const char* ansi, uint32_t length,
                       BOOL16* loss) noexcept {
  if (DBIResult r =
          F().Note("DbiAnsiToNative(" + std::to_string(length) + ")", "DbiAnsiToNative")) {
    return r;
  }
  if (locale != F().cursor_locale) return kqbResInvalidParameter;
  platform::AnsiToOemBuff(ansi, native, length, platform::OemCodePage::k850);
  *loss = 0;
  return 0;
}

TqbEntryPoints MakeTable() {
  TqbEntryPoints t;
// Each slot in the list is paired with a function above by its short name, so a function missing
// here stops the build instead of leaving an unset pointer.
#define QB_SHORT_SLOT(name, short_name) t.name = &short_name;
  QB_DATASET_ENTRY_POINTS(QB_SHORT_SLOT)
#undef QB_SHORT_SLOT
  return t;
}

}  // namespace

FakeEngine& FakeEngine::Instance() {
  static FakeEngine engine;
  return engine;
}

// Run it before setting up a test, since it also drops the hook, the planned failures and the call
// counts that Fail relies on.
void FakeEngine::Reset() {
  fields = {FakeField(1, "NAME", fldZSTRING, 0, kTextOffset, kTextLength),
            FakeField(2, "NOTES", fldBLOB, fldstMEMO, kBlobOffset, 4)};
  init_answer = 0;
  count_answer.reset();
  blob_size_answer.reset();
  cursor_locale = nullptr;
  on_call = nullptr;
  calls.clear();
  table.clear();
  blobs.clear();
  // The first memo added afterwards gets number 100, distinct from the 0 that a null memo carries.
  next_blob = 100;
  position = -1;
  open = false;
  record_locked = false;
  failures_.clear();
  counts_.clear();
}

void FakeEngine::AddRecord(std::optional<std::string> text, std::optional<std::string> memo) {
  Stored record;
  record.text_null = !text.has_value();
  record.text = text.value_or("");
  record.memo_null = !memo.has_value();
  // An empty memo still gets a number and an empty BLOB; only a null one goes without, which keeps
  // the two apart.
  if (memo.has_value()) {
    record.blob = next_blob++;
    blobs[record.blob] = *memo;
  }
  table.push_back(std::move(record));
}

std::optional<std::string> FakeEngine::Text(size_t i) const {
  const Stored& record = table.at(i);
  if (record.text_null) return std::nullopt;
  return record.text;
}

std::optional<std::string> FakeEngine::Memo(size_t i) const {
  const Stored& record = table.at(i);
  if (record.memo_null) return std::nullopt;
  const auto it = blobs.find(record.blob);
  // A number with no BLOB behind it gives a marker text, so a test can tell a dangling reference
  // from a null or empty memo. An index past the table throws from at().
  return it == blobs.end() ? std::optional<std::string>("<no BLOB>") : it->second;
}

// Occurrences count from the last Reset, not from this call: after two calls of a name, the next
// is number 3. Planning the same occurrence twice keeps the later code.
void FakeEngine::Fail(const std::string& name, int occurrence, DBIResult code) {
  failures_[name][occurrence] = code;
}

// Counting goes by the bare name, so DbiGetRecord(write) and DbiGetRecord(none) share one count.
// The line is recorded even when the call is to fail.
DBIResult FakeEngine::Note(std::string line, const std::string& name) {
  calls.push_back(std::move(line));
  const int count = ++counts_[name];
  DBIResult code = 0;
  if (auto it = failures_.find(name); it != failures_.end()) {
    if (auto hit = it->second.find(count); hit != it->second.end()) code = hit->second;
  }
  // The code is already chosen here, so a Fail made inside the hook affects later calls only. The
  // hook runs before the entry point does its work and can change the state that work will see.
  if (on_call) {
    // A copy is passed because growing the vector would leave a reference into it dangling.
    const std::string line = calls.back();  // the hook may add calls
    on_call(line);
  }
  return code;
}

FLDDesc FakeField(uint16_t number, const char* name, uint16_t type, uint16_t subtype,
                  uint16_t offset, uint16_t length) {
  FLDDesc desc{};
  desc.iFldNum = number;
  std::strncpy(desc.szName, name, DBIMAXNAMELEN);
  desc.iFldType = type;
  desc.iSubType = subtype;
  desc.iOffset = offset;
  desc.iLen = length;
  return desc;
}

const TqbEntryPoints& FakeEntryPoints() {
  static const TqbEntryPoints table = MakeTable();
  return table;
}
