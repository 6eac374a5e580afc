// Tests of the engine's reindex, pack and restructure: the workers' results
// on disk (records, order, indexes, BLOB bytes, counter, file names), the
// refusals of a preparation, the status that a client polls, and workers
// that lose their client or run beside other work.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lock_guard.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "platform/file_names.h"
#include "server/engine/server_engine.h"
#include "server/storage/file_routines.h"
#include "tests/server/engine/server_engine_test_support.h"
#include "tests/support/index_file_reader.h"
#include "tests/support/scratch_folder.h"

namespace {

using qbtest::kById;
using qbtest::kByName;
using qbtest::Person;

// Field numbers of the cards table.
constexpr int32_t kCardId = 0;      // Int32
constexpr int32_t kCardName = 1;    // LenStr 20
constexpr int32_t kCardMemo = 2;    // memo BLOB
constexpr int32_t kCardSerial = 3;  // auto-number
constexpr int32_t kCardsByName = 1;
constexpr int32_t kCardsById = 2;

// The cards dictionary; an index or BLOB extension (any a dictionary may
// give) puts the indexes or the BLOBs in a file of their own.
std::unique_ptr<TqbServerDataDict> CardsDictionary(std::string_view index_extension = {},
                                                   std::string_view blob_extension = {}) {
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->NameTable("Cards");
  const int32_t index_file =
      index_extension.empty() ? 0 : d->DefineFile("Keys", index_extension, 4096, qbfileKeys);
  if (!blob_extension.empty()) d->DefineFile("Blobs", blob_extension, 4096, qbfileBlobs);
  d->DefineField("Id", "", qbfldInt32, 0, 0, false);
  d->DefineField("Name", "", qbfldLenStr, 20, 0, false);
  d->DefineField("Memo", "", qbfldBlobMemo, 0, 0, false);
  d->DefineField("Serial", "", qbfldAutoNumber, 0, 0, false);
  const int32_t by_name[] = {kCardName};
  const int32_t by_id[] = {kCardId};
  d->DefineCompositeIndex("ByName", "", index_file, by_name, true, true, true);
  d->DefineCompositeIndex("ById", "", index_file, by_id, false, true, false);
  return d;
}

// One card as read back.
struct Card {
  int32_t id = 0;
  std::string name;
  std::optional<std::string> memo;
  uint32_t serial = 0;
  bool operator==(const Card&) const = default;
};

class Rebuild : public qbtest::ServerEngineTest {
 protected:
  // Waits for every worker, then answers the finished status of |id|, which
  // is found exactly once.
  TqbRebuildStatusRec Finished(TqbRebuildID id) {
    engine_->JoinRebuildWorkers(true);
    bool found = false;
    TqbRebuildStatusRec rec;
    EXPECT_EQ(engine_->GetRebuildStatus(id, found, rec), kqbResSuccess);
    EXPECT_TRUE(found);
    EXPECT_TRUE(rec.finished);
    bool again = true;
    TqbRebuildStatusRec later;
    EXPECT_EQ(engine_->GetRebuildStatus(id, again, later), kqbResSuccess);
    EXPECT_FALSE(again) << "a finished rebuild is reported once";
    return rec;
  }

  // The names of the folder's files, sorted.
  std::vector<std::string> Files(const std::filesystem::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Files() const { return Files(dir_); }
  // Files of temporary tables left in the folder.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> temp;
    for (const std::string& name : Files()) {
      const std::string head = name.substr(0, 5);
      if (platform::EqualsNoCase(head, "_PACK") || platform::EqualsNoCase(head, "_REST")) {
        temp.push_back(name);
      }
    }
    return temp;
  }

  // Inserts a card through |cursor|; a memo becomes a new BLOB first.
  void InsertCard(uint32_t cursor, int32_t id, const std::string& name,
                  const std::optional<std::string>& memo) {
    const auto d = CardsDictionary();
    std::vector<uint8_t> record(static_cast<size_t>(d->RecordByteCount()));
    d->BlankRecord(record.data());
    uint8_t word[4];
    platform::StoreU32LE(word, static_cast<uint32_t>(id));
    d->WriteFieldValue(kCardId, record.data(), word);
    std::vector<uint8_t> text(21, 0);
    text[0] = static_cast<uint8_t>(name.size());
    std::memcpy(text.data() + 1, name.data(), name.size());
    d->WriteFieldValue(kCardName, record.data(), text.data());
    if (memo) {
      uint32_t blob = 0;
      ASSERT_EQ(engine_->CreateBLOB(cursor, blob), kqbResSuccess);
      std::vector<uint8_t> bytes(memo->begin(), memo->end());
      ASSERT_EQ(engine_->WriteBLOB(cursor, blob, 0, bytes), kqbResSuccess);
      platform::StoreU32LE(word, blob);
      d->WriteFieldValue(kCardMemo, record.data(), word);
    }
    ASSERT_EQ(engine_->RecordInsert(cursor, kqbLockNone, record), kqbResSuccess);
  }

