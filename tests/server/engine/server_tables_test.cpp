/*
 * Builds tables as real files in a scratch folder, opens them, and checks what the table object,
 * the page cache and the process's descriptors then show. The fixtures derive from EngineTest,
 * which supplies the folder, the buffer manager, the configuration and the table list that the
 * tests share. Failures are injected by replacing file routines or by a stage hook; both talk to
 * the tests through file-level globals, which have to be set again before each case. Table changes
 * run under a transaction of the buffer manager, so tests that reread the files commit first what
 * they expect to find. The later tests open cursors through sessions and databases to check who
 * may share a table.
 */
#include "server/engine/server_tables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "foundation/string_tables.h"
#include "platform/dynamic_library.h"
#include "server/storage/index_header.h"
#include "tests/server/engine/engine_test_support.h"
#include "tests/test_names.h"

namespace {

using qbtest::EngineTest;
using qbtest::kByCityName;
using qbtest::kById;
using qbtest::kByName;
using qbtest::kCity;
using qbtest::kId;
using qbtest::kName;
using qbtest::kNick;
using qbtest::Person;

namespace fs = std::filesystem;

// ---- Building and opening --------------------------------------------------------------

class ServerTable : public EngineTest {};

// Builds with a separate index file and then reads the layout back through the opened table, so
// that what the build wrote and what the open understands are checked against each other.
TEST_F(ServerTable, BuildsFilesThatOpenWithTheirDictionary) {
  BuildPeople(/*index_file=*/true);
  // The files take the spelling asked for, in the folder's real path.
  EXPECT_TRUE(fs::exists(dir_ / "people.QBD"));
  EXPECT_TRUE(fs::exists(dir_ / "people.QBX"));

  TqbSrTable* table = OpenTable();
  EXPECT_EQ(table->FileCount(), 2);
  EXPECT_EQ(qbFileInfoName(table->FileInfo(0)), (dir_ / "people.QBD").string());
  EXPECT_EQ(qbFileInfoName(table->FileInfo(1)), (dir_ / "people.QBX").string());
  // The two files have the numbers 0 and 1; asking for a number past the last gives null instead
  // of failing.
  EXPECT_EQ(table->FileInfo(2), nullptr);
  EXPECT_EQ(table->FileInfo(0)->transaction, kTransaction);
  const TqbServerDataDict& d = table->Dictionary();
  EXPECT_TRUE(d.Built());
  // The four are index 0, which orders by record reference, and the three that the people
  // dictionary defines.
  EXPECT_EQ(d.IndexCount(), 4);
  EXPECT_EQ(d.FindIndexNumber("ByCityName"), kByCityName);
  EXPECT_EQ(d.FileOfIndex(kById), 1);
  EXPECT_EQ(table->RecordCount(), 0);
  // Every index has its entry in the index header of its own file.
  const uint8_t* keys_header =
      qbReadIndexHeader(table->FileInfo(1), qbReadHeader(table->FileInfo(1), false), false);
  EXPECT_EQ(qbIndexKeyLength(keys_header, kById), 5);  // 4 bytes and the null bitmap
  EXPECT_EQ(qbIndexFlags(keys_header, kById), 0);
  EXPECT_EQ(qbIndexFlags(keys_header, kByName), kqbIndexFlagDuplicates);
  // No record has been inserted yet, so the index has no root page.
  EXPECT_EQ(qbIndexRoot(keys_header, kByName), kqbNone);
}

TEST_F(ServerTable, FileNamesAreResolvedWithoutCaseAndNeverUpperCased) {
  BuildPeople();
  // On a file system that tells case apart, the request "PEOPLE" matches neither the name nor the
  // extension of the renamed file, so the open can succeed by a search without case alone. The
  // table name keeps the spelling of the request, not that of the file.
  fs::rename(dir_ / "people.QBD", dir_ / "People.qbd");
  TqbSrTable* table = OpenTable("PEOPLE");
  EXPECT_EQ(table->TableName(), "PEOPLE");
  EXPECT_EQ(table->FolderPath(), dir_.string());
  EXPECT_EQ(table->Dictionary().IndexCount(), 4);
}

TEST_F(ServerTable, OpeningRefusesNamesThatAreNoTableNames) {
  // In order: an empty name, a path separator, the parent folder, a wildcard, and a name of 33
  // characters.
  for (const char* name : {"", "a/b", "..", "x*", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    SCOPED_TRACE(name);
    // The table is made on the stack, so it is still there to be asked after OpenFiles has raised.
    // The constructor accepts the bad name; the refusal comes from the open.
    TqbSrTable table(name, true, manager_.get(), *folder_, &config_);
    const auto e = qbtest::Raised([&] { table.OpenFiles(); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->MessageNumber(), 114);
    EXPECT_EQ(table.FileCount(), 0);
  }
}

// ---- Staged undo of the open -----------------------------------------------------------

// Descriptors of this process that name a file of |dir|.
int CountOpenDescriptors(const fs::path& dir) {
  // Counts by following the links in /proc/self/fd, so it sees what the process really holds and
  // not what the table believes. The descriptor that the iteration itself uses names a folder
  // under /proc and is not counted.
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can be gone by the time its link is read; the error code turns that into a skip
    // instead of an exception.
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    // The slash behind the folder keeps out neighbours with the same beginning: for /tmp/a, the
    // file /tmp/ab/x does not count. Comparing just the beginning also counts a file that was
    // removed while open, whose link has a suffix added.
    if (!ec && target.string().rfind(dir.string() + "/", 0) == 0) ++count;
  }
  return count;
}

// The serials of the file records whose files were read since the last
// reset, so that their cached pages can be asked for after the records are
// gone.
std::set<uint32_t> g_read_serials;
// Stands in for the read routine and passes the call on. The serial is noted before the read, so a
// file whose read fails is checked for cached pages as well.
int32_t ReadAndNote(TqbFileInfo* info, int32_t count, void* buffer) {
  g_read_serials.insert(info->serial);
  return qbioRead(info, count, buffer);
}

// Number of opens that still succeed before one fails. With 1, the first open lowers it to 0 and
// goes through, and the second raises. A negative start only moves further from 0, so no open
// fails. The raise comes before the decrement, so once at 0 the later opens fail too, until the
// real routine is restored.
int g_opens_until_failure = -1;
int32_t OpenFailingLater(std::string_view name, bool read_write, bool shared, bool write_through,
                         bool create) {
  if (g_opens_until_failure == 0) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileOpen, {name, 5});
  }
  --g_opens_until_failure;
  return qbioOpen(name, read_write, shared, write_through, create);
}

