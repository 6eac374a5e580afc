// A small table behind the harness, for the cursor and record request
// tests: one attached client with a read-write database on the scratch
// folder, the table "cards" (Id Int32, Title ZStr 15, Note LenStr 10, Memo
// BLOB memo; index 1 "ById" unique, index 2 "ByTitle" with duplicates and
// without case) holding the cards 10 "Cedar", 20 "alder", 30 "Birch", and
// the client's cursor on ById before the first card. Cards are built and
// checked through the dictionary; the engine is reached directly only to
// arrange a case or to look at the table afterwards.
#ifndef QB_TESTS_COMMS_CARD_TABLE_SUPPORT_H_
#define QB_TESTS_COMMS_CARD_TABLE_SUPPORT_H_

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/byte_order.h"
#include "server/engine/server_engine.h"
#include "server/storage/table_file.h"
#include "tests/comms/comms_test_support.h"

namespace qbtest {

inline constexpr int32_t kCardId = 0;
inline constexpr int32_t kCardTitle = 1;
inline constexpr int32_t kCardNote = 2;
inline constexpr int32_t kCardMemo = 3;
inline constexpr int32_t kById = 1;
inline constexpr int32_t kByTitle = 2;

inline std::unique_ptr<TqbServerDataDict> CardDictionary() {
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->NameTable("cards");
  d->DefineField("Id", "", qbfldInt32, 0, 0, true);
  d->DefineField("Title", "", qbfldZStr, 15, 0, false);
  d->DefineField("Note", "", qbfldLenStr, 10, 0, false);
  d->DefineField("Memo", "", qbfldBlobMemo, 0, 0, false);
  const int32_t by_id[] = {kCardId};
  const int32_t by_title[] = {kCardTitle};
  d->DefineCompositeIndex("ById", "", 0, by_id, false, true, false);
  d->DefineCompositeIndex("ByTitle", "", 0, by_title, true, true, true);
  return d;
}

class CardTableTest : public testing::Test {
 protected:
  explicit CardTableTest(HarnessOptions options = {}) : h_(std::move(options)) {}

  void SetUp() override {
    client_ = h_.Attach();
    db_ = OpenDatabase(client_);
    ASSERT_EQ(h_.engine().BuildTable(db_, false, *dict_, "cards"), kqbResSuccess);
    cursor_ = OpenCursor(kById);
    for (const auto& [id, title] : {std::pair{10, "Cedar"}, {20, "alder"}, {30, "Birch"}}) {
      Bytes card = Card(id, title);
      ASSERT_EQ(h_.engine().RecordInsert(cursor_, 0, card), kqbResSuccess);
    }
    ASSERT_EQ(h_.engine().CursorSetToBegin(cursor_), kqbResSuccess);
  }

  // A read-write shared database of |client| on the scratch folder.
  uint32_t OpenDatabase(uint32_t client) {
    uint32_t db = 0;
    EXPECT_EQ(
        h_.engine().DatabaseOpenNoAlias(static_cast<int32_t>(client), h_.folder().path().string(),
                                        kqbOpenReadWrite, kqbShareShared, db),
        kqbResSuccess);
    return db;
  }
  // A new cursor on "cards" in |index| (of the client's database unless
  // another is given).
  uint32_t OpenCursor(int32_t index, int32_t open_mode = kqbOpenReadWrite, uint32_t db = 0) {
    uint32_t cursor = 0;
    EXPECT_EQ(h_.engine().OpenTable(db != 0 ? db : db_, "cards", "", index, open_mode,
                                    kqbShareShared, nullptr, cursor),
              kqbResSuccess);
    return cursor;
  }

  // ---- Cards ----------------------------------------------------------------------------