  // The cards that |cursor| reads from its position on, memos included.
  std::vector<Card> Cards(uint32_t cursor) {
    const auto d = CardsDictionary();
    std::vector<Card> cards;
    std::vector<uint8_t> record(static_cast<size_t>(d->RecordByteCount()));
    TqbResult r;
    while ((r = engine_->RecordGetNext(cursor, kqbLockNone, record)) == kqbResSuccess) {
      Card card;
      card.id = static_cast<int32_t>(platform::LoadU32LE(record.data() + d->OffsetOfField(kCardId)));
      const uint8_t* name = record.data() + d->OffsetOfField(kCardName);
      card.name.assign(reinterpret_cast<const char*>(name + 1), name[0]);
      if (!d->FieldValueIsNull(kCardMemo, record.data())) {
        const uint32_t blob = platform::LoadU32LE(record.data() + d->OffsetOfField(kCardMemo));
        int32_t length = -1;
        EXPECT_EQ(engine_->GetBLOBLength(cursor, blob, length), kqbResSuccess);
        std::vector<uint8_t> bytes(static_cast<size_t>(std::max(length, 0)));
        int32_t got = 0;
        EXPECT_EQ(engine_->ReadBLOB(cursor, blob, 0, bytes, got), kqbResSuccess);
        card.memo = std::string(bytes.begin(), bytes.begin() + got);
      }
      card.serial = platform::LoadU32LE(record.data() + d->OffsetOfField(kCardSerial));
      cards.push_back(card);
    }
    EXPECT_EQ(r, kqbResEndOfTable);
    return cards;
  }
  std::vector<Card> CardsBy(const std::string& table, int32_t index) {
    const uint32_t cursor = Open(table, index);
    std::vector<Card> cards = Cards(cursor);
    EXPECT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
    return cards;
  }
  std::vector<int32_t> IdsBy(const std::string& table, int32_t index) {
    const uint32_t cursor = Open(table, index);
    std::vector<int32_t> ids = Ids(cursor);
    EXPECT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
    return ids;
  }

  // People 1..|count| (names cycling backwards), inserted in one transaction.
  void FillPeople(int32_t count, const std::string& table = "people") {
    const uint32_t cursor = Open(table);
    uint32_t transaction = 0;
    ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
    for (int32_t i = 1; i <= count; ++i) {
      InsertPerson(cursor, Person(i, "p" + std::to_string(count - i), "Town"));
    }
    ASSERT_EQ(engine_->TransactionCommit(transaction), kqbResSuccess);
    ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  }

  // Empties index |index| of |table| (as a damaged index would be lost).
  void EmptyIndex(const std::string& table, int32_t index) {
    const uint32_t cursor = Open(table, index);
    uint32_t transaction = 0;
    ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
    ASSERT_EQ(engine_->CursorResetIndex(cursor), kqbResSuccess);
    ASSERT_EQ(engine_->TransactionCommit(transaction), kqbResSuccess);
    ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  }

  // The dictionary of |table|, read through an open cursor.
  std::unique_ptr<TqbServerDataDict> DictionaryOf(const std::string& table) {
    const uint32_t cursor = Open(table);
    auto copy = std::make_unique<TqbServerDataDict>(4096);
    {
      TqbLockGuard lock(*engine_);
      TqbSrCursor* c = nullptr;
      EXPECT_EQ(engine_->LookupCursor(cursor, c), kqbResSuccess);
      if (c != nullptr) copy->Assign(&c->Table().Dictionary());
    }
    EXPECT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
    return copy;
  }
};

// ---- Pack -----------------------------------------------------------------------------

// The table's files as its dictionary names them, of any extensions.
struct TableFiles {
  const char* name;
  const char* index_extension;
  const char* blob_extension;
  std::vector<std::string> files;  // sorted
};

class PackFiles : public Rebuild, public testing::WithParamInterface<TableFiles> {};

INSTANTIATE_TEST_SUITE_P(
    Extensions, PackFiles,
    testing::Values(TableFiles{"OneFile", "", "", {"Cards.QBD"}},
                    TableFiles{"EnginesExtensions", "QBX", "QBB",
                               {"Cards.QBB", "Cards.QBD", "Cards.QBX"}},
                    TableFiles{"OtherExtensions", "IX1", "BL",
                               {"Cards.BL", "Cards.IX1", "Cards.QBD"}}),
    [](const testing::TestParamInfo<TableFiles>& info) { return std::string(info.param.name); });

TEST_P(PackFiles, PackKeepsLiveRecordsOrderIndexesBLOBsAndCounter) {
  const TableFiles& table_files = GetParam();
  ASSERT_EQ(engine_->BuildTable(db_, false,
                                *CardsDictionary(table_files.index_extension,
                                                 table_files.blob_extension),
                                "Cards"),
            kqbResSuccess);
  // A file beside the table that is none of its own stays as it is.
  std::ofstream(dir_ / "Cards.TXT") << "notes";
  const uint32_t cursor = Open("Cards");
  for (int32_t i = 1; i <= 30; ++i) {
    // Memos up to 4500 bytes: copied in several chunks of the worker's buffer.
    std::optional<std::string> memo;
    if (i % 4 != 0) memo = std::string(static_cast<size_t>(i * 150), static_cast<char>('a' + i % 26));
    InsertCard(cursor, 100 - i, "n" + std::to_string(i % 7), memo);
  }
  // Every third record goes, with its BLOB.
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  std::vector<uint8_t> record(static_cast<size_t>(CardsDictionary()->RecordByteCount()));
  while (engine_->RecordGetNext(cursor, kqbLockNone, record) == kqbResSuccess) {
    if (platform::LoadU32LE(record.data()) % 3 == 0) {
      ASSERT_EQ(engine_->RecordDelete(cursor, {}), kqbResSuccess);
    }
  }
  // The counter stands above every value stored: the packed table keeps it.
  ASSERT_EQ(engine_->SetTableAutoIncValue(cursor, 1000), kqbResSuccess);
  ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  const std::vector<Card> physical = CardsBy("Cards", 0);
  const std::vector<Card> by_name = CardsBy("Cards", kCardsByName);
  const std::vector<Card> by_id = CardsBy("Cards", kCardsById);
  ASSERT_EQ(physical.size(), 20u);

  TqbRebuildID id = kqbNoRebuild;
  ASSERT_EQ(engine_->PackTable(db_, "cards", id), kqbResSuccess);
  ASSERT_NE(id, kqbNoRebuild);
  const TqbRebuildStatusRec status = Finished(id);
  EXPECT_EQ(status.result, kqbResSuccess);
  EXPECT_EQ(status.total_records, 20);
  EXPECT_EQ(status.records_read, 20);
  EXPECT_EQ(status.records_written, 20);
  EXPECT_EQ(status.percent_done, 100);

  // The table keeps the spelling of its files; no temporary table is left.
  std::vector<std::string> expected = table_files.files;
  expected.push_back("Cards.TXT");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(), expected);
  std::ifstream notes(dir_ / "Cards.TXT");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "notes");
  EXPECT_EQ(CardsBy("Cards", 0), physical);
  EXPECT_EQ(CardsBy("Cards", kCardsByName), by_name);
  EXPECT_EQ(CardsBy("Cards", kCardsById), by_id);
  const uint32_t after = Open("Cards");
  InsertCard(after, 5, "new", std::nullopt);
  ASSERT_EQ(engine_->CursorSetToEnd(after), kqbResSuccess);
  std::vector<uint8_t> last(record.size());
  ASSERT_EQ(engine_->RecordGetPrev(after, kqbLockNone, last), kqbResSuccess);
  EXPECT_EQ(platform::LoadU32LE(last.data() + CardsDictionary()->OffsetOfField(kCardSerial)),
            1001u);
}