// The stage at which the hook raises; -1 matches none of the stages used here. OpenFiles calls the
// hook with its stage number, so the exception starts inside the open, with the work of the
// earlier stages already done.
int32_t g_failing_stage = -1;
void FailAtStage(int32_t stage) {
  if (stage == g_failing_stage) {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileRead, {"stage", stage});
  }
}

// Checks that an open which fails part way gives back what it had taken. Each test makes OpenFiles
// raise at a chosen point and then calls ExpectNothingLeft, which also proves that the same table
// object can be opened again.
class OpenUndo : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    BuildPeople(/*index_file=*/true);
    // A fresh cache: nothing of the build is cached any more.
    manager_->EndUse();
    // The new manager knows nothing of the transaction that the base fixture started, so it is
    // started again under the same number.
    manager_ = std::make_unique<TqbBufferManager>();
    manager_->BeginUse();
    manager_->StartTransaction(kTransaction, false, "");
    g_read_serials.clear();
    // Set after the build, so that the noted serials come from the open under test and not from
    // the building.
    routines_.Set(&TqbFileRoutines::Read, ReadAndNote);
  }

  // Expects no descriptor of the table and no cached page of any file that
  // was read, and that the table opens afterwards (no lock left behind).
  void ExpectNothingLeft(TqbSrTable& table) {
    // The checks on the table, the descriptors and the cache must come before the second open
    // below, which fills all three again.
    EXPECT_EQ(table.FileCount(), 0);
    EXPECT_FALSE(table.Dictionary().Built());
    EXPECT_EQ(CountOpenDescriptors(dir_), 0);
    for (uint32_t serial : g_read_serials) {
      // The file records are gone after the undo, so a blank record with nothing but the noted
      // serial is used to ask the cache for their pages.
      TqbFileInfo probe{};
      probe.serial = serial;
      for (uint32_t block : {0u, 1u, 2u}) {
        EXPECT_FALSE(manager_->PageState(&probe, block).cached) << serial << " block " << block;
      }
    }
    // The hook and the replaced routines have to go first; with them still in place the second
    // open would meet the same failure again. The table is left open on return, so the caller must
    // close or destroy it before counting descriptors anew.
    table.TEST_SetOpenStageHook(nullptr);
    routines_.Restore();
    table.OpenFiles();
    EXPECT_EQ(table.FileCount(), 2);
    EXPECT_EQ(CountOpenDescriptors(dir_), 2);
  }
};

