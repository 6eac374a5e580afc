// The recording wrapper around the client's entry points.
#include "tests/dataset/recording_entry_points.h"

#include <cstdio>

#include "tests/dataset/fixture_entry_points.h"

namespace qbtest {
namespace {

// Wraps the live client's entry points so that a test can see which calls were made and what they
// answered. Each wrapper passes its arguments unchanged to the table from FixtureEntryPoints, then
// Note appends the line and the answer to one list and returns that answer. The list lives for the
// whole process, so a test clears it before the calls it wants to check. The lines are worded as
// the fake engine's are, so the same expected lines can serve both.
std::vector<RecordedCall>& Calls() {
  static std::vector<RecordedCall> calls;
  return calls;
}

// This is the one place that chooses the wrapped table. Through it DbiInit reaches the fixture's
// version, and the other slots reach the client's own.
const TqbEntryPoints& Real() {
  return FixtureEntryPoints();
}

// The real call sits in the argument list of Note, so it has finished before the line is added.
// The list is therefore in order of return, and a failed call is recorded like a successful one.
DBIResult Note(std::string line, DBIResult answer) {
  Calls().push_back(RecordedCall{std::move(line), answer});
  return answer;
}

std::string Text(const char* text) {
  return text == nullptr ? "nil" : text;
}

const char* Mode(int32_t mode) {
  return mode == dbiREADWRITE ? "rw" : "ro";
}

const char* Share(int32_t mode) {
  return mode == dbiOPENSHARED ? "shared" : "excl";
}

// Takes 16-bit field numbers and 32-bit offsets alike, so both print as plain unsigned decimals.
std::string N(uint32_t value) {
  return std::to_string(value);
}

DBIResult Init(DBIEnv* env) noexcept {
  return Note("DbiInit", Real().DbiInit(env));
}

// The list does not depend on the engine, so it can still be read after this call.
DBIResult Exit() noexcept {
  return Note("DbiExit", Real().DbiExit());
}

DBIResult GetObjFromName(DBIOBJType type, const char* name, hDBIObj* object) noexcept {
  return Note("DbiGetObjFromName(" + std::to_string(type) + "," + Text(name) + ")",
              Real().DbiGetObjFromName(type, name, object));
}

DBIResult SetProp(hDBIObj object, uint32_t prop, uint32_t value) noexcept {
  // The longest line has 33 characters: 11 for the name and bracket, 10 for the hexadecimal part,
  // a comma, up to 10 digits and the closing bracket.
  char line[64];
  std::snprintf(line, sizeof line, "DbiSetProp(0x%08X,%u)", prop, value);
  return Note(line, Real().DbiSetProp(object, prop, value));
}

DBIResult GetCurrSession(hDBISes* session) noexcept {
  return Note("DbiGetCurrSession", Real().DbiGetCurrSession(session));
}

DBIResult GetLdObj(hDBICur cursor, void** locale) noexcept {
  // The handle's number is not printed, because it would tie an expected line to one run; the line
  // tells only whether there was a cursor.
  return Note(cursor.id == 0 ? "DbiGetLdObj(nil)" : "DbiGetLdObj(cursor)",
              Real().DbiGetLdObj(cursor, locale));
}

// The type, password, field descriptors and parameters go to the client but not into the line, so
// a test cannot check them here.
DBIResult OpenDatabase(const char* name, const char* type, DBIOpenMode open_mode,
                       DBIShareMode share_mode, const char* password, uint16_t count,
                       FLDDesc* descs, void* params, hDBIDb* database) noexcept {
  return Note(
      "DbiOpenDatabase(" + Text(name) + "," + Mode(open_mode) + "," + Share(share_mode) + ")",
      Real().DbiOpenDatabase(name, type, open_mode, share_mode, password, count, descs, params,
                             database));
}

BOOL16 IsSQLBased(hDBIDb database) noexcept {
  // Kept in a variable because the truth value is returned as it came, not by way of Note's
  // DBIResult. In the list it stands in the answer's place, so a nonzero answer here means yes and
  // not an error.
  const BOOL16 answer = Real().DatabaseIsSQLBased(database);
  Note("DatabaseIsSQLBased", answer);
  return answer;
}

DBIResult CloseDatabase(hDBIDb* database) noexcept {
  return Note("DbiCloseDatabase", Real().DbiCloseDatabase(database));
}

// The line keeps the name, driver and two modes. Index, tag, translation and direction are passed
// on unrecorded.
DBIResult OpenTable(hDBIDb database, const char* name, const char* driver, const char* index,
                    const char* tag, uint16_t index_id, DBIOpenMode open_mode,
                    DBIShareMode share_mode, XLTMode translate, BOOL16 unidirectional, void* params,
                    hDBICur* cursor) noexcept {
  return Note("DbiOpenTable(" + Text(name) + "," + Text(driver) + "," + Mode(open_mode) + "," +
                  Share(share_mode) + ")",
              Real().DbiOpenTable(database, name, driver, index, tag, index_id, open_mode,
                                  share_mode, translate, unidirectional, params, cursor));
}

DBIResult GetCursorProps(hDBICur cursor, CURProps* props) noexcept {
  return Note("DbiGetCursorProps", Real().DbiGetCursorProps(cursor, props));
}

DBIResult GetFieldDescs(hDBICur cursor, FLDDesc* descs) noexcept {
  return Note("DbiGetFieldDescs", Real().DbiGetFieldDescs(cursor, descs));
}

DBIResult GetRecordCount(hDBICur cursor, uint32_t* count) noexcept {
  return Note("DbiGetRecordCount", Real().DbiGetRecordCount(cursor, count));
}

DBIResult SetToBegin(hDBICur cursor) noexcept {
  return Note("DbiSetToBegin", Real().DbiSetToBegin(cursor));
}

// The lock asked for does not show in the line, unlike in GetRecord, where a write lock changes
// the text.
DBIResult GetNextRecord(hDBICur cursor, DBILockType lock, uint8_t* record,
                        RECProps* props) noexcept {
  return Note("DbiGetNextRecord", Real().DbiGetNextRecord(cursor, lock, record, props));
}

DBIResult GetBookMark(hDBICur cursor, uint8_t* bookmark) noexcept {
  return Note("DbiGetBookMark", Real().DbiGetBookMark(cursor, bookmark));
}

DBIResult SetToBookMark(hDBICur cursor, const uint8_t* bookmark) noexcept {
  return Note("DbiSetToBookMark", Real().DbiSetToBookMark(cursor, bookmark));
}

DBIResult GetRecord(hDBICur cursor, DBILockType lock, uint8_t* record, RECProps* props) noexcept {
  // Locks other than the write lock are recorded as none, though the client still receives the
  // value given.
  return Note(lock == dbiWRITELOCK ? "DbiGetRecord(write)" : "DbiGetRecord(none)",
              Real().DbiGetRecord(cursor, lock, record, props));
}

DBIResult ModifyRecord(hDBICur cursor, uint8_t* record, BOOL16 free_lock) noexcept {
  return Note(free_lock ? "DbiModifyRecord(free)" : "DbiModifyRecord(keep)",
              Real().DbiModifyRecord(cursor, record, free_lock));
}

DBIResult RelRecordLock(hDBICur cursor, BOOL16 all) noexcept {
  return Note("DbiRelRecordLock(" + std::to_string(all) + ")",
              Real().DbiRelRecordLock(cursor, all));
}

// The answer is kept beside the line, so a test can find a failed close even when its caller
// ignores the result.
DBIResult CloseCursor(hDBICur* cursor) noexcept {
  return Note("DbiCloseCursor", Real().DbiCloseCursor(cursor));
}

DBIResult GetField(hDBICur cursor, uint16_t field, uint8_t* record, void* value,
                   BOOL16* blank) noexcept {
  return Note("DbiGetField(" + N(field) + ")",
              Real().DbiGetField(cursor, field, record, value, blank));
}

// Only the field number is recorded; the value, or a null pointer in its place, has to be checked
// by reading the record back.
DBIResult PutField(hDBICur cursor, uint16_t field, uint8_t* record, const void* value) noexcept {
  return Note("DbiPutField(" + N(field) + ")", Real().DbiPutField(cursor, field, record, value));
}

DBIResult OpenBlob(hDBICur cursor, uint8_t* record, uint16_t field, DBIOpenMode mode) noexcept {
  return Note("DbiOpenBlob(" + N(field) + "," + Mode(mode) + ")",
              Real().DbiOpenBlob(cursor, record, field, mode));
}

DBIResult GetBlobSize(hDBICur cursor, uint8_t* record, uint16_t field, uint32_t* size) noexcept {
  return Note("DbiGetBlobSize(" + N(field) + ")",
              Real().DbiGetBlobSize(cursor, record, field, size));
}

// The line shows the length asked for and not the count read: a request for 100 bytes at offset 0
// of field 2 gives DbiGetBlob(2,0,100) even if fewer arrive.
DBIResult GetBlob(hDBICur cursor, uint8_t* record, uint16_t field, uint32_t offset, uint32_t length,
                  void* value, uint32_t* read) noexcept {
  return Note("DbiGetBlob(" + N(field) + "," + N(offset) + "," + N(length) + ")",
              Real().DbiGetBlob(cursor, record, field, offset, length, value, read));
}

DBIResult PutBlob(hDBICur cursor, uint8_t* record, uint16_t field, uint32_t offset, uint32_t length,
                  const void* value) noexcept {
  return Note("DbiPutBlob(" + N(field) + "," + N(offset) + "," + N(length) + ")",
              Real().DbiPutBlob(cursor, record, field, offset, length, value));
}

DBIResult TruncateBlob(hDBICur cursor, uint8_t* record, uint16_t field, uint32_t length) noexcept {
  return Note("DbiTruncateBlob(" + N(field) + "," + N(length) + ")",
              Real().DbiTruncateBlob(cursor, record, field, length));
}

DBIResult FreeBlob(hDBICur cursor, uint8_t* record, uint16_t field) noexcept {
  return Note("DbiFreeBlob(" + N(field) + ")", Real().DbiFreeBlob(cursor, record, field));
}

// The code in the line is the one being looked up; the answer beside it belongs to the lookup
// itself.
DBIResult GetErrorString(DBIResult code, char* text) noexcept {
  return Note("DbiGetErrorString(" + N(code) + ")", Real().DbiGetErrorString(code, text));
}

// The byte length is recorded, but not the text or the loss flag, which go straight between the
// caller and the client.
DBIResult NativeToAnsi(void* locale, char* ansi, const char* native, uint32_t length,
                       BOOL16* loss) noexcept {
  return Note("DbiNativeToAnsi(" + N(length) + ")",
              Real().DbiNativeToAnsi(locale, ansi, native, length, loss));
}

DBIResult AnsiToNative(void* locale, char* native, const char* ansi, uint32_t length,
                       BOOL16* loss) noexcept {
  return Note("DbiAnsiToNative(" + N(length) + ")",
              Real().DbiAnsiToNative(locale, native, ansi, length, loss));
}

TqbEntryPoints MakeRecording() {
  TqbEntryPoints t;
// Fills the slots from the same list as the fake's table does, so a new entry point needs a
// wrapper here under its short name before this compiles.
#define QB_SHORT_SLOT(name, short_name) t.name = &short_name;
  QB_DATASET_ENTRY_POINTS(QB_SHORT_SLOT)
#undef QB_SHORT_SLOT
  return t;
}

}  // namespace

// A reference to the live list: later calls appear in it, and they or a clear can invalidate
// iterators and element references taken from it.
const std::vector<RecordedCall>& RecordedCalls() {
  return Calls();
}

// Copies the lines without the answers, so the result stays as it was when more calls are made or
// the list is cleared.
std::vector<std::string> RecordedLines() {
  std::vector<std::string> lines;
  for (const RecordedCall& call : Calls()) lines.push_back(call.line);
  return lines;
}

// Call it after the setup whose calls are not under test; otherwise their lines stand at the front
// of the list.
void ClearRecordedCalls() {
  Calls().clear();
}

// The table is built on first use and shared from then on, so sessions that use it add to the same
// list.
const TqbEntryPoints& RecordingEntryPoints() {
  static const TqbEntryPoints table = MakeRecording();
  return table;
}

}  // namespace qbtest