TEST_F(Rebuild, PackTakesTheFirstFreeTemporaryName) {
  BuildPeople();
  FillPeople(5);
  {
    std::ofstream other(dir_ / "_PACK1.QBD", std::ios::binary);
    other << "not ours";
  }
  TqbRebuildID id = kqbNoRebuild;
  {
    // With the engine lock held here the worker cannot take its first step.
    TqbLockGuard lock(*engine_);
    ASSERT_EQ(engine_->PackTable(db_, "people", id), kqbResSuccess);
    EXPECT_TRUE(std::filesystem::exists(dir_ / "_PACK2.QBD"));
  }
  EXPECT_EQ(Finished(id).result, kqbResSuccess);
  EXPECT_EQ(Files(), (std::vector<std::string>{"_PACK1.QBD", "people.QBD"}));
  std::ifstream other(dir_ / "_PACK1.QBD", std::ios::binary);
  std::string content;
  std::getline(other, content);
  EXPECT_EQ(content, "not ours");
  EXPECT_EQ(IdsBy("people", kById), (std::vector<int32_t>{1, 2, 3, 4, 5}));
}

TEST_F(Rebuild, TemporaryNames) {
  struct Case {
    std::vector<std::string> present;
    std::string prefix;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "_PACK", "_PACK1"},
      // A file of any extension takes the name (a table with an index file
      // could not be built beside "_PACK3.QBX"); so does a mark, a crash's.
      {{"_PACK1.QBD", "_pack2.qbd", "_PACK3.QBX", "._PACK4.QBT", "_PACK5"}, "_PACK", "_PACK5"},
      {{"_REST1.QBD"}, "_PACK", "_PACK1"},
      // Cut to 31 characters: the digits that do not fit are lost.
      {{}, std::string(30, 'x'), std::string(30, 'x') + "1"},
      {{}, std::string(31, 'x'), std::string(31, 'x')},
      // No room left for another number: the name taken, which the build
      // then refuses.
      {{std::string(31, 'x') + ".QBD"}, std::string(31, 'x'), std::string(31, 'x')},
  };
  for (const Case& c : cases) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::filesystem::remove(entry.path());
    }
    for (const std::string& name : c.present) std::ofstream(dir_ / name) << "x";
    EXPECT_EQ(qbUniqueTempTableName(dir_.string(), c.prefix), c.expected) << c.expected;
  }
}

// A temporary name skips every name that an entry of any kind takes, so
// that nothing planted in the folder stops its packs and restructures: the
// rebuilds beside a dangling link, a link to a file outside, a folder and
// FIFOs in the places of the first temporary tables' files (and marks) run,
// and change nothing outside nor any planted entry.
TEST_F(Rebuild, EntriesOfAnyKindInATemporaryTablesPlaceStopNoRebuild) {
  namespace fs = std::filesystem;
  const qbtest::ScratchFolder outside("rebuild_outside");
  std::ofstream(outside / "victim") << "outside bytes";
  fs::create_symlink(outside / "made.QBD", dir_ / "_PACK1.QBD");
  fs::create_symlink(outside / "victim", dir_ / "_pack2.qbd");
  fs::create_directory(dir_ / "_PACK3.QBD");
  ASSERT_EQ(mkfifo((dir_ / "._PACK4.QBT").c_str(), 0600), 0);
  // A restructure into a table with an index file meets a link in the place
  // of that file.
  fs::create_symlink(outside / "made.QBX", dir_ / "_REST1.QBX");
  ASSERT_EQ(mkfifo((dir_ / "_rest2.QBD").c_str(), 0600), 0);
  BuildPeople();
  FillPeople(5);

  TqbRebuildID id = kqbNoRebuild;
  ASSERT_EQ(engine_->PackTable(db_, "people", id), kqbResSuccess);
  EXPECT_EQ(Finished(id).result, kqbResSuccess);
  EXPECT_EQ(IdsBy("people", kById), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(engine_->RestructureTable(db_, "people", *qbtest::PeopleDictionary(true), nullptr, id),
            kqbResSuccess);
  // No temporary table is left (the link to the file outside lists as a
  // file).
  EXPECT_EQ(Files(), (std::vector<std::string>{"_pack2.qbd", "people.QBD", "people.QBX"}));

  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made.QBD")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "made.QBX")));
  std::ifstream victim(outside / "victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "outside bytes");
  EXPECT_EQ(fs::read_symlink(dir_ / "_PACK1.QBD"), outside / "made.QBD");
  EXPECT_EQ(fs::read_symlink(dir_ / "_pack2.qbd"), outside / "victim");
  EXPECT_EQ(fs::read_symlink(dir_ / "_REST1.QBX"), outside / "made.QBX");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir_ / "_PACK3.QBD")));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir_ / "._PACK4.QBT")));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir_ / "_rest2.QBD")));
}