TEST_F(OpenUndo, AFailureAtEachStageLeavesNoDescriptorAndNoPage) {
  for (int32_t stage : {0, 25, 50, 100, 200}) {
    SCOPED_TRACE(stage);
    // ExpectNothingLeft has restored the routines at the end of the round before, so the noting
    // read and the empty set are needed again for each stage.
    g_read_serials.clear();
    routines_.Set(&TqbFileRoutines::Read, ReadAndNote);
    g_failing_stage = stage;
    TqbSrTable table("people", false, manager_.get(), *folder_, &config_);
    table.TEST_SetOpenStageHook(FailAtStage);
    const auto e = qbtest::Raised([&] { table.OpenFiles(); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->MessageNumber(), kqbMsgFileRead);
    if (stage == 200) {
      // The data file's header and dictionary were cached before the undo.
      EXPECT_FALSE(g_read_serials.empty());
    }
    ExpectNothingLeft(table);
    // Closes what the successful second open took, so that the next stage starts from no
    // descriptors.
    table.CloseFiles();
    EXPECT_EQ(CountOpenDescriptors(dir_), 0);
  }
}

TEST_F(OpenUndo, FailuresOfTheFilesThemselvesAreUndoneToo) {
  // One way to make the open fail: either an open that raises after a number of successes, or a
  // file that is removed or damaged beforehand. An empty damage leaves the files alone.
  struct Case {
    const char* what;
    int opens_before_failure;  // -1: no open fails
    std::string damage;        // file whose header is damaged, or removed
    bool remove;
  };
  // The data file is opened first and the index file second, so 0 successes hit the data file and
  // 1 hits the index file.
  const Case cases[] = {
      {"data file cannot be opened", 0, "", false},
      {"index file cannot be opened", 1, "", false},
      {"index file missing", -1, "people.QBX", true},
      {"index file header damaged", -1, "people.QBX", false},
      {"data file header damaged", -1, "people.QBD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_read_serials.clear();
    routines_.Set(&TqbFileRoutines::Read, ReadAndNote);
    g_opens_until_failure = c.opens_before_failure;
    // The failing open is put in place just for the cases that ask for it; the others must reach
    // the real files to meet the missing or damaged one.
    if (c.opens_before_failure >= 0) routines_.Set(&TqbFileRoutines::Open, OpenFailingLater);
    // With an empty damage this is the folder itself; both places that use the path test for that
    // first.
    const fs::path damaged = dir_ / c.damage;
    const fs::path saved = dir_ / "saved";
    if (!c.damage.empty()) {
      // The intact file is copied aside before it is touched, because the table must open again at
      // the end of the same round.
      fs::copy_file(damaged, saved, fs::copy_options::overwrite_existing);
      if (c.remove) {
        fs::remove(damaged);
      } else {
        qbtest::EngineTest::PatchFirstWord(damaged);
      }
    }
    TqbSrTable table("people", false, manager_.get(), *folder_, &config_);
    // Checks that something was raised, not which message, since the cases fail in different
    // places.
    EXPECT_TRUE(qbtest::Raised([&] { table.OpenFiles(); }).has_value());
    // Puts the intact file back before ExpectNothingLeft opens the table again. The rename
    // replaces a damaged file and brings back a removed one alike.
    if (!c.damage.empty()) fs::rename(saved, damaged);
    ExpectNothingLeft(table);
  }
}

// ---- Building keys ---------------------------------------------------------------------

class Keys : public EngineTest {
 protected:
  // Makes one table with an index for each kind of key part and one record to build keys from. A
  // key holds its fields at full length and then one byte of null bits, so index 1 takes 21 + 11 +
  // 21 + 1 = 54 bytes and index 2 takes 11 + 21 + 1 = 33. Each field gets a value, so a null bit
  // in a built key means that the key left that field out.
  void SetUp() override {
    EngineTest::SetUp();
    auto d = std::make_unique<TqbServerDataDict>(4096);
    d->DefineField("Short", "", qbfldLenStr, 5, 0, false);   // 0: 6 bytes
    d->DefineField("Long", "", qbfldLenStr, 20, 0, false);   // 1: 21 bytes
    d->DefineField("Z", "", qbfldZStr, 10, 0, false);        // 2: 11 bytes
    d->DefineField("Wide", "", qbfldWideZStr, 6, 0, false);  // 3: 14 bytes
    d->DefineField("Number", "", qbfldInt32, 0, 0, false);   // 4: 4 bytes
    // Long appears twice on purpose: a partial third field can then be compared with the whole
    // first one, from the same text.
    const int32_t three[] = {1, 2, 1};  // Long, Z, Long
    const int32_t two[] = {2, 1};       // Z, Long
    const int32_t wide[] = {3};
    const int32_t number[] = {4};
    const int32_t short_field[] = {0};
    d->DefineCompositeIndex("Three", "", 0, three, true, true, false);      // 1
    d->DefineCompositeIndex("Two", "", 0, two, true, true, false);          // 2
    d->DefineCompositeIndex("Wide", "", 0, wide, true, true, false);        // 3
    d->DefineCompositeIndex("Number", "", 0, number, true, true, false);    // 4
    d->DefineCompositeIndex("Short", "", 0, short_field, true, true, false);  // 5
    BuildTable("keys", *d);
    table_ = OpenTable("keys");
    const TqbDataDictionary& dict = table_->Dictionary();
    record_.assign(static_cast<size_t>(dict.RecordByteCount()), 0);
    dict.BlankRecord(record_.data());
    SetLenStr(0, "ABCDE");
    SetLenStr(1, "Smithers");
    uint8_t z[11] = {'Z', 'u', 'r', 'i', 'c', 'h', 0};
    dict.WriteFieldValue(2, record_.data(), z);
    // Five characters of two bytes fill 10 of the 14 bytes; the zeros left behind them end the
    // string. The first character is stored as DC 00.
    uint8_t w[14] = {};
    const char16_t text[] = u"Ünter";
    for (int i = 0; i < 5; ++i) platform::StoreU16LE(w + 2 * i, text[i]);
    dict.WriteFieldValue(3, record_.data(), w);
    uint8_t n[4];
    platform::StoreU32LE(n, 1234);
    dict.WriteFieldValue(4, record_.data(), n);
  }
  // Writes a length-prefixed string: the length in byte 0, the text behind it, zeros up to the
  // field's end. The text must fit the field less its length byte, so at most 5 characters for
  // field 0 and 20 for field 1.
  void SetLenStr(int32_t field, const std::string& text) {
    std::vector<uint8_t> v(static_cast<size_t>(table_->Dictionary().LengthOfField(field)), 0);
    v[0] = static_cast<uint8_t>(text.size());
    std::memcpy(v.data() + 1, text.data(), text.size());
    table_->Dictionary().WriteFieldValue(field, record_.data(), v.data());
  }
  // The key of index |index| built with |field_count| and |partial|; the
  // result code in |result|.
  std::vector<uint8_t> Build(int32_t index, int32_t field_count, int32_t partial,
                             TqbResult& result) {
    // One byte more than the key, to see that nothing is written behind it.
    std::vector<uint8_t> key(static_cast<size_t>(table_->Dictionary().KeyLengthOfIndex(index)) + 1,
                             0xEE);
    result = table_->BuildKey(index, record_.data(), field_count, partial, key.data());
    EXPECT_EQ(key.back(), 0xEE) << "written behind the key";
    // Drops the extra byte, so that the last byte callers see is the key's null bitmap.
    key.pop_back();
    return key;
  }

  TqbSrTable* table_ = nullptr;
  std::vector<uint8_t> record_;
};

// With a field count and a partial length, the count names whole fields and the partial applies to
// the field after them. If the count already covers all fields of the index, the partial applies
// to the last one instead: for index 2, the counts 1 and 2 with partial 5 both give Z whole and 5
// characters of Long. A partial length without a count applies to the first field.
TEST_F(Keys, PartialKeysTakeWholeFieldsAndTheCharactersAsked) {
  struct Case {
    const char* what;
    int32_t index, field_count, partial;
    TqbResult result;
    // Bytes of the key that the case checks: offset and expected bytes.
    size_t offset;
    // The bytes behind the shortened text are listed too where they matter, since the unused rest
    // of a field must be zero for keys to compare alike.
    std::vector<uint8_t> bytes;
    // Key fields expected not null (bit set = null in the bitmap).
    uint8_t null_bits;
  };
  // The offsets are sums of the field lengths before: the third field of index 1 starts at 21 + 11
  // = 32, the second of index 2 at 11. In the null bits the first key field has the lowest bit, so
  // index 1 built with one field has the bits of the second and third set, 0x02 + 0x04 = 0x06.
  const Case cases[] = {
      // Long(21) Z(11) Long(21), bitmap 1 byte: whole key.
      {"whole composite key", 1, 0, 0, kqbResSuccess, 0, {8, 'S', 'm', 'i'}, 0x00},
      {"field count 2, partial 5 of three: two whole, 5 of the third", 1, 2, 5, kqbResSuccess,
       32, {5, 'S', 'm', 'i', 't', 'h', 0}, 0x00},
      {"field count 2, partial 5 of two: one whole, 5 of the second", 2, 2, 5, kqbResSuccess, 11,
       {5, 'S', 'm', 'i', 't', 'h', 0}, 0x00},
      {"field count 1 of three, no partial: one field", 1, 1, 0, kqbResSuccess, 21, {0, 0}, 0x06},
      {"partial without field count: characters of the first field", 2, 0, 3, kqbResSuccess, 0,
       {'Z', 'u', 'r', 0}, 0x02},
      {"length-prefixed: 3 characters, 4 bytes, length byte 3", 5, 0, 3, kqbResSuccess, 0,
       {3, 'A', 'B', 'C', 0, 0}, 0x00},
      {"a partial length beyond the field is clamped", 5, 0, 200, kqbResSuccess, 0,
       {5, 'A', 'B', 'C', 'D', 'E'}, 0x00},
      {"wide: 3 characters, 6 bytes", 3, 0, 3, kqbResSuccess, 0,
       {0xDC, 0, 'n', 0, 't', 0, 0, 0}, 0x00},
      {"wide beyond the field is clamped", 3, 0, 1000, kqbResSuccess, 8,
       {'r', 0, 0, 0, 0, 0}, 0x00},
      {"a number field takes no partial length", 4, 0, 2, kqbResInvalidFieldType, 0, {}, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TqbResult result = 0xFFFF;
    const std::vector<uint8_t> key = Build(c.index, c.field_count, c.partial, result);
    EXPECT_EQ(result, c.result);
    // Must stop the test if it fails, because the slice below would run past the key. The tightest
    // case is the wide key: 8 + 6 = 14 of its 15 bytes.
    ASSERT_LE(c.offset + c.bytes.size(), key.size());
    EXPECT_EQ(std::vector<uint8_t>(key.begin() + static_cast<ptrdiff_t>(c.offset),
                                   key.begin() + static_cast<ptrdiff_t>(c.offset + c.bytes.size())),
              c.bytes);
    // The key's last byte is the whole bitmap, because no index here has more than eight fields.
    EXPECT_EQ(key.back(), c.null_bits);
  }
}

TEST_F(Keys, APartialKeyOfAShortStringNamesOnlyTheStoredCharacters) {
  SetLenStr(0, "AB");
  TqbResult result = 0;
  const std::vector<uint8_t> key = Build(5, 0, 4, result);
  EXPECT_EQ(result, kqbResSuccess);
  // Four characters were asked for but two are stored; the length byte says 2, not 4.
  EXPECT_EQ(key[0], 2);
  // So the partial key equals the record's key under the same partial compare.
  TqbIndexAccess access;
  TqbSrCompareInfo info;
  table_->MakeIndexAccess(5, access, info);
  const std::vector<uint8_t> whole = Build(5, 0, 0, result);
  // Set after MakeIndexAccess, which fills the info. The access holds a pointer to this info, so
  // the compare sees the new length, and the info has to live as long as the access is used.
  info.partial_length = 4;
  EXPECT_EQ(table_->CompareKeys(access, key.data(), whole.data()), 0);
}

TEST_F(Keys, APartialKeyOnANullFieldLeavesItNull) {
  // A null value pointer makes the field null in the record.
  table_->Dictionary().WriteFieldValue(1, record_.data(), nullptr);  // Long null
  TqbResult result = 0xFFFF;
  const std::vector<uint8_t> key = Build(2, 1, 5, result);  // Z whole, 5 of Long
  EXPECT_EQ(result, kqbResSuccess);
  EXPECT_EQ(key.back(), 0x02);  // Z present, Long null
  // Z takes bytes 0 to 10, so Long is bytes 11 to 31. A null field stays all zero there, without
  // even a length byte, although 5 characters were asked for.
  EXPECT_EQ(std::vector<uint8_t>(key.begin() + 11, key.begin() + 32), std::vector<uint8_t>(21, 0));
}

TEST_F(Keys, BuildKeyAllocGivesTheWholeKeyAndNothingOnARefusal) {
  TqbPooledBuffer key;
  EXPECT_EQ(table_->BuildKeyAlloc(1, record_.data(), key), kqbResSuccess);
  // 21 + 11 + 21 bytes of fields and one of null bits. Byte 0 is the length of "Smithers", so the
  // text starts at byte 1.
  ASSERT_EQ(key.Size(), 54u);
  EXPECT_EQ(key.Data()[1], 'S');
  // Index 0 has no key made of fields. The refusal also empties the buffer, which still held the
  // 54 bytes of the call before, so a caller cannot take the old key for a new one.
  EXPECT_EQ(table_->BuildKeyAlloc(0, record_.data(), key), kqbResInvalidIndexType);
  EXPECT_EQ(key.Size(), 0u);
}

TEST_F(Keys, IndexAccessPicksTheCompareOfTheIndex) {
  TqbIndexAccess access;
  TqbSrCompareInfo info;
  table_->MakeIndexAccess(0, access, info);
  EXPECT_EQ(access.compare, &qbCompareRefKeys);
  EXPECT_EQ(access.routine_kind, kqbRoutineReferenceOrUser);
  EXPECT_EQ(access.file, table_->FileInfo(0));
  // The key of index 0 is the record reference alone, with no null bitmap behind it.
  EXPECT_EQ(info.key_length, 4);
  EXPECT_EQ(access.compare_info, &info);
  // Index 0 compares references as unsigned numbers.
  uint8_t low[4], high[4];
  platform::StoreU32LE(low, 0x1020);
  platform::StoreU32LE(high, 0x80001020u);
  // As a signed number 0x80001020 would be negative and sort before 0x1020; the unsigned compare
  // puts it behind.
  EXPECT_LT(table_->CompareKeys(access, low, high), 0);

  table_->MakeIndexAccess(2, access, info);
  EXPECT_EQ(access.compare, &qbCompareCompositeKeys);
  EXPECT_EQ(access.routine_kind, kqbRoutineComposite);
  EXPECT_EQ(info.key_length, 33);
  EXPECT_EQ(info.index_number, 2);
  EXPECT_EQ(info.dictionary, &table_->Dictionary());
  // A composite index has no user routine, and a number that is no index gives null as well
  // instead of raising.
  EXPECT_EQ(table_->BuildKeyRoutine(2), nullptr);
  EXPECT_EQ(table_->CompareRoutine(99), nullptr);
}

// ---- User index routines ---------------------------------------------------------------

class UserRoutines : public EngineTest {
 protected:
  // Gives the base fixture the folder that holds the test library, qbtestkeys.so, where the
  // configured routines are looked for.
  UserRoutines() : EngineTest(QB_TEST_USER_KEYS_DIR) {}

  // The table is built before routines are configured for it, and that works; it is the open that
  // needs them. Both indexes have keys of 4 bytes, whose content the library decides.
  void SetUp() override {
    EngineTest::SetUp();
    auto d = std::make_unique<TqbServerDataDict>(4096);
    d->DefineField("Number", "", qbfldInt32, 0, 0, false);
    d->DefineUserKeyIndex("Down", "", 0, 4, true, true, false);  // 1
    d->DefineUserKeyIndex("Length", "", 0, 4, true, true, false);  // 2
    BuildTable("user", *d);
  }

  // Names the library and its routines for both user indexes. It must run before the table is
  // opened. A failed assertion leaves just this helper, not the test that called it.
  void Configure() {
    ASSERT_TRUE(config_.AddKeyProc(dir_.string(), "user", 1, "qbtestkeys.so", "QbTestBuildKey",
                                   "QbTestCompare"));
    ASSERT_TRUE(config_.AddKeyProc(dir_.string(), "user", 2, "qbtestkeys.so",
                                   "QbTestLengthBuildKey", "QbTestCompare"));
  }
  std::vector<uint8_t> Number(TqbSrTable& table, int32_t n) {
    std::vector<uint8_t> record(static_cast<size_t>(table.RecordLength()));
    table.Dictionary().BlankRecord(record.data());
    uint8_t v[4];
    platform::StoreU32LE(v, static_cast<uint32_t>(n));
    table.Dictionary().WriteFieldValue(0, record.data(), v);
    return record;
  }
};

TEST_F(UserRoutines, MissingRoutinesRefuseTheOpenWithMessage187) {
  // Nothing is configured yet at this point, so both user indexes lack their routines.
  const auto e = qbtest::Raised([&] { OpenTable("user"); });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->MessageNumber(), kqbMsgUserRoutinesMissing);
  EXPECT_EQ(qbExceptionToResult(*e), 15520);
  // An item whose routine cannot be found counts as missing.
  ASSERT_TRUE(config_.AddKeyProc(dir_.string(), "user", 1, "qbtestkeys.so", "NoSuchRoutine",
                                 "QbTestCompare"));
  // Index 2 gets routines that exist, which leaves index 1 as the cause: one index without its
  // routine is enough to refuse the whole open.
  ASSERT_TRUE(config_.AddKeyProc(dir_.string(), "user", 2, "qbtestkeys.so", "QbTestBuildKey",
                                 "QbTestCompare"));
  EXPECT_EQ(qbtest::Raised([&] { OpenTable("user"); })->MessageNumber(),
            kqbMsgUserRoutinesMissing);
}

TEST_F(UserRoutines, UserKeysOrderTheIndexByTheLibrarysCompare) {
  Configure();
  TqbSrTable* table = OpenTable("user");
  ASSERT_NE(table->BuildKeyRoutine(1), nullptr);
  ASSERT_NE(table->CompareRoutine(1), nullptr);
  // Index 0 is ordered by the engine itself and has no routine to build its key.
  EXPECT_EQ(table->BuildKeyRoutine(0), nullptr);
  for (int32_t n : {5, -3, 40, 12}) InsertRaw(*table, Number(*table, n));
  TqbSrCursor cursor(*table, false, 1, nullptr);
  EXPECT_EQ(Walk(cursor), (std::vector<int32_t>{40, 12, 5, -3}));  // the library sorts descending
  // Walking backward gives the exact reverse, so both directions follow the library's order.
  EXPECT_EQ(Walk(cursor, false), (std::vector<int32_t>{-3, 5, 12, 40}));
}

// A routine is told how many key bytes to build. With neither a field count nor a partial length
// that is the whole key, here 4; otherwise it is the partial length, kept between 0 and 4. So a
// partial of 200 becomes 4 and -5 becomes 0, and a field count of 1 without a partial gives 0.
TEST_F(UserRoutines, ARoutineIsNeverToldMoreThanTheKeyLength) {
  Configure();
  TqbSrTable* table = OpenTable("user");
  // A process holds a shared library once, so the copy opened here is the one the table calls, and
  // its last noted length is that of the table's call.
  auto library = platform::DynamicLibrary::Open(
      platform::LibraryPathInFolder(QB_TEST_USER_KEYS_DIR, "qbtestkeys.so"));
  ASSERT_NE(library, nullptr);
  auto last_length = reinterpret_cast<int32_t (*)()>(library->Symbol("QbTestLastKeyLength"));
  ASSERT_NE(last_length, nullptr);
  const std::vector<uint8_t> record = Number(*table, 7);
  struct Case {
    int32_t field_count, partial, told;
  };
  for (const Case& c : {Case{0, 0, 4}, Case{0, 3, 3}, Case{1, 0, 0}, Case{0, 200, 4},
                        Case{2, -5, 0}}) {
    SCOPED_TRACE(c.partial);
    TqbPooledBuffer key(4);
    EXPECT_EQ(table->BuildKey(2, record.data(), c.field_count, c.partial, key.Data()),
              kqbResSuccess);
    EXPECT_EQ(last_length(), c.told);
  }
  // A routine that builds no key refuses: the test routine of index 1 builds
  // none when told fewer than 4 bytes.
  TqbPooledBuffer key(4);
  EXPECT_EQ(table->BuildKey(1, record.data(), 0, 2, key.Data()), kqbResKeyViolation);
}

// ---- Locks -----------------------------------------------------------------------------

TEST_F(ServerTable, TableLocksFollowTheOwnerRules) {
  // The owners are plain numbers here, as are the cursors: the table compares them and does not
  // look them up.
  BuildPeople();
  TqbSrTable* t = OpenTable();
  constexpr uint32_t kA = 101, kB = 102;
  EXPECT_EQ(t->AcquireTableLock(kA, kqbLockNone), kqbResSuccess);
  EXPECT_EQ(t->AcquireTableLock(kA, 7), kqbResSuccess);  // any other type: nothing
  // No lock counts as held by whoever asks, while the request for no lock has taken nothing, as
  // the next check shows.
  EXPECT_TRUE(t->TableLockHeld(kA, kqbLockNone));
  EXPECT_FALSE(t->TableLockHeld(kA, kqbLockRead));

  EXPECT_EQ(t->AcquireTableLock(kA, kqbLockWrite), kqbResSuccess);
  EXPECT_EQ(t->AcquireTableLock(kB, kqbLockRead), kqbResRecordLocked);
  EXPECT_EQ(t->AcquireTableLock(kB, kqbLockWrite), kqbResRecordLocked);
  EXPECT_EQ(t->WriteLockState(kB), TqbLockContainer::kLockedByOther);
  // The write holder's own read lock turns its write lock into a read lock.
  EXPECT_EQ(t->AcquireTableLock(kA, kqbLockRead), kqbResSuccess);
  EXPECT_TRUE(t->TableLockHeld(kA, kqbLockRead));
  EXPECT_FALSE(t->TableLockHeld(kA, kqbLockWrite));
  EXPECT_EQ(t->AcquireTableLock(kB, kqbLockRead), kqbResSuccess);
  // Read locks of others keep the write lock away.
  EXPECT_EQ(t->AcquireTableLock(kA, kqbLockWrite), kqbResRecordLocked);
  EXPECT_EQ(t->ReleaseTableLock(kB, 0, kqbLockRead, false), kqbResSuccess);
  // The first release removed the lock, so the second finds none of this owner and reports it.
  EXPECT_EQ(t->ReleaseTableLock(kB, 0, kqbLockRead, false), kqbResUnlockFailed);
  // An upgrade keeps the owner's read lock beside the write lock; releasing
  // everything removes both.
  EXPECT_EQ(t->AcquireTableLock(kA, kqbLockWrite), kqbResSuccess);
  EXPECT_TRUE(t->TableLockHeld(kA, kqbLockRead) && t->TableLockHeld(kA, kqbLockWrite));
  // Cursor 500 gets a record lock as well, so that the release of everything can be seen to take
  // the cursor's record locks together with both table locks.
  EXPECT_TRUE(t->LockRecordIfAsked(kA, 500, kqbLockWrite, 0x3020));
  EXPECT_EQ(t->ReleaseTableLock(kA, 500, kqbLockNone, true), kqbResSuccess);
  EXPECT_EQ(t->ReadLockState(kA), TqbLockContainer::kNotLocked);
  EXPECT_EQ(t->WriteLockState(kA), TqbLockContainer::kNotLocked);
  EXPECT_EQ(t->RecordLockState(500, 0x3020), TqbLockContainer::kNotLocked);
  EXPECT_EQ(t->ReleaseTableLock(kA, 500, kqbLockWrite, false), kqbResUnlockFailed);
  // An unknown lock type is accepted without effect, as it is when acquiring, while a known type
  // that is not held is a failure.
  EXPECT_EQ(t->ReleaseTableLock(kA, 500, 9, false), kqbResSuccess);
}

TEST_F(ServerTable, RecordLocksBelongToCursors) {
  BuildPeople();
  TqbSrTable* t = OpenTable();
  const TqbRecordRef r = Insert(*t, {1, "Ann"});
  std::vector<uint8_t> buffer(static_cast<size_t>(t->RecordLength()));
  // Asking for no lock succeeds and leaves the record free.
  EXPECT_TRUE(t->LockRecordIfAsked(1, 10, kqbLockNone, r));
  EXPECT_EQ(t->RecordLockState(10, r), TqbLockContainer::kNotLocked);
  EXPECT_EQ(t->GetRecord(1, 10, kqbLockWrite, buffer, r), kqbResSuccess);
  EXPECT_EQ(t->GetRecord(1, 10, kqbLockRead, buffer, r), kqbResSuccess);  // already its own
  // Cleared so that the check below cannot pass on what the reads before left in the buffer.
  std::fill(buffer.begin(), buffer.end(), 0);
  // Both cursors pass the same first argument and still conflict: the cursor number is what owns a
  // record lock. The refusal concerns the lock; the record's bytes are delivered nevertheless.
  EXPECT_EQ(t->GetRecord(1, 11, kqbLockRead, buffer, r), kqbResRecordLocked);
  EXPECT_EQ(qbtest::EngineTest::IdOf(buffer), 1);  // read all the same
  // Releasing through a cursor that does not hold the lock changes nothing, so the lock of cursor
  // 10 is still seen as another's.
  t->ReleaseRecordLocks(11, r);  // not its lock
  EXPECT_EQ(t->RecordLockState(11, r), TqbLockContainer::kLockedByOther);
  t->ReleaseRecordLocks(10, r);
  EXPECT_EQ(t->RecordLockState(11, r), TqbLockContainer::kNotLocked);
}

// ---- Records ---------------------------------------------------------------------------

TEST_F(ServerTable, RecordsAreReadByReferenceAndInPhysicalOrder) {
  BuildPeople();
  TqbSrTable* t = OpenTable();
  std::vector<TqbRecordRef> refs;
  for (int32_t id = 1; id <= 5; ++id) refs.push_back(Insert(*t, {id, NumberedName("P", id)}));
  EXPECT_EQ(refs[0], 0x3020u);  // the first slot behind header, index header and dictionary
  // Leaves a gap in the middle, which the walk below has to step over.
  Delete(*t, refs[2]);
  EXPECT_EQ(t->RecordCount(), 4);
  std::vector<uint8_t> buffer(static_cast<size_t>(t->RecordLength()));
  std::vector<int32_t> ids;
  // Reference 0 serves as both ends of the walk: passed in, it asks for the first record, and
  // handed back, it says that there are no more. No record can have it, since the file's header
  // lies there.
  TqbRecordRef r = 0;
  for (;;) {
    t->NextPhysicalRecord(r, buffer);
    if (r == 0) break;
    ids.push_back(IdOf(buffer));
  }
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 4, 5}));
  // A deleted record is refused by the storage, with its message.
  EXPECT_EQ(qbtest::Raised([&] { t->ReadRecord(refs[2], buffer); })->MessageNumber(),
            kqbMsgRecordDeleted);
  // A buffer shorter than the record is refused.
  std::vector<uint8_t> short_buffer(4);
  // The buffer holds 4 bytes, less than the record needs, so the read is refused rather than cut
  // short.
  EXPECT_EQ(qbtest::Raised([&] { t->ReadRecord(refs[0], short_buffer); })->MessageNumber(), 114);
}

