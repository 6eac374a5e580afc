// The full card table built by the server engine, and the byte-for-byte
// reader of a stored table.
#include "tests/utility/full_card_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>

#include "foundation/data_dictionary.h"
#include "platform/byte_order.h"
#include "platform/memory_stream.h"
#include "server/engine/server_engine.h"
#include "server/engine/server_tables.h"
#include "tests/server/engine/engine_of_its_own.h"

namespace qbtest {
namespace {

// The counter is an int so that a range ending at 255 finishes; an 8-bit counter would wrap to 0
// and loop forever. Both ends are included, so Range(0, 255) gives 256 bytes.
CardBytes Range(int first, int last) {
  CardBytes bytes;
  for (int b = first; b <= last; ++b) bytes.push_back(static_cast<uint8_t>(b));
  return bytes;
}

// A text value of the Text field: |text|, its terminator, then |behind|,
// then zeros to the field's length.
CardBytes TextValue(const CardBytes& text, const CardBytes& behind = {}) {
  // The buffer is 51 + 1 = 52 bytes, and |text|, its terminator and |behind| must fit in it
  // together. A text of all 51 characters works only with an empty |behind|, since the second copy
  // then starts at the end of the buffer.
  CardBytes value(kFullCardTextCharacters + 1, 0);
  std::copy(text.begin(), text.end(), value.begin());
  std::copy(behind.begin(), behind.end(), value.begin() + static_cast<ptrdiff_t>(text.size()) + 1);
  return value;
}

CardBytes U32(uint32_t v) {
  CardBytes bytes(4);
  platform::StoreU32LE(bytes.data(), v);
  return bytes;
}

CardBytes F64(double v) {
  CardBytes bytes(8);
  platform::StoreU64LE(bytes.data(), std::bit_cast<uint64_t>(v));
  return bytes;
}

// UTF-16 units, a 0 unit, zeros to |length| bytes.
CardBytes Wide(std::u16string_view units, size_t length) {
  // |length| must be at least twice the number of units. Four units in 22 bytes leave 14 zero
  // bytes, while one unit in 2 bytes leaves no room for a terminator, which suits a
  // single-character field.
  CardBytes bytes(length, 0);
  for (size_t i = 0; i < units.size(); ++i) platform::StoreU16LE(&bytes[2 * i], units[i]);
  return bytes;
}

CardBytes Chars(std::string_view text) {
  return CardBytes(text.begin(), text.end());
}

}  // namespace

// The inclusive test relies on the BLOB types being numbered consecutively. Both the builder and
// the reader use it to decide whether a field holds a BLOB number or the value itself.
bool IsBlobType(uint8_t type) {
  return type >= qbfldBlobBinary && type <= qbfldBlobTyped;
}

std::unique_ptr<TqbServerDataDict> FullCardDictionary(const std::string& table,
                                                      const CardRules& rules) {
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->NameTable(table);
  // The order of these calls fixes the field numbers, so it must match the kFullCard constants in
  // the header. The length given here is in characters; the terminator comes on top of it.
  d->DefineField("Text", "", qbfldZStr, kFullCardTextCharacters, 0, false);
  d->DefineField("Memo", "", qbfldBlobMemo, 0, 0, rules.memo_required);
  d->DefineField("Count", "", qbfldInt32, 0, 0, false);
  d->DefineField("Day", "", qbfldDate4, 0, 0, false);
  d->DefineField("Amount", "", qbfldFloat8, 0, 0, false);
  d->DefineField("Code", "", qbfldBytes, 6, 0, false);
  d->DefineField("Picture", "", qbfldBlobBinary, 0, 0, false);
  d->DefineField("Styled", "", qbfldBlobFmtMemo, 0, 0, false);
  d->DefineField("Initial", "", qbfldWideChar, 0, 0, false);
  d->DefineField("WideName", "", qbfldWideZStr, 10, 0, false);
  if (rules.text_index != CardRules::TextIndex::kNone) {
    const int32_t text[] = {kFullCardText};
    d->DefineCompositeIndex("ByText", "", 0, text, false, true,
                            rules.text_index == CardRules::TextIndex::kUniqueIgnoringCase);
  }
  return d;
}

// A memo of nullopt leaves the field null, while an empty string view gives an empty BLOB.
CardRecord TextMemoCard(std::string_view text, std::optional<std::string_view> memo) {
  CardRecord card;
  card.fields[kFullCardText] = TextValue(Chars(text));
  if (memo) card.fields[kFullCardMemo] = Chars(*memo);
  return card;
}

std::vector<CardRecord> FullCardContent() {
  // Record 5 gets no text below, so it is the one with a null Text.
  std::vector<CardRecord> records(7);
  // Texts 1..51, 52..102, ... 205..255: every non-zero byte once.
  for (int i = 0; i < 5; ++i) {
    records[static_cast<size_t>(i)].fields[kFullCardText] =
        TextValue(Range(1 + i * kFullCardTextCharacters, (i + 1) * kFullCardTextCharacters));
  }
  // Non-zero bytes behind the terminator show whether a conversion stops at the end of the text.
  records[6].fields[kFullCardText] = TextValue(Chars("Caf\x82"), Chars("\xAA\x90\x01\xFF behind"));

  CardBytes long_memo(5000);
  // As 7 and 256 have no common factor, any 256 bytes in a row hold every value once: 3, 10, 17
  // and so on.
  for (size_t i = 0; i < long_memo.size(); ++i) long_memo[i] = static_cast<uint8_t>(i * 7 + 3);
  CardBytes descending = Range(0, 255);
  std::reverse(descending.begin(), descending.end());
  records[0].fields[kFullCardMemo] = long_memo;
  records[1].fields[kFullCardMemo] = descending;
  // records[2]: a null memo.
  records[3].fields[kFullCardMemo] = CardBytes{};  // an empty memo
  // The explicit length of 9 keeps the bytes from the embedded zero on; without it the view would
  // end after the first 5.
  records[4].fields[kFullCardMemo] = Chars(std::string_view("Na\x8Bve\0\x82\x0D\x0A", 9));
  records[5].fields[kFullCardMemo] = Chars("\x80\x81\x9A");
  records[6].fields[kFullCardMemo] = Chars("\xE1 la carte");

  for (size_t i = 0; i < records.size(); ++i) {
    const uint32_t n = static_cast<uint32_t>(i);
    CardRecord& r = records[i];
    if (i == 1) continue;  // every other field null
    // Stored low byte first, record 0 holds 83 82 81 80. Adding up to 6 changes only the first
    // byte, so all four stay above 127 in each record.
    r.fields[kFullCardCount] = U32(0x80818283u + n);
    r.fields[kFullCardDay] = U32(730120 + n);
    r.fields[kFullCardAmount] = F64(-1234.5 - static_cast<double>(n));
    r.fields[kFullCardCode] = CardBytes{0x82, 0x00, 0x8B, 0xFF, static_cast<uint8_t>(n), 0x80};
    r.fields[kFullCardInitial] = Wide(u"\u0082", 2);
    r.fields[kFullCardWideName] = Wide(u"\u00E9\u0082\u2500\u008B", 22);
    if (i == 5) continue;  // no BLOBs but the memo
    CardBytes picture = Range(0, 255);
    // The record number as the 257th byte makes each picture different, so mixed-up BLOBs would
    // show in a comparison.
    picture.push_back(static_cast<uint8_t>(n));
    r.fields[kFullCardPicture] = picture;
    r.fields[kFullCardStyled] = Chars("{\\rtf1 \x82\x8B\x94\x81}");
  }
  return records;
}

void BuildFullCardTable(const std::filesystem::path& folder, const std::string& table,
                        const std::vector<CardRecord>& records, const CardRules& rules) {
  EngineOfItsOwn server(folder, "cards");
  const std::unique_ptr<TqbServerDataDict> d = FullCardDictionary(table, rules);
  // A failed ASSERT returns from this function only; the caller carries on unless it checks for a
  // fatal failure itself.
  ASSERT_EQ(server.engine.BuildTable(server.database, false, *d, table), kqbResSuccess);
  const uint32_t cursor = server.Open(table);
  for (const CardRecord& card : records) {
    CardBytes record(static_cast<size_t>(d->RecordByteCount()));
    // Fields skipped below keep the null state set here.
    d->BlankRecord(record.data());
    for (int32_t f = 0; f < kFullCardFieldCount; ++f) {
      const std::optional<CardBytes>& value = card.fields[static_cast<size_t>(f)];
      if (!value) continue;
      if (IsBlobType(d->TypeOfField(f))) {
        uint32_t number = 0;
        // The BLOB has to exist before the record is inserted, because the record stores its
        // number. An empty value is created but never written, which keeps it distinct from a
        // null.
        ASSERT_EQ(server.engine.CreateBLOB(cursor, number), kqbResSuccess);
        if (!value->empty()) {
          ASSERT_EQ(server.engine.WriteBLOB(cursor, number, 0, *value), kqbResSuccess);
        }
        const CardBytes bytes = U32(number);
        d->WriteFieldValue(f, record.data(), bytes.data());
      } else {
        // WriteFieldValue gets a pointer without a size, so a value of the wrong length must be
        // stopped here.
        ASSERT_EQ(value->size(), static_cast<size_t>(d->LengthOfField(f))) << f;
        d->WriteFieldValue(f, record.data(), value->data());
      }
    }
    ASSERT_EQ(server.engine.RecordInsert(cursor, kqbLockNone, record), kqbResSuccess);
  }
  EXPECT_EQ(server.engine.CursorClose(cursor), kqbResSuccess);
}

bool StoredTable::IsNull(size_t record, int32_t field) const {
  return dictionary->FieldValueIsNull(field, records.at(record).data());
}

// The result 0 stands for null, so the field's bytes are read only after the null check. A record
// number out of range throws.
uint32_t StoredTable::BlobNumber(size_t record, int32_t field) const {
  if (IsNull(record, field)) return 0;
  return platform::LoadU32LE(records.at(record).data() + dictionary->OffsetOfField(field));
}

// The checks are EXPECTs because ASSERT cannot be used in a function that returns a value. After a
// failure the reader goes on and may return a partial table.
StoredTable ReadStoredTable(const std::filesystem::path& folder, const std::string& table) {
  StoredTable stored;
  EngineOfItsOwn server(folder, "cards");
  platform::MemoryStream stream;
  EXPECT_EQ(server.engine.GetTableDictionary(server.database, table, stream), kqbResSuccess);
  // The dictionary was just written to this stream, so reading it back needs the position at the
  // start.
  stream.SetPosition(0);
  stored.dictionary = std::make_unique<TqbServerDataDict>(4096);
  stored.dictionary->ReadDictStream(stream);
  const TqbServerDataDict& d = *stored.dictionary;

  const uint32_t cursor = server.Open(table);
  CardBytes record(static_cast<size_t>(d.RecordByteCount()));
  TqbResult result;
  // Any result but success ends the loop; the check after it tells the normal end of the table
  // from an error.
  while ((result = server.engine.RecordGetNext(cursor, kqbLockNone, record)) == kqbResSuccess) {
    stored.records.push_back(record);
    for (int32_t f = 0; f < d.FieldCount(); ++f) {
      if (!IsBlobType(d.TypeOfField(f)) || d.FieldValueIsNull(f, record.data())) continue;
      const uint32_t number = platform::LoadU32LE(record.data() + d.OffsetOfField(f));
      int32_t length = 0;
      EXPECT_EQ(server.engine.GetBLOBLength(cursor, number, length), kqbResSuccess) << number;
      CardBytes bytes(static_cast<size_t>(std::max(length, 0)));
      int32_t read = 0;
      if (!bytes.empty()) {
        EXPECT_EQ(server.engine.ReadBLOB(cursor, number, 0, bytes, read), kqbResSuccess);
        EXPECT_EQ(read, length) << number;
      }
      // emplace refuses a number already present, so two fields naming the same BLOB fail the
      // test, and the bytes read first are kept.
      EXPECT_TRUE(stored.blobs.emplace(number, bytes).second) << "BLOB " << number << " twice";
    }
  }
  EXPECT_EQ(result, kqbResEndOfTable);
  EXPECT_EQ(server.engine.CursorClose(cursor), kqbResSuccess);
  return stored;
}

OemMapping ReferenceOemMapping(int page) {
  std::ifstream in(std::filesystem::path(QB_TEST_DATA_DIR) / "oem-to-ansi.tsv");
  EXPECT_TRUE(in.good());
  OemMapping mapping{};
  std::array<bool, 256> seen{};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    int row_page = 0;
    std::string oem, unicode, ansi;
    // The columns are split at white space; the Unicode one is read only to reach the ANSI one
    // behind it.
    fields >> row_page >> oem >> unicode >> ansi;
    if (row_page != page) continue;
    // The value is hexadecimal, so "82" gives index 130. An index above 255 makes at() throw.
    const auto byte = std::stoul(oem, nullptr, 16);
    mapping.at(byte) = static_cast<uint8_t>(std::stoul(ansi, nullptr, 16));
    seen.at(byte) = true;
  }
  // A byte without a row would silently map to 0, so each gap is reported.
  for (size_t b = 0; b < seen.size(); ++b) EXPECT_TRUE(seen[b]) << page << " lacks " << b;
  return mapping;
}