// Another process's rebuild that takes the temporary name this one chose,
// between the choice and the making of the mark: the mark is made only where
// no entry of its name exists, so this rebuild passes on to the next name
// and leaves the other's mark alone.
std::filesystem::path rival_folder;
bool rival_went = false;
int32_t RivalTakesThePackName(std::string_view folder, std::string_view name,
                              std::string_view bytes) {
  if (!rival_went && name == "._PACK1.QBT") {
    rival_went = true;
    std::ofstream(rival_folder / name) << "rival";
  }
  return qbioCreateWhole(folder, name, bytes);
}

TEST_F(Rebuild, ATemporaryNameAnotherProcessTakesMeanwhileIsPassedOver) {
  BuildPeople();
  FillPeople(5);
  rival_folder = dir_;
  rival_went = false;
  TqbRebuildID id = kqbNoRebuild;
  {
    TqbScopedFileRoutines routines(&TqbFileRoutines::CreateWhole, &RivalTakesThePackName);
    ASSERT_EQ(engine_->PackTable(db_, "people", id), kqbResSuccess);
  }
  EXPECT_TRUE(rival_went);
  EXPECT_EQ(Finished(id).result, kqbResSuccess);
  EXPECT_EQ(IdsBy("people", kById), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  std::ifstream rival(dir_ / "._PACK1.QBT");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rival), {}), "rival");
}

TEST_F(Rebuild, PreparationRefusalsLeaveNothingBehind) {
  BuildPeople();
  FillPeople(3);
  TqbRebuildID id = 123;
  EXPECT_EQ(engine_->PackTable(0xDEAD, "people", id), kqbResInvalidHandle);
  EXPECT_EQ(id, kqbNoRebuild);
  EXPECT_EQ(engine_->PackTable(db_, "nothing", id), kqbResNoSuchTable);
  EXPECT_EQ(engine_->ReindexTable(db_, "people", "NoIndex", 0, id), kqbResNoSuchIndex);
  EXPECT_EQ(id, kqbNoRebuild);
  // A shared open elsewhere: the exclusive open is refused.
  const uint32_t other = Open("people");
  EXPECT_EQ(engine_->PackTable(db_, "people", id), kqbResNeedExclusive);
  EXPECT_EQ(engine_->CursorClose(other), kqbResSuccess);
  engine_->JoinRebuildWorkers(true);
  EXPECT_TRUE(TempFiles().empty());
  // The table is free again: a pack now runs.
  ASSERT_EQ(engine_->PackTable(db_, "people", id), kqbResSuccess);
  EXPECT_EQ(Finished(id).result, kqbResSuccess);
}

// ---- Restructure -------------------------------------------------------------------------