TEST_F(ServerTable, StampingFilesEveryFileAndLaterOpensUnderTheTransaction) {
  BuildPeople(/*index_file=*/true);
  TqbSrTable* t = OpenTable();
  // The number is kept by the table as well as by its open files: after closing and opening again
  // the files carry 555, not the number they were first opened under.
  t->StampTransaction(555);
  EXPECT_EQ(t->FileInfo(0)->transaction, 555u);
  EXPECT_EQ(t->FileInfo(1)->transaction, 555u);
  t->CloseFiles();
  t->OpenFiles();
  EXPECT_EQ(t->FileInfo(1)->transaction, 555u);
}

// ---- Emptying and indexes --------------------------------------------------------------

TEST_F(ServerTable, EmptyingKeepsTheDictionaryAndLeavesTheTransactionToTheCaller) {
  BuildPeople(/*index_file=*/true);
  TqbSrTable* t = OpenTable();
  for (int32_t id = 1; id <= 30; ++id) Insert(*t, {id, NumberedName("N", id), "C"});
  // Ends the running transaction, so that the 30 records are stored and the first attempt to empty
  // finds no transaction to work under.
  manager_->Commit(kTransaction);
  EXPECT_EQ(t->Empty(kTransaction), kqbResNoTransaction);  // none running: nothing changes
  EXPECT_EQ(t->RecordCount(), 30);
  manager_->StartTransaction(kTransaction, false, "");

  EXPECT_EQ(t->Empty(kTransaction), kqbResSuccess);
  // Emptying works inside the caller's transaction and must leave it running; the commit below
  // then ends it and makes the emptying last.
  EXPECT_TRUE(manager_->HasTransaction(kTransaction));  // ended once, by the caller
  manager_->Commit(kTransaction);
  EXPECT_EQ(t->RecordCount(), 0);
  EXPECT_EQ(t->Dictionary().IndexCount(), 4);
  EXPECT_TRUE(t->Dictionary().Built());
  EXPECT_EQ(t->FileCount(), 2);
  // The table still holds its two files, and no extra descriptor has been left by the emptying.
  EXPECT_EQ(CountOpenDescriptors(dir_), 2);
  // The emptied table is usable at once and is empty on disk.
  manager_->StartTransaction(kTransaction, false, "");
  // This insert is not committed, so the second table object must count 0 records and not 1.
  Insert(*t, {99, "Z"});
  TqbSrTable reread("people", true, manager_.get(), *folder_, &config_);
  // The list lets go of the first table before the files are opened again, so the second object
  // learns the state from the files and not beside an open table.
  tables_.Clear();
  reread.OpenFiles();
  EXPECT_EQ(reread.RecordCount(), 0);
  EXPECT_EQ(reread.Dictionary().IndexCount(), 4);
}