StoredTable ConvertedOnce(const StoredTable& before, const OemMapping& mapping) {
  const TqbServerDataDict& d = *before.dictionary;
  StoredTable after;
  // All BLOBs are copied first, and only plain memos are replaced below, so binary and formatted
  // ones stay as they were.
  after.blobs = before.blobs;
  for (size_t i = 0; i < before.records.size(); ++i) {
    CardBytes record = before.records[i];
    for (int32_t f = 0; f < d.FieldCount(); ++f) {
      // A null memo has BLOB number 0, which the lookup below would not find.
      if (d.FieldValueIsNull(f, record.data())) continue;
      uint8_t* value = record.data() + d.OffsetOfField(f);
      if (d.TypeOfField(f) == qbfldZStr) {
        // Each byte is tested for zero before it is mapped. In "Caf\x82" four bytes are mapped and
        // those behind the terminator stay. The length bound covers a text without a terminator.
        for (uint8_t* p = value; p < value + d.LengthOfField(f) && *p != 0; ++p) *p = mapping[*p];
      } else if (d.TypeOfField(f) == qbfldBlobMemo) {
        const uint32_t number = before.BlobNumber(i, f);
        // Taking the bytes from |before| means a BLOB named twice is still mapped only once.
        // Unlike a text, a memo is mapped to its full length, zero bytes included.
        CardBytes bytes = before.blobs.at(number);
        for (uint8_t& b : bytes) b = mapping[b];
        after.blobs[number] = bytes;
      }
    }
    after.records.push_back(record);
  }
  return after;
}

}  // namespace qbtest