TEST_F(Rebuild, RestructureOfAMemoIntoANumberIsRefused) {
  ASSERT_EQ(engine_->BuildTable(db_, false, *CardsDictionary(), "Cards"), kqbResSuccess);
  const uint32_t cursor = Open("Cards");
  InsertCard(cursor, 1, "one", std::string("text"));
  ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  TqbServerDataDict changed(4096);
  changed.DefineField("Id", "", qbfldInt32, 0, 0, false);
  changed.DefineField("Memo", "", qbfldInt32, 0, 0, false);
  const std::vector<std::string> map = {"Id", "Memo"};
  TqbRebuildID id = 77;
  EXPECT_EQ(engine_->RestructureTable(db_, "Cards", changed, &map, id),
            qbMessageToResult("QB_SERVER_STRINGS", 195));
  EXPECT_EQ(id, kqbNoRebuild);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(CardsBy("Cards", 0).size(), 1u);
  // An unknown field name in the map.
  const std::vector<std::string> bad = {"Id=Nope"};
  EXPECT_EQ(engine_->RestructureTable(db_, "Cards", changed, &bad, id), kqbResInvalidFieldName);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(Rebuild, RestructureWithoutAFieldMapLeavesTheNewStructureEmpty) {
  BuildPeople("People");
  FillPeople(4, "People");
  TqbServerDataDict changed(4096);
  changed.DefineField("Code", "", qbfldZStr, 10, 0, false);
  changed.DefineField("Amount", "", qbfldFloat8, 0, 0, false);
  TqbRebuildID id = 5;
  ASSERT_EQ(engine_->RestructureTable(db_, "people", changed, nullptr, id), kqbResSuccess);
  EXPECT_EQ(id, kqbNoRebuild);
  EXPECT_EQ(Files(), std::vector<std::string>{"People.QBD"});
  const auto dictionary = DictionaryOf("People");
  ASSERT_EQ(dictionary->FieldCount(), 2);
  EXPECT_EQ(dictionary->FieldRec(1).name, "Amount");
  EXPECT_EQ(dictionary->IndexCount(), 1);
  const uint32_t cursor = Open("People");
  int32_t count = -1;
  ASSERT_EQ(engine_->GetTableRecCount(cursor, count), kqbResSuccess);
  EXPECT_EQ(count, 0);
}

TEST_F(Rebuild, RestructureConvertsMappedFieldsAndFillsRequiredOnes) {
  ASSERT_EQ(engine_->BuildTable(db_, false, *CardsDictionary(), "Cards"), kqbResSuccess);
  const uint32_t cursor = Open("Cards");
  InsertCard(cursor, 7, "seven", std::string(3000, 'm'));
  InsertCard(cursor, -2, "minus", std::nullopt);
  ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);

  TqbServerDataDict changed(4096);
  const int32_t amount = changed.DefineField("Amount", "", qbfldFloat8, 0, 0, false);
  const int32_t label = changed.DefineField("Label", "", qbfldZStr, 10, 0, false);
  const int32_t note = changed.DefineField("Note", "", qbfldBlobMemo, 0, 0, false);
  const int32_t flag = changed.DefineField("Flag", "", qbfldInt16, 0, 0, true);
  const int32_t extra = changed.DefineField("Extra", "", qbfldBlobBinary, 0, 0, true);
  const int32_t by_label[] = {label};
  changed.DefineCompositeIndex("ByLabel", "", 0, by_label, true, true, false);
  const std::vector<std::string> map = {"Amount=Id", "Label=Name", "Note=Memo"};
  TqbRebuildID id = kqbNoRebuild;
  ASSERT_EQ(engine_->RestructureTable(db_, "Cards", changed, &map, id), kqbResSuccess);
  ASSERT_NE(id, kqbNoRebuild);
  const TqbRebuildStatusRec status = Finished(id);
  EXPECT_EQ(status.result, kqbResSuccess);
  EXPECT_EQ(status.records_written, 2);
  EXPECT_EQ(Files(), std::vector<std::string>{"Cards.QBD"});

  // Read back by label: "minus" before "seven".
  const uint32_t reader = Open("Cards", 1);
  std::vector<uint8_t> record(static_cast<size_t>(changed.RecordByteCount()));
  struct Expect {
    double amount;
    std::string label;
    std::optional<std::string> note;
  };
  const Expect expected[] = {{-2.0, "minus", std::nullopt}, {7.0, "seven", std::string(3000, 'm')}};
  for (const Expect& e : expected) {
    ASSERT_EQ(engine_->RecordGetNext(reader, kqbLockNone, record), kqbResSuccess);
    double value = 0;
    std::memcpy(&value, record.data() + changed.OffsetOfField(amount), sizeof value);
    EXPECT_EQ(value, e.amount);
    EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + changed.OffsetOfField(label)),
                 e.label.c_str());
    EXPECT_EQ(changed.FieldValueIsNull(note, record.data()), !e.note.has_value());
    if (e.note) {
      const uint32_t blob = platform::LoadU32LE(record.data() + changed.OffsetOfField(note));
      std::vector<uint8_t> bytes(4000);
      int32_t got = 0;
      ASSERT_EQ(engine_->ReadBLOB(reader, blob, 0, bytes, got), kqbResSuccess);
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + got), *e.note);
    }
    // Required fields that no source filled: blank, not null; a BLOB one an
    // empty BLOB of its own.
    EXPECT_FALSE(changed.FieldValueIsNull(flag, record.data()));
    EXPECT_EQ(platform::LoadU16LE(record.data() + changed.OffsetOfField(flag)), 0);
    ASSERT_FALSE(changed.FieldValueIsNull(extra, record.data()));
    int32_t length = -1;
    EXPECT_EQ(engine_->GetBLOBLength(
                  reader, platform::LoadU32LE(record.data() + changed.OffsetOfField(extra)),
                  length),
              kqbResSuccess);
    EXPECT_EQ(length, 0);
  }
  EXPECT_EQ(engine_->RecordGetNext(reader, kqbLockNone, record), kqbResEndOfTable);
}

TEST_F(Rebuild, AValueThatCannotBeConvertedEndsTheRestructure) {
  TqbServerDataDict source(4096);
  source.DefineField("Amount", "", qbfldFloat8, 0, 0, false);
  ASSERT_EQ(engine_->BuildTable(db_, false, source, "Sums"), kqbResSuccess);
  const uint32_t cursor = Open("Sums");
  std::vector<uint8_t> record(static_cast<size_t>(source.RecordByteCount()));
  for (const double value : {1.5, 1e300, 2.5}) {
    source.BlankRecord(record.data());
    uint8_t bytes[8];
    std::memcpy(bytes, &value, sizeof bytes);
    source.WriteFieldValue(0, record.data(), bytes);
    ASSERT_EQ(engine_->RecordInsert(cursor, kqbLockNone, record), kqbResSuccess);
  }
  ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  // Float to money converts in general, but 1e300 is beyond money's range:
  // the value is not dropped, the restructure fails and the table stays.
  TqbServerDataDict changed(4096);
  changed.DefineField("Amount", "", qbfldMoney8, 0, 0, false);
  const std::vector<std::string> map = {"Amount"};
  TqbRebuildID id = kqbNoRebuild;
  ASSERT_EQ(engine_->RestructureTable(db_, "Sums", changed, &map, id), kqbResSuccess);
  const TqbRebuildStatusRec status = Finished(id);
  EXPECT_EQ(status.result, kqbResValueOutOfBounds);
  EXPECT_EQ(status.records_read, 2);
  EXPECT_EQ(status.records_written, 1);
  EXPECT_EQ(Files(), std::vector<std::string>{"Sums.QBD"});
  EXPECT_EQ(DictionaryOf("Sums")->TypeOfField(0), qbfldFloat8);
  const uint32_t reader = Open("Sums");
  int32_t count = 0;
  ASSERT_EQ(engine_->GetTableRecCount(reader, count), kqbResSuccess);
  EXPECT_EQ(count, 3);
}

TEST_F(Rebuild, ASourceStillOpenAtTheEndKeepsItsPlace) {
  BuildPeople();
  FillPeople(12);
  TqbRebuildID id = kqbNoRebuild;
  uint32_t second = 0;
  {
    TqbLockGuard lock(*engine_);
    ASSERT_EQ(engine_->PackTable(db_, "people", id), kqbResSuccess);
    // The rebuild's own session may open the table once more.
    second = Open("people", kById);
    ASSERT_NE(second, 0u);
  }
  const TqbRebuildStatusRec status = Finished(id);
  EXPECT_EQ(status.result, kqbResTableOpen);
  EXPECT_EQ(status.records_written, 12);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(Ids(second).size(), 12u);
}