TEST_F(ServerTable, AddedAndDroppedIndexesReachTheFiles) {
  BuildPeople(/*index_file=*/true);
  TqbSrTable* t = OpenTable();
  TqbIndexDescRec desc;
  desc.name = "ByCity";
  desc.file_number = 1;
  desc.field_count = 1;
  desc.field_numbers[0] = kCity;
  desc.allows_duplicates = true;
  desc.ascending = true;
  // The new index takes the next free number, 4, and its header entry goes into the file that
  // file_number names.
  t->AddIndex(desc);
  EXPECT_EQ(t->Dictionary().IndexCount(), 5);
  EXPECT_EQ(t->CompareRoutine(4), nullptr);
  const uint8_t* ih =
      qbReadIndexHeader(t->FileInfo(1), qbReadHeader(t->FileInfo(1), false), false);
  // 16 bytes of City and one byte of null bits.
  EXPECT_EQ(qbIndexKeyLength(ih, 4), 17);
  // Later indexes move down to close the gap, so a number remembered from before a drop may name a
  // different index or none: ByCity goes from 4 to 3.
  t->DropIndex(kByName);
  EXPECT_EQ(t->Dictionary().FindIndexNumber("ByCity"), 3);
  ih = qbReadIndexHeader(t->FileInfo(1), qbReadHeader(t->FileInfo(1), false), false);
  EXPECT_EQ(qbIndexKeyLength(ih, 3), 17);  // moved down
  // The last entry is cleared after the move, or the header would show ByCity twice.
  EXPECT_EQ(qbIndexKeyLength(ih, 4), 0);
  // The reference index cannot be dropped.
  EXPECT_EQ(qbtest::Raised([&] { t->DropIndex(0); })->MessageNumber(), kqbMsgIndexNumber);
  // Stores both changes; the second table object below reads them from the files.
  manager_->Commit(kTransaction);

  TqbSrTable reread("people", true, manager_.get(), *folder_, &config_);
  tables_.Clear();
  reread.OpenFiles();
  EXPECT_EQ(reread.Dictionary().IndexCount(), 4);
  EXPECT_EQ(reread.Dictionary().FindIndexNumber("ByName"), -1);
  EXPECT_EQ(reread.Dictionary().FindIndexNumber("ByCity"), 3);
}