  int32_t RecLen() const { return dict_->RecordByteCount(); }
  // Bookmarks of a cursor on ById: the 20-byte head and the key.
  int32_t BmSize() const { return 20 + dict_->KeyLengthOfIndex(kById); }
  // A card record: Id, Title and Note set, the memo null.
  Bytes Card(int32_t id, std::string_view title, std::string_view note = "") const {
    Bytes record(static_cast<size_t>(RecLen()));
    dict_->BlankRecord(record.data());
    uint8_t value[4];
    platform::StoreI32LE(value, id);
    dict_->WriteFieldValue(kCardId, record.data(), value);
    Bytes text(static_cast<size_t>(dict_->LengthOfField(kCardTitle)), 0);
    std::memcpy(text.data(), title.data(), title.size());
    dict_->WriteFieldValue(kCardTitle, record.data(), text.data());
    if (!note.empty()) {
      Bytes len_str(static_cast<size_t>(dict_->LengthOfField(kCardNote)), 0);
      len_str[0] = static_cast<uint8_t>(note.size());
      std::memcpy(len_str.data() + 1, note.data(), note.size());
      dict_->WriteFieldValue(kCardNote, record.data(), len_str.data());
    }
    return record;
  }
  static int32_t IdOf(std::span<const uint8_t> record) {
    return record.size() < 4 ? -1 : platform::LoadI32LE(record.data());
  }
  // The key of |record| in |index|.
  Bytes KeyOf(std::span<const uint8_t> record, int32_t index = kById) const {
    Bytes key(static_cast<size_t>(dict_->KeyLengthOfIndex(index)));
    dict_->MakeCompositeKey(index, record.data(), key.data());
    return key;
  }

  // ---- The engine's view ----------------------------------------------------------------

  // The Ids of the table in ById order (read through a cursor of its own).
  std::vector<int32_t> TableIds() {
    const uint32_t reader = OpenCursor(kById);
    std::vector<int32_t> ids;
    Bytes record(static_cast<size_t>(RecLen()));
    while (h_.engine().RecordGetNext(reader, 0, record) == kqbResSuccess) {
      ids.push_back(IdOf(record));
    }
    EXPECT_EQ(h_.engine().CursorClose(reader), kqbResSuccess);
    return ids;
  }
  // |cursor|'s current record (empty when it is on none).
  Bytes Current(uint32_t cursor) {
    Bytes record(static_cast<size_t>(RecLen()));
    if (h_.engine().RecordGet(cursor, 0, record) != kqbResSuccess) return {};
    return record;
  }
  // |cursor|'s bookmark as the engine makes it.
  Bytes Bookmark(uint32_t cursor) {
    Bytes bookmark(static_cast<size_t>(BmSize()));
    EXPECT_EQ(h_.engine().CursorGetBookmark(cursor, bookmark), kqbResSuccess);
    return bookmark;
  }
  // Moves |cursor| onto the card |id| (ById cursors).
  void MoveTo(uint32_t cursor, int32_t id) {
    const Bytes card = Card(id, "");
    Bytes record(static_cast<size_t>(RecLen()));
    ASSERT_EQ(h_.engine().RecordGetForKey(cursor, false, 1, 0, card, record), kqbResSuccess);
  }

  // ---- Requests -------------------------------------------------------------------------

  Reply Ask(uint32_t code, std::span<const uint8_t> data) {
    return h_.Request(client_, code, data);
  }

  std::unique_ptr<TqbServerDataDict> dict_ = CardDictionary();
  ServerHarness h_;
  uint32_t client_ = 0;
  uint32_t db_ = 0;
  uint32_t cursor_ = 0;
};

// A bookmark's fields (the layout the engine keeps for its bookmarks).
struct BookmarkFields {
  int32_t index;
  uint8_t position;
  uint8_t has_key;
  uint32_t reference;
  int32_t key_length;
  Bytes key;
};

inline BookmarkFields DecodeBookmark(std::span<const uint8_t> b) {
  EXPECT_GE(b.size(), 20u);
  if (b.size() < 20) return {};
  const auto key_length = platform::LoadI32LE(b.data() + 16);
  return BookmarkFields{
      platform::LoadI32LE(b.data() + 4),  b[8],       b[9],
      platform::LoadU32LE(b.data() + 12), key_length, Bytes(b.begin() + 20, b.end())};
}

// The lines of a trace without the hexadecimal rows of its blocks.
inline std::vector<std::string> TraceWithoutDumps(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    const bool dump = line.size() >= 3 && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                      std::isxdigit(static_cast<unsigned char>(line[1])) && line[2] == ' ';
    if (!dump) kept.push_back(line);
  }
  return kept;
}

}  // namespace qbtest

#endif  // QB_TESTS_COMMS_CARD_TABLE_SUPPORT_H_