// A pack whose worker meets another client's transaction on the folder
// fails (10256) and deletes its temporary table, which that transaction
// had taken in without changing it; the source is as it was.
TEST_F(Rebuild, APackThatMeetsAnotherClientsTransactionLeavesNoTemporaryTable) {
  BuildPeople();
  FillPeople(12);
  uint32_t other_db = 0;
  ASSERT_NO_FATAL_FAILURE(AttachWithDatabase(2, "other", other_db));
  TqbRebuildID id = kqbNoRebuild;
  uint32_t other = 0;
  {
    TqbLockGuard lock(*engine_);  // the worker waits for its first step
    ASSERT_EQ(engine_->PackTable(db_, "people", id), kqbResSuccess);
    ASSERT_EQ(engine_->StartTransaction(other_db, false, other), kqbResSuccess);
  }
  const TqbRebuildStatusRec status = Finished(id);
  EXPECT_EQ(status.result, kqbResTransactionActive);
  EXPECT_TRUE(TempFiles().empty()) << TempFiles().front();
  ASSERT_EQ(engine_->TransactionCommit(other), kqbResSuccess);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(IdsBy("people", 0).size(), 12u);
}

// ---- Reindex -------------------------------------------------------------------------------

TEST_F(Rebuild, ReindexRefillsAnEmptiedIndex) {
  BuildPeople();
  FillPeople(35);
  struct Case {
    const char* index_name;
    int32_t index_number;
    int32_t emptied;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"", kById, kById},
      {"byname", 0, kByName},
  };
  for (const Case& c : cases) {
    const std::vector<int32_t> before = IdsBy("people", c.emptied);
    ASSERT_EQ(before.size(), 35u);
    EmptyIndex("people", c.emptied);
    ASSERT_TRUE(IdsBy("people", c.emptied).empty()) << c.emptied;
    TqbRebuildID id = kqbNoRebuild;
    ASSERT_EQ(engine_->ReindexTable(db_, "people", c.index_name, c.index_number, id),
              kqbResSuccess);
    const TqbRebuildStatusRec status = Finished(id);
    EXPECT_EQ(status.result, kqbResSuccess) << c.emptied;
    EXPECT_EQ(status.total_records, 35);
    EXPECT_EQ(status.records_read, 35);
    EXPECT_EQ(status.records_written, 35);
    EXPECT_EQ(IdsBy("people", c.emptied), before) << c.emptied;
  }
  EXPECT_EQ(Files(), std::vector<std::string>{"people.QBD"});
}

// A finished reindex leaves every file as the format has it, read by a
// reader of its own: the rebuild entry (255) clear, the new tree's nodes
// numbered for the index they serve, each entry's counts those of its tree,
// and the old tree's blocks on the free chain only. The indexes live in the
// data file or in an index file of their own.
TEST_F(Rebuild, AFinishedReindexLeavesTheFilesAsTheFormatHasThem) {
  constexpr int32_t kIndexCount = 4;  // index 0 and the people's three
  for (const bool index_file : {false, true}) {
    SCOPED_TRACE(index_file ? "index file" : "data file");
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::filesystem::remove(entry.path());
    }
    BuildPeople("people", index_file);
    FillPeople(2000);
    for (const int32_t index : {kByName, kById, 0, kByName}) {
      SCOPED_TRACE(index);
      const std::vector<int32_t> before = IdsBy("people", index);
      TqbRebuildID id = kqbNoRebuild;
      ASSERT_EQ(engine_->ReindexTable(db_, "people", "", index, id), kqbResSuccess);
      EXPECT_EQ(Finished(id).result, kqbResSuccess);
      EXPECT_EQ(IdsBy("people", index), before);
      for (const char* file : {"people.QBD", "people.QBX"}) {
        if (!std::filesystem::exists(dir_ / file)) continue;
        const std::vector<std::string> problems =
            qbtest::CheckIndexStructures(dir_ / file, kIndexCount);
        EXPECT_TRUE(problems.empty()) << qbtest::JoinProblems(problems);
      }
    }
  }
}

// A reindex builds its tree aside: one stopped part-way (its client
// detached) leaves the index with its old tree, whole; one that ends frees
// the old tree, so that reindexing again and again does not grow the file.
TEST_F(Rebuild, AReindexLeavesTheOldIndexUntilItsNewOneIsWhole) {
  BuildPeople();
  FillPeople(3000);
  const std::vector<int32_t> by_name = IdsBy("people", kByName);
  ASSERT_EQ(by_name.size(), 3000u);
  const auto size = [&] { return std::filesystem::file_size(dir_ / "people.QBD"); };
  std::vector<uintmax_t> sizes;
  for (int32_t round = 0; round < 3; ++round) {
    TqbRebuildID id = kqbNoRebuild;
    ASSERT_EQ(engine_->ReindexTable(db_, "people", "byname", 0, id), kqbResSuccess);
    EXPECT_EQ(Finished(id).result, kqbResSuccess);
    EXPECT_EQ(IdsBy("people", kByName), by_name);
    sizes.push_back(size());
  }
  EXPECT_EQ(sizes[1], sizes[2]) << "the old trees' nodes are not used again";

  // Reindexes until one is caught part-way (a loaded machine may let one
  // run to its end between two looks), its client then detached.
  bool detached = false;
  for (int32_t attempt = 0; attempt < 20 && !detached; ++attempt) {
    TqbRebuildID id = kqbNoRebuild;
    ASSERT_EQ(engine_->ReindexTable(db_, "people", "byname", 0, id), kqbResSuccess);
    TqbRebuildStatusRec rec;
    bool found = false;
    do {
      std::this_thread::yield();
      TqbLockGuard lock(*engine_);
      ASSERT_EQ(engine_->GetRebuildStatus(id, found, rec), kqbResSuccess);
      ASSERT_TRUE(found);
      if (rec.records_read >= 20 && !rec.finished) {
        ASSERT_EQ(engine_->DetachServer(kClient), kqbResSuccess);
        detached = true;
      }
    } while (!detached && !rec.finished);
    engine_->JoinRebuildWorkers(true);
  }
  ASSERT_TRUE(detached) << "no reindex was caught part-way";
  engine_->JoinRebuildWorkers(true);
  uint32_t db = 0;
  ASSERT_NO_FATAL_FAILURE(AttachWithDatabase(2, "other", db));
  const uint32_t cursor = Open("people", kByName, kqbOpenReadWrite, kqbShareShared, db);
  ASSERT_NE(cursor, 0u);
  EXPECT_EQ(Ids(cursor), by_name);
}