// ---- The table list and the share rules ------------------------------------------------

class ShareRules : public EngineTest {
 protected:
  // Builds the people table once; the tests then open it through the table list as clients would,
  // with a session, a database and a cursor.
  void SetUp() override {
    EngineTest::SetUp();
    BuildPeople();
  }
  // Sharing and read-write are properties of the database here, apart from what a later open of a
  // table asks for.
  TqbSrDatabase* OpenDatabase(TqbSrSession& session, bool shared, bool read_write = true) {
    return new TqbSrDatabase(session, shared, read_write, folders_,
                             *folders_.AddRef(dir_.string()));
  }
  // Opens through the list, which hands out the table already open under that folder and name or
  // makes a new one. A non-empty index name is used in place of the index number.
  TqbResult Open(TqbSrDatabase& db, bool shared, TqbSrCursor*& cursor,
                 const std::string& name = "people", bool read_write = true,
                 const std::string& index_name = "", int32_t index = 0) {
    return tables_.OpenCursor(db, name, index_name, index, read_write, shared, manager_.get(),
                              &config_, 0, cursor);
  }
};

TEST_F(ShareRules, AnExclusiveTableAdmitsOnlyItsOwnerSession) {
  TqbSrClient one(1, nullptr, "one");
  TqbSrClient two(2, nullptr, "two");
  TqbSrDatabase* db1 = OpenDatabase(*one.Sessions().CurrentSession(), true);
  TqbSrDatabase* db2 = OpenDatabase(*two.Sessions().CurrentSession(), true);
  TqbSrCursor* c1 = nullptr;
  ASSERT_EQ(Open(*db1, false, c1), kqbResSuccess);
  TqbSrTable& table = c1->Table();
  EXPECT_FALSE(table.Shared());
  // The owner is the session, not the database or the cursor, which is why a second database of
  // the same session gets in below.
  EXPECT_EQ(table.ExclusiveOwner(), db1->Session().Id());
  EXPECT_EQ(c1->Owner(), db1->Session().Id());
  EXPECT_EQ(c1->ClientId(), 1);

  TqbSrCursor* c = nullptr;
  // The other session is refused whether it asks for sharing or not, and its cursor pointer stays
  // null.
  EXPECT_EQ(Open(*db2, true, c), kqbResRecordLocked);
  EXPECT_EQ(Open(*db2, false, c), kqbResRecordLocked);
  EXPECT_EQ(c, nullptr);
  // The owner opens it again, shared asked: the open is exclusive and shares
  // the one table object.
  TqbSrDatabase* db1b = OpenDatabase(*one.Sessions().CurrentSession(), true);
  ASSERT_EQ(Open(*db1b, true, c), kqbResSuccess);
  EXPECT_EQ(&c->Table(), &table);
  EXPECT_EQ(tables_.Count(), 1);
  // The second open added a cursor to the existing table instead of opening the files again.
  EXPECT_EQ(table.Cursors().Count(), 2);
}

