// The text and memo table built by the server engine for the client's tests.
#include "tests/client/text_memo_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

#include "foundation/data_dictionary.h"
#include "platform/byte_order.h"
#include "server/engine/server_engine.h"
#include "server/engine/server_tables.h"
#include "tests/server/engine/engine_of_its_own.h"

namespace qbtest {
namespace {

// Field indexes count from 0 in the order of the DefineField calls below, so field 1 of the record
// is index 0 here.
constexpr int32_t kName = 0;
constexpr int32_t kNotes = 1;

// Building and reading back both take their layout from here, so the fields are decoded at the
// places where they were written. A change in the order of the fields must be followed in kName
// and kNotes.
std::unique_ptr<TqbDataDictionary> TextMemoDictionary(const std::string& table) {
  auto dictionary = std::make_unique<TqbDataDictionary>(4096);
  dictionary->NameTable(table);
  dictionary->DefineField("Name", "", qbfldZStr, kTextMemoNameLength, 0, false);
  dictionary->DefineField("Notes", "", qbfldBlobMemo, 0, 0, false);
  return dictionary;
}

}  // namespace

void BuildTextMemoTable(const std::filesystem::path& folder,
                        const std::vector<TextMemoRecord>& records, const std::string& table) {
  EngineOfItsOwn server(folder);
  const std::unique_ptr<TqbDataDictionary> made = TextMemoDictionary(table);
  const TqbDataDictionary& dictionary = *made;
  // A failed ASSERT returns from this function only; the calling test runs on unless it checks for
  // a fatal failure itself.
  ASSERT_EQ(server.engine.BuildTable(server.database, false, dictionary, table), kqbResSuccess);
  const uint32_t cursor = server.Open(table);
  for (const TextMemoRecord& card : records) {
    std::vector<uint8_t> record(static_cast<size_t>(dictionary.RecordByteCount()));
    // A field that is not written below keeps its blank state, which is how nullopt becomes a null
    // value.
    dictionary.BlankRecord(record.data());
    if (card.name) {
      // One byte longer than the field's text and filled with zeros, so a terminator is left in
      // any case: of a name of 25 characters the first 20 are copied and value[20] stays 0.
      std::vector<uint8_t> value(kTextMemoNameLength + 1, 0);
      std::memcpy(value.data(), card.name->data(),
                  std::min<size_t>(card.name->size(), kTextMemoNameLength));
      dictionary.WriteFieldValue(kName, record.data(), value.data());
    }
    if (card.notes) {
      uint32_t number = 0;
      // The BLOB comes before the record because the record holds only its number, as four
      // little-endian bytes.
      ASSERT_EQ(server.engine.CreateBLOB(cursor, number), kqbResSuccess);
      const std::vector<uint8_t> bytes(card.notes->begin(), card.notes->end());
      // An empty memo still has its BLOB and its number, so it stays distinct from a null one;
      // only the write is left out.
      if (!bytes.empty()) {
        ASSERT_EQ(server.engine.WriteBLOB(cursor, number, 0, bytes), kqbResSuccess);
      }
      uint8_t value[4];
      platform::StoreU32LE(value, number);
      dictionary.WriteFieldValue(kNotes, record.data(), value);
    }
    ASSERT_EQ(server.engine.RecordInsert(cursor, kqbLockNone, record), kqbResSuccess);
  }
  EXPECT_EQ(server.engine.CursorClose(cursor), kqbResSuccess);
}

std::vector<TextMemoRecord> ReadTextMemoTable(const std::filesystem::path& folder,
                                              const std::string& table) {
  EngineOfItsOwn server(folder);
  const std::unique_ptr<TqbDataDictionary> made = TextMemoDictionary(table);
  const TqbDataDictionary& dictionary = *made;
  const uint32_t cursor = server.Open(table);
  std::vector<TextMemoRecord> cards;
  std::vector<uint8_t> record(static_cast<size_t>(dictionary.RecordByteCount()));
  TqbResult result;
  // Each call moves the cursor on and fills the same buffer. Any result but success ends the loop,
  // so the reason is checked behind it.
  while ((result = server.engine.RecordGetNext(cursor, kqbLockNone, record)) == kqbResSuccess) {
    TextMemoRecord card;
    bool is_null = false;
    std::vector<uint8_t> name(kTextMemoNameLength + 1, 0);
    dictionary.ReadFieldValue(kName, record.data(), name.data(), is_null);
    if (!is_null) card.name = std::string(reinterpret_cast<const char*>(name.data()));
    uint8_t number_bytes[4] = {};
    dictionary.ReadFieldValue(kNotes, record.data(), number_bytes, is_null);
    if (!is_null) {
      const uint32_t number = platform::LoadU32LE(number_bytes);
      int32_t length = 0;
      // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
      EXPECT_EQ(server.engine.GetBLOBLength(cursor, number, length), kqbResSuccess);
      // A negative length would turn into a huge size, so it is raised to 0 and gives an empty
      // memo.
      std::vector<uint8_t> bytes(static_cast<size_t>(std::max(length, 0)));
      int32_t read = 0;
      if (!bytes.empty()) {
        EXPECT_EQ(server.engine.ReadBLOB(cursor, number, 0, bytes, read), kqbResSuccess);
      }
      card.notes = std::string(bytes.begin(), bytes.end());
    }
    cards.push_back(card);
  }
  // Tells a complete walk from one that an error broke off, which would return only part of the
  // records.
  EXPECT_EQ(result, kqbResEndOfTable);
  EXPECT_EQ(server.engine.CursorClose(cursor), kqbResSuccess);
  return cards;
}

}  // namespace qbtest