// A table whose index 1 is a user-key index: the routines of the test
// library give negative numbers no key.
class UserKeyRebuild : public Rebuild {
 protected:
  void SetUp() override {
    settings_.data_folder = QB_TEST_USER_KEYS_DIR;
    Rebuild::SetUp();
    TqbServerDataDict d(4096);
    d.DefineField("Number", "", qbfldInt32, 0, 0, false);
    d.DefineUserKeyIndex("NonNegative", "", 0, 4, true, true, false);
    ASSERT_EQ(engine_->BuildTable(db_, false, d, "user"), kqbResSuccess);
    ASSERT_TRUE(engine_->Configuration().AddKeyProc(dir_.string(), "user", 1, "qbtestkeys.so",
                                                    "QbTestNonNegativeBuildKey",
                                                    "QbTestCompare"));
    const uint32_t cursor = Open("user");
    for (const int32_t n : {5, -1, 3, 7, -2}) {
      std::vector<uint8_t> record(static_cast<size_t>(d.RecordByteCount()));
      d.BlankRecord(record.data());
      uint8_t v[4];
      platform::StoreU32LE(v, static_cast<uint32_t>(n));
      d.WriteFieldValue(0, record.data(), v);
      ASSERT_EQ(engine_->RecordInsert(cursor, kqbLockNone, record), kqbResSuccess);
    }
    ASSERT_EQ(engine_->CursorClose(cursor), kqbResSuccess);
  }
};

TEST_F(UserKeyRebuild, PackAndReindexUseTheTablesRoutines) {
  const std::vector<int32_t> keyed = {7, 5, 3};  // descending; negatives have no key
  ASSERT_EQ(IdsBy("user", 1), keyed);
  TqbRebuildID id = kqbNoRebuild;
  ASSERT_EQ(engine_->PackTable(db_, "user", id), kqbResSuccess);
  EXPECT_EQ(Finished(id).result, kqbResSuccess);
  EXPECT_EQ(IdsBy("user", 1), keyed);
  EXPECT_EQ(IdsBy("user", 0), (std::vector<int32_t>{5, -1, 3, 7, -2}));
  // The entries made for the temporary table are gone again.
  EXPECT_EQ(engine_->Configuration().KeyProcList().Count(), 1);

  EmptyIndex("user", 1);
  ASSERT_EQ(engine_->ReindexTable(db_, "user", "NonNegative", 0, id), kqbResSuccess);
  const TqbRebuildStatusRec status = Finished(id);
  EXPECT_EQ(status.result, kqbResSuccess);
  EXPECT_EQ(status.records_read, 5);
  EXPECT_EQ(status.records_written, 3);
  EXPECT_EQ(IdsBy("user", 1), keyed);
}

TEST_F(UserKeyRebuild, RestructureRefusesUserIndexesThatDoNotFit) {
  struct Case {
    const char* what;
    int32_t key_length;
    int32_t extra_user_indexes;
  };
  const Case cases[] = {{"another key length", 8, 0}, {"a user index beyond the source's", 4, 1}};
  for (const Case& c : cases) {
    TqbServerDataDict changed(4096);
    changed.DefineField("Number", "", qbfldInt32, 0, 0, false);
    changed.DefineUserKeyIndex("NonNegative", "", 0, c.key_length, true, true, false);
    for (int32_t i = 0; i < c.extra_user_indexes; ++i) {
      changed.DefineUserKeyIndex("More" + std::to_string(i), "", 0, 4, true, true, false);
    }
    const std::vector<std::string> map = {"Number"};
    TqbRebuildID id = kqbNoRebuild;
    EXPECT_EQ(engine_->RestructureTable(db_, "user", changed, &map, id), kqbResInvalidRestructure)
        << c.what;
    EXPECT_TRUE(TempFiles().empty()) << c.what;
  }
  EXPECT_EQ(IdsBy("user", 1), (std::vector<int32_t>{7, 5, 3}));
}

// ---- Workers and threads ---------------------------------------------------------------