TEST_F(ShareRules, ASharedTableRefusesAnExclusiveOpenAndIsSharedByOpens) {
  TqbSrClient one(1, nullptr, "one");
  TqbSrClient two(2, nullptr, "two");
  TqbSrDatabase* db1 = OpenDatabase(*one.Sessions().CurrentSession(), true);
  TqbSrDatabase* db2 = OpenDatabase(*two.Sessions().CurrentSession(), true);
  TqbSrCursor* c1 = nullptr;
  TqbSrCursor* c2 = nullptr;
  // The data file is found without case; the second open finds the open
  // table by name without case.
  ASSERT_EQ(Open(*db1, true, c1, "PEOPLE"), kqbResSuccess);
  ASSERT_EQ(Open(*db2, true, c2, "People"), kqbResSuccess);
  EXPECT_EQ(&c1->Table(), &c2->Table());
  // The asking session has the table open itself, yet is refused: a table that is open shared does
  // not become exclusive. The result differs from the one for a table that another session holds
  // exclusively.
  EXPECT_EQ(Open(*db1, false, c2), kqbResNeedExclusive);
  // Closing one cursor leaves the table open; the sweep frees it after the
  // last.
  delete c1;
  tables_.FreeUnused();
  EXPECT_EQ(tables_.Count(), 1);
  // The list is swept separately, so the table stays open from here until FreeUnused finds it
  // without cursors.
  delete db2;  // frees its cursor
  tables_.FreeUnused();
  EXPECT_EQ(tables_.Count(), 0);
  EXPECT_EQ(CountOpenDescriptors(dir_), 0);
}

TEST_F(ShareRules, TheDatabaseDecidesModeAndTheRequestDecidesIndexAndName) {
  TqbSrClient one(1, nullptr, "one");
  TqbSrSession& s = *one.Sessions().CurrentSession();
  TqbSrDatabase* read_only = OpenDatabase(s, true, false);
  TqbSrDatabase* exclusive = OpenDatabase(s, false);
  TqbSrCursor* c = nullptr;
  EXPECT_EQ(Open(*read_only, true, c, "people", true), kqbResReadOnlyDatabase);
  EXPECT_EQ(Open(*read_only, true, c, "bad/name", false), kqbResInvalidTableName);
  EXPECT_EQ(Open(*read_only, true, c, "nosuch", false), kqbResNoSuchTable);
  // The table has the indexes 0 to 3, so 4 is the first number refused.
  EXPECT_EQ(Open(*read_only, true, c, "people", false, "", 4), kqbResNoSuchIndex);
  EXPECT_EQ(Open(*read_only, true, c, "people", false, "NoSuchIndex"), kqbResNoSuchIndex);
  EXPECT_EQ(tables_.Count(), 0);  // a refused new table goes again
  EXPECT_EQ(CountOpenDescriptors(dir_), 0);

  // This exclusive open also relies on the refused ones having left no shared table behind, since
  // a shared one would turn it away. The index name is found without case and decides over the
  // number 0 that is passed with it.
  ASSERT_EQ(Open(*exclusive, true, c, "people", true, "bycityname"), kqbResSuccess);
  EXPECT_EQ(c->IndexNumber(), kByCityName);
  EXPECT_FALSE(c->Table().Shared());  // any open through an exclusive database
  EXPECT_TRUE(c->ReadWrite());
}

// A new table joins the transaction that its folder runs, also when it is
// opened through another database than the transaction's.
TEST_F(ShareRules, ANewTableJoinsTheFoldersTransaction) {
  TqbSrClient one(1, nullptr, "one");
  TqbSrClient two(2, nullptr, "two");
  TqbSrDatabase* db = OpenDatabase(*one.Sessions().CurrentSession(), true);
  TqbSrDatabase* other = OpenDatabase(*two.Sessions().CurrentSession(), true);
  TqbSrTransactionList transactions;
  TqbSrTransaction* transaction = nullptr;
  // The transaction must be running before the table is opened, because the test is about a table
  // that arrives later. It is begun for the folder, and the database used for the open below
  // belongs to another client and was never given it.
  ASSERT_EQ(transactions.Begin(folders_, db->Folder(), db->Id(), transaction), kqbResSuccess);
  db->SetTransaction(transaction->Id());
  TqbSrCursor* c = nullptr;
  ASSERT_EQ(Open(*other, true, c), kqbResSuccess);
  EXPECT_EQ(c->Table().Transaction(), transaction->Id());
  // The file record carries the number too, since changes to pages are filed under the file's
  // transaction.
  EXPECT_EQ(c->Table().FileInfo(0)->transaction, transaction->Id());
}

TEST_F(ShareRules, AFailedOpenFreesTheNewTable) {
  // A damaged data file fails the open by an exception: nothing stays.
  fs::resize_file(dir_ / "people.QBD", 100);
  TqbSrClient one(1, nullptr, "one");
  TqbSrDatabase* db = OpenDatabase(*one.Sessions().CurrentSession(), true);
  TqbSrCursor* c = nullptr;
  EXPECT_TRUE(qbtest::Raised([&] { Open(*db, true, c); }).has_value());
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(tables_.Count(), 0);
  // The database has no cursor registered either, so the failure leaves no trace on the side of
  // the one who asked.
  EXPECT_EQ(db->Cursors().Count(), 0);
  EXPECT_EQ(CountOpenDescriptors(dir_), 0);
}

TEST_F(ShareRules, TablesOfAFolderAreFoundByFolderAndNameWithoutCase) {
  fs::create_directory(dir_ / "other");
  TqbSrFolder* other = folders_.AddRef((dir_ / "other").string());
  // Two tables of the same name in different folders; the name alone does not identify an open
  // table. The list takes them over and frees them in the end.
  auto* a = new TqbSrTable("people", true, manager_.get(), *folder_, &config_);
  auto* b = new TqbSrTable("people", true, manager_.get(), *other, &config_);
  tables_.Insert(a);
  tables_.Insert(b);
  EXPECT_EQ(tables_.FindOpenTable(folder_->Id(), "PEOPLE"), a);
  EXPECT_EQ(tables_.FindOpenTable(other->Id(), "People"), b);
  EXPECT_EQ(tables_.FindOpenTable(other->Id(), "peoples"), nullptr);
  EXPECT_EQ(tables_.TableById(b->Id()), b);
  EXPECT_EQ(tables_.TableById(12345), nullptr);
  // A table keeps its folder's id and path, so it may outlive the folder.
  const uint32_t other_id = other->Id();
  folders_.Release(other_id);
  EXPECT_EQ(b->FolderId(), other_id);
  EXPECT_EQ(b->FolderPath(), (dir_ / "other").string());
  // Neither table has a cursor, so the sweep frees both, including the one whose folder was
  // released.
  tables_.FreeUnused();
  EXPECT_EQ(tables_.Count(), 0);
}

}  // namespace