TEST_F(Rebuild, AWorkerWhoseClientDetachesStopsCleanly) {
  BuildPeople();
  FillPeople(3000);
  TqbRebuildID id = kqbNoRebuild;
  ASSERT_EQ(engine_->PackTable(db_, "people", id), kqbResSuccess);
  // Once the worker is under way, detach its client between two of its
  // steps: the status is read and the client detached under one hold of the
  // engine lock, which every step of the worker takes, so no step runs
  // between the two.
  TqbRebuildStatusRec rec;
  bool found = false;
  bool detached = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!detached && std::chrono::steady_clock::now() < deadline) {
    {
      TqbLockGuard lock(*engine_);
      ASSERT_EQ(engine_->GetRebuildStatus(id, found, rec), kqbResSuccess);
      ASSERT_TRUE(found);
      ASSERT_FALSE(rec.finished) << "the worker ended before the client detached";
      if (rec.records_read > 0) {
        ASSERT_EQ(engine_->DetachServer(kClient), kqbResSuccess);
        detached = true;
      }
    }
    std::this_thread::yield();
  }
  ASSERT_TRUE(detached) << "the worker read no record in 30 s";
  engine_->JoinRebuildWorkers(true);
  ASSERT_EQ(engine_->GetRebuildStatus(id, found, rec), kqbResSuccess);
  EXPECT_FALSE(found) << "the status went with its client";
  EXPECT_TRUE(TempFiles().empty());
  // The table is as it was, and the folder runs no transaction.
  uint32_t db = 0;
  ASSERT_NO_FATAL_FAILURE(AttachWithDatabase(2, "other", db));
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db, false, transaction), kqbResSuccess);
  ASSERT_EQ(engine_->TransactionCommit(transaction), kqbResSuccess);
  const uint32_t cursor = Open("people", kById, kqbOpenReadWrite, kqbShareExclusive, db);
  ASSERT_NE(cursor, 0u);
  EXPECT_EQ(Ids(cursor).size(), 3000u);
}

TEST_F(Rebuild, AClientThatDetachesBeforeTheWorkersFirstStepLeavesNoTemporaryTable) {
  BuildPeople();
  FillPeople(50);
  TqbRebuildID id = kqbNoRebuild;
  {
    // Holding the engine lock keeps the worker from its first step.
    TqbLockGuard lock(*engine_);
    ASSERT_EQ(engine_->PackTable(db_, "people", id), kqbResSuccess);
    ASSERT_FALSE(TempFiles().empty());
    ASSERT_EQ(engine_->DetachServer(kClient), kqbResSuccess);
  }
  engine_->JoinRebuildWorkers(true);
  EXPECT_TRUE(TempFiles().empty()) << ::testing::PrintToString(Files());
}

TEST_F(Rebuild, TheEngineStopsAndJoinsARunningWorker) {
  BuildPeople();
  FillPeople(2000);
  TqbRebuildID id = kqbNoRebuild;
  ASSERT_EQ(engine_->PackTable(db_, "people", id), kqbResSuccess);
  engine_.reset();  // joins the worker, which stops at its next step
  EXPECT_TRUE(TempFiles().empty()) << ::testing::PrintToString(Files());
  engine_ = std::make_unique<TqbServerEngine>();
  ASSERT_NO_FATAL_FAILURE(AttachWithDatabase(kClient, "tester", db_));
  EXPECT_EQ(IdsBy("people", kById).size(), 2000u);
}

TEST_F(Rebuild, AWorkerRunsBesideWorkOnAnotherTableWithAFullCache) {
  BuildPeople();
  FillPeople(1500);
  // A second folder with a table of wide records: two records a block, so
  // the inserts below pass the cache's page limit.
  const std::filesystem::path other = dir_ / "other";
  std::filesystem::create_directories(other);
  uint32_t db2 = 0;
  ASSERT_EQ(engine_->DatabaseOpenNoAlias(kClient, other.string(), kqbOpenReadWrite,
                                         kqbShareShared, db2),
            kqbResSuccess);
  TqbServerDataDict wide(4096);
  wide.DefineField("Id", "", qbfldInt32, 0, 0, false);
  wide.DefineField("Bytes", "", qbfldBytes, 1800, 0, false);
  const int32_t by_id[] = {0};
  wide.DefineCompositeIndex("ById", "", 0, by_id, false, true, false);
  ASSERT_EQ(engine_->BuildTable(db2, false, wide, "wide"), kqbResSuccess);

  TqbRebuildID id = kqbNoRebuild;
  ASSERT_EQ(engine_->PackTable(db_, "people", id), kqbResSuccess);
  const uint32_t cursor = Open("wide", 1, kqbOpenReadWrite, kqbShareShared, db2);
  std::vector<uint8_t> record(static_cast<size_t>(wide.RecordByteCount()));
  constexpr int32_t kWide = 1200;
  for (int32_t i = kWide; i >= 1; --i) {
    wide.BlankRecord(record.data());
    uint8_t v[4];
    platform::StoreU32LE(v, static_cast<uint32_t>(i));
    wide.WriteFieldValue(0, record.data(), v);
    std::vector<uint8_t> bytes(1800, static_cast<uint8_t>(i));
    wide.WriteFieldValue(1, record.data(), bytes.data());
    ASSERT_EQ(engine_->RecordInsert(cursor, kqbLockNone, record), kqbResSuccess);
  }
  ASSERT_EQ(engine_->CursorSetToBegin(cursor), kqbResSuccess);
  int32_t expected = 0;
  while (engine_->RecordGetNext(cursor, kqbLockNone, record) == kqbResSuccess) {
    ++expected;
    ASSERT_EQ(platform::LoadU32LE(record.data()), static_cast<uint32_t>(expected));
    ASSERT_EQ(record[4 + 1799], static_cast<uint8_t>(expected));
  }
  EXPECT_EQ(expected, kWide);
  {
    TqbLockGuard lock(*engine_);
    EXPECT_GE(engine_->BufferManager().PageCount(), engine_->BufferManager().MaximumPages());
  }
  const TqbRebuildStatusRec status = Finished(id);
  EXPECT_EQ(status.result, kqbResSuccess);
  EXPECT_EQ(status.records_written, 1500);
  EXPECT_EQ(IdsBy("people", kById).size(), 1500u);
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
