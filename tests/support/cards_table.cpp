// The "cards" tables of the tests.
#include "tests/support/cards_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/memory_stream.h"
#include "server/engine/server_engine.h"
#include "server/engine/server_tables.h"
#include "tests/server/engine/engine_of_its_own.h"

namespace qbtest {
namespace {

// ---- The shapes ------------------------------------------------------------------------

constexpr CardField kCursorsFields[] = {
    {"Id", qbfldInt32, 0, true},
    {"Title", qbfldZStr, 15, false},
    {"Note", qbfldLenStr, 10, false},
    {"Memo", qbfldBlobMemo, 0, false},
};
// The row order gives the field numbers: kCardName is 1 and this shape's Memo is 2, not kCardMemo,
// so moving a row sends the tests to another field.
constexpr CardField kRequestsFields[] = {
    {"Id", qbfldInt32, 0, false},
    {"Name", qbfldLenStr, 20, false},
    {"Memo", qbfldBlobMemo, 0, false},
};
constexpr CardField kClientFields[] = {
    {"Id", qbfldInt32, 0, false},
    {"Title", qbfldZStr, 20, false},
    {"Note", qbfldZStr, 10, true},
};
// Name takes its width from the constant that BuildTextMemoTable and ReadTextMemoTable cut by, so
// all three change together.
constexpr CardField kTextMemoFields[] = {
    {"Name", qbfldZStr, kTextMemoNameLength, false},
    {"Notes", qbfldBlobMemo, 0, false},
};
// The order must match the kFullCard numbers: FullCardContent places its values by those numbers,
// and BuildCardsTable looks up each value's type by the same number here.
constexpr CardField kFullFields[] = {
    {"Text", qbfldZStr, kFullCardTextCharacters, false},
    {"Memo", qbfldBlobMemo, 0, false},
    {"Count", qbfldInt32, 0, false},
    {"Day", qbfldDate4, 0, false},
    {"Amount", qbfldFloat8, 0, false},
    {"Code", qbfldBytes, 6, false},
    {"Picture", qbfldBlobBinary, 0, false},
    {"Styled", qbfldBlobFmtMemo, 0, false},
    {"Initial", qbfldWideChar, 0, false},
    {"WideName", qbfldWideZStr, 10, false},
};

// A shape's rows, by its place in CardsShape.
struct ShapeRows {
  // Borrows one of the constexpr arrays above, which outlive every ShapeRows.
  std::span<const CardField> fields;
  std::vector<CardIndex> indexes;
};

// The rows are built on the first call and live until the program ends, so the spans and
// references that CardFields and CardIndexes hand out stay valid.
const ShapeRows& RowsOf(CardsShape shape) {
  static const ShapeRows rows[] = {
      {kCursorsFields, {{"ById", {kCardId}, false, false}, {"ByTitle", {kCardTitle}, true, true}}},
      {kRequestsFields, {{"ById", {kCardId}, false, false}, {"ByName", {kCardName}, true, true}}},
      {kClientFields,
       {{"ById", {kCardId}, false, false}, {"ByIdNote", {kCardId, kCardNote}, true, true}}},
      {kTextMemoFields, {}},
      {kFullFields, {}},
  };
  // The enum's value is the row number: kClient is 2 and takes the third row. A new shape must go
  // in at the same place in both lists.
  return rows[static_cast<size_t>(shape)];
}

// ---- The full content ------------------------------------------------------------------

CardBytes Range(int first, int last) {
  CardBytes bytes;
  // The counter is an int so that a range ending at 255 stops; a uint8_t would wrap to 0 and never
  // pass |last|.
  for (int b = first; b <= last; ++b) bytes.push_back(static_cast<uint8_t>(b));
  return bytes;
}

// A value of the full shape's Text field: |text|, its terminator, then
// |behind|, then zeros to the field's length.
CardBytes TextValue(const CardBytes& text, const CardBytes& behind = {}) {
  // 51 characters and a terminator make 52 bytes, the exact length that BuildCardsTable asserts
  // for this field.
  CardBytes value(kFullCardTextCharacters + 1, 0);
  std::copy(text.begin(), text.end(), value.begin());
  // Starting one byte after the text leaves a zero between them as the terminator. Text,
  // terminator and |behind| must fit the 52 bytes together: a text of 4 bytes ends at byte 3, byte
  // 4 stays zero, and 11 bytes behind it fill 5 to 15.
  std::copy(behind.begin(), behind.end(), value.begin() + static_cast<ptrdiff_t>(text.size()) + 1);
  return value;
}

// Serves the Count and Day values and also BLOB numbers, which a record holds as four
// little-endian bytes.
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
  CardBytes bytes(length, 0);
  // Each unit takes two bytes, so |length| must be at least twice the number of units. WideName's
  // 4 units fill 8 of its 22 bytes, and the rest stay zero; Initial's single unit fills both of
  // its bytes and leaves no 0 unit.
  for (size_t i = 0; i < units.size(); ++i) platform::StoreU16LE(&bytes[2 * i], units[i]);
  return bytes;
}

// Copies by the view's length and does not stop at a zero byte, so a view built with an explicit
// length can carry 0x00 into a memo.
CardBytes Chars(std::string_view text) {
  return CardBytes(text.begin(), text.end());
}

}  // namespace

std::span<const CardField> CardFields(CardsShape shape) {
  return RowsOf(shape).fields;
}

const std::vector<CardIndex>& CardIndexes(CardsShape shape) {
  return RowsOf(shape).indexes;
}

std::unique_ptr<TqbServerDataDict> CardsDictionary(CardsShape shape, const std::string& table,
                                                   const CardRules& rules) {
  auto d = std::make_unique<TqbServerDataDict>(4096);
  d->NameTable(table);
  for (const CardField& field : CardFields(shape)) {
    // The rule goes by the field's name, so it changes nothing in kClient, which has no Memo, or
    // in kTextMemo, whose BLOB field is called Notes.
    const bool required =
        field.required || (rules.memo_required && std::string_view(field.name) == "Memo");
    d->DefineField(field.name, "", field.type, field.units, 0, required);
  }
  // Padding follows the shape's own fields, so their numbers stay as the header names them. The
  // letter cycles by 26: Pad0 is described by 60 a's, Pad27 by 60 b's.
  for (int i = 0; i < rules.padding_fields; ++i) {
    d->DefineField("Pad" + std::to_string(i), std::string(60, static_cast<char>('a' + i % 26)),
                   qbfldInt32, 0, 0, false);
  }
  for (const CardIndex& index : CardIndexes(shape)) {
    d->DefineCompositeIndex(index.name, "", 0, index.fields, index.allows_duplicates, true,
                            index.case_insensitive);
  }
  // Added after the shape's indexes so that their numbers do not move. The key is field 0 whatever
  // the shape, which is the Text field only in kFull.
  if (rules.text_index != CardRules::TextIndex::kNone) {
    const int32_t text[] = {kFullCardText};
    d->DefineCompositeIndex("ByText", "", 0, text, false, true,
                            rules.text_index == CardRules::TextIndex::kUniqueIgnoringCase);
  }
  return d;
}

// ---- Records ---------------------------------------------------------------------------

CardBytes BlankCard(const TqbDataDictionary& dictionary) {
  // The size comes from this dictionary, padding fields included, so the record fits only a table
  // built from the same shape and rules.
  CardBytes record(static_cast<size_t>(dictionary.RecordByteCount()));
  dictionary.BlankRecord(record.data());
  return record;
}

void SetCardInt(const TqbDataDictionary& dictionary, CardBytes& record, int32_t field,
                int32_t value) {
  uint8_t bytes[4];
  platform::StoreI32LE(bytes, value);
  // No length goes with the four bytes; the dictionary knows the field's own, so |field| must be a
  // four-byte one.
  dictionary.WriteFieldValue(field, record.data(), bytes);
}

void SetCardText(const TqbDataDictionary& dictionary, CardBytes& record, int32_t field,
                 std::string_view text) {
  CardBytes value(static_cast<size_t>(dictionary.LengthOfField(field)), 0);
  // One byte of the field is kept back, for the terminator of a ZStr or the length byte of a
  // LenStr. A Title of 15 characters has 16 bytes, so a text of 20 is cut to 15.
  const size_t kept = std::min(text.size(), value.size() - 1);
  if (dictionary.TypeOfField(field) == qbfldLenStr) {
    // The length byte states what was kept, not what was given, so it stays true for a text that
    // was cut.
    value[0] = static_cast<uint8_t>(kept);
    std::memcpy(value.data() + 1, text.data(), kept);
  } else {
    std::memcpy(value.data(), text.data(), kept);
  }
  dictionary.WriteFieldValue(field, record.data(), value.data());
}

CardBytes CursorCard(int32_t id, std::string_view title, std::string_view note) {
  // Built once and shared by later calls. It has no extra rules, so these records do not fit a
  // kCursors table with padding fields.
  static const std::unique_ptr<TqbServerDataDict> d = CardsDictionary(CardsShape::kCursors);
  CardBytes record = BlankCard(*d);
  SetCardInt(*d, record, kCardId, id);
  SetCardText(*d, record, kCardTitle, title);
  if (!note.empty()) SetCardText(*d, record, kCardNote, note);
  return record;
}

CardBytes RequestCard(int32_t id, std::string_view name) {
  static const std::unique_ptr<TqbServerDataDict> d = CardsDictionary(CardsShape::kRequests);
  CardBytes record = BlankCard(*d);
  SetCardInt(*d, record, kCardId, id);
  SetCardText(*d, record, kCardName, name);
  return record;
}

// Relies on the BLOB types having consecutive values from qbfldBlobBinary to qbfldBlobTyped; a
// BLOB type numbered outside them would be stored as plain field bytes.
bool IsBlobType(uint8_t type) {
  return type >= qbfldBlobBinary && type <= qbfldBlobTyped;
}

CardValues TextMemoCard(std::string_view text, std::optional<std::string_view> memo) {
  CardValues card;
  // |text| may have at most 51 bytes, as TextValue copies it whole and does not cut it.
  card.fields[kFullCardText] = TextValue(Chars(text));
  // An empty |memo| still sets the field and gives a BLOB of no bytes; only nullopt leaves it
  // null.
  if (memo) card.fields[kFullCardMemo] = Chars(*memo);
  return card;
}

std::vector<CardValues> FullCardContent() {
  std::vector<CardValues> records(7);
  // Texts 1..51, 52..102, ... 205..255: every non-zero byte once.
  for (int i = 0; i < 5; ++i) {
    records[static_cast<size_t>(i)].fields[kFullCardText] =
        TextValue(Range(1 + i * kFullCardTextCharacters, (i + 1) * kFullCardTextCharacters));
  }
  records[6].fields[kFullCardText] = TextValue(Chars("Caf\x82"), Chars("\xAA\x90\x01\xFF behind"));

  CardBytes long_memo(5000);
  // The step of 7 is odd, so each run of 256 bytes holds every value once: 3, 10, 17 and so on,
  // with byte 37 wrapping to 6. A block that is lost or misplaced shows up in the comparison.
  for (size_t i = 0; i < long_memo.size(); ++i) long_memo[i] = static_cast<uint8_t>(i * 7 + 3);
  CardBytes descending = Range(0, 255);
  std::reverse(descending.begin(), descending.end());
  records[0].fields[kFullCardMemo] = long_memo;
  records[1].fields[kFullCardMemo] = descending;
  // records[2]: a null memo.
  records[3].fields[kFullCardMemo] = CardBytes{};  // an empty memo
  // The length of 9 is given because the memo has a zero byte in the middle, where a plain literal
  // would end.
  records[4].fields[kFullCardMemo] = Chars(std::string_view("Na\x8Bve\0\x82\x0D\x0A", 9));
  records[5].fields[kFullCardMemo] = Chars("\x80\x81\x9A");
  records[6].fields[kFullCardMemo] = Chars("\xE1 la carte");

  for (size_t i = 0; i < records.size(); ++i) {
    const uint32_t n = static_cast<uint32_t>(i);
    CardValues& r = records[i];
    if (i == 1) continue;  // every other field null
    // |n| makes the numbers differ from record to record, so a swapped record is noticed: record 2
    // stores 0x80818285, as the bytes 85 82 81 80.
    r.fields[kFullCardCount] = U32(0x80818283u + n);
    r.fields[kFullCardDay] = U32(730120 + n);
    r.fields[kFullCardAmount] = F64(-1234.5 - static_cast<double>(n));
    r.fields[kFullCardCode] = CardBytes{0x82, 0x00, 0x8B, 0xFF, static_cast<uint8_t>(n), 0x80};
    r.fields[kFullCardInitial] = Wide(u"\u0082", 2);
    r.fields[kFullCardWideName] = Wide(u"\u00E9\u0082\u2500\u008B", 22);
    if (i == 5) continue;  // no BLOBs but the memo
    CardBytes picture = Range(0, 255);
    // One byte past the full 0 to 255 range tells the records' pictures apart, which makes each
    // 257 bytes long.
    picture.push_back(static_cast<uint8_t>(n));
    r.fields[kFullCardPicture] = picture;
    r.fields[kFullCardStyled] = Chars("{\\rtf1 \x82\x8B\x94\x81}");
  }
  return records;
}

void BuildCardsTable(CardsShape shape, const std::filesystem::path& folder,
                     const std::string& table, const std::vector<CardValues>& records,
                     const CardRules& rules) {
  // The engine lives as long as this function, also when an ASSERT returns early. Such a return
  // ends only this function, so a caller that must not go on has to check for a fatal failure.
  EngineOfItsOwn server(folder, "cards");
  const std::unique_ptr<TqbServerDataDict> d = CardsDictionary(shape, table, rules);
  ASSERT_EQ(server.engine.BuildTable(server.database, false, *d, table), kqbResSuccess);
  const uint32_t cursor = server.Open(table);
  for (const CardValues& card : records) {
    CardBytes record = BlankCard(*d);
    // CardValues has ten fields by default, more than the small shapes have, so the count stops at
    // the dictionary's; fields past the ones given stay null from BlankCard.
    const int32_t given = std::min(d->FieldCount(), static_cast<int32_t>(card.fields.size()));
    for (const auto& [f, name] : card.file_blobs) {
      uint32_t number = 0;
      ASSERT_EQ(server.engine.AddFileBLOB(cursor, name, number), kqbResSuccess) << name;
      const CardBytes bytes = U32(number);
      d->WriteFieldValue(f, record.data(), bytes.data());
    }
    for (int32_t f = 0; f < given; ++f) {
      const std::optional<CardBytes>& value = card.fields[static_cast<size_t>(f)];
      // A file BLOB's number is already in the record, so bytes given for the same field are
      // ignored.
      if (!value || card.file_blobs.contains(f)) continue;
      if (IsBlobType(d->TypeOfField(f))) {
        uint32_t number = 0;
        // The BLOB must exist before the insert, because the record stores its number. An empty
        // value stops after this step and keeps a number, which sets it apart from a null.
        ASSERT_EQ(server.engine.CreateBLOB(cursor, number), kqbResSuccess);
        if (!value->empty()) {
          ASSERT_EQ(server.engine.WriteBLOB(cursor, number, 0, *value), kqbResSuccess);
        }
        const CardBytes bytes = U32(number);
        d->WriteFieldValue(f, record.data(), bytes.data());
      } else {
        // WriteFieldValue gets only a pointer, so a value shorter than the field must be stopped
        // here.
        ASSERT_EQ(value->size(), static_cast<size_t>(d->LengthOfField(f))) << f;
        d->WriteFieldValue(f, record.data(), value->data());
      }
    }
    ASSERT_EQ(server.engine.RecordInsert(cursor, kqbLockNone, record), kqbResSuccess);
  }
  EXPECT_EQ(server.engine.CursorClose(cursor), kqbResSuccess);
}

// ---- Reading ---------------------------------------------------------------------------

bool StoredTable::IsNull(size_t record, int32_t field) const {
  return dictionary->FieldValueIsNull(field, records.at(record).data());
}

uint32_t StoredTable::BlobNumber(size_t record, int32_t field) const {
  // A null field is answered before its bytes are looked at, so they are never taken for a number.
  if (IsNull(record, field)) return 0;
  return platform::LoadU32LE(records.at(record).data() + dictionary->OffsetOfField(field));
}

StoredTable ReadStoredTable(const std::filesystem::path& folder, const std::string& table) {
  StoredTable stored;
  EngineOfItsOwn server(folder, "cards");
  platform::MemoryStream stream;
  EXPECT_EQ(server.engine.GetTableDictionary(server.database, table, stream), kqbResSuccess);
  // The engine has just written the stream, so reading has to start again from its beginning.
  stream.SetPosition(0);
  stored.dictionary = std::make_unique<TqbServerDataDict>(4096);
  stored.dictionary->ReadDictStream(stream);
  const TqbServerDataDict& d = *stored.dictionary;

  const uint32_t cursor = server.Open(table);
  CardBytes record(static_cast<size_t>(d.RecordByteCount()));
  TqbResult result;
  // The same buffer is filled each time and copied into |stored|. Any result but success ends the
  // loop, and the check after it tells the end of the table from an error.
  while ((result = server.engine.RecordGetNext(cursor, kqbLockNone, record)) == kqbResSuccess) {
    stored.records.push_back(record);
    for (int32_t f = 0; f < d.FieldCount(); ++f) {
      if (!IsBlobType(d.TypeOfField(f)) || d.FieldValueIsNull(f, record.data())) continue;
      const uint32_t number = platform::LoadU32LE(record.data() + d.OffsetOfField(f));
      int32_t length = 0;
      EXPECT_EQ(server.engine.GetBLOBLength(cursor, number, length), kqbResSuccess) << number;
      // A length that could not be read stays 0, and a negative one is taken as 0, so the size
      // never becomes huge in the cast.
      CardBytes bytes(static_cast<size_t>(std::max(length, 0)));
      int32_t read = 0;
      if (!bytes.empty()) {
        EXPECT_EQ(server.engine.ReadBLOB(cursor, number, 0, bytes, read), kqbResSuccess);
        EXPECT_EQ(read, length) << number;
      }
      // Two fields naming one BLOB fail the test here; the first copy stays in the map.
      EXPECT_TRUE(stored.blobs.emplace(number, bytes).second) << "BLOB " << number << " twice";
    }
  }
  EXPECT_EQ(result, kqbResEndOfTable);
  EXPECT_EQ(server.engine.CursorClose(cursor), kqbResSuccess);
  return stored;
}

// ---- The text and memo table -----------------------------------------------------------

void BuildTextMemoTable(const std::filesystem::path& folder,
                        const std::vector<TextMemoRecord>& records, const std::string& table) {
  std::vector<CardValues> cards;
  for (const TextMemoRecord& record : records) {
    CardValues card;
    card.fields.resize(2);
    if (record.name) {
      CardBytes value(kTextMemoNameLength + 1, 0);
      // At most 20 characters go into 21 zeroed bytes, so a terminator remains. A longer name
      // comes back cut and does not compare equal to the one given.
      std::copy_n(record.name->begin(), std::min<size_t>(record.name->size(), kTextMemoNameLength),
                  value.begin());
      card.fields[kTextMemoName] = value;
    }
    if (record.notes) card.fields[kTextMemoNotes] = Chars(*record.notes);
    cards.push_back(card);
  }
  BuildCardsTable(CardsShape::kTextMemo, folder, table, cards);
}

std::vector<TextMemoRecord> ReadTextMemoTable(const std::filesystem::path& folder,
                                              const std::string& table) {
  const StoredTable stored = ReadStoredTable(folder, table);
  std::vector<TextMemoRecord> cards;
  for (size_t i = 0; i < stored.records.size(); ++i) {
    TextMemoRecord card;
    if (!stored.IsNull(i, kTextMemoName)) {
      const uint8_t* name =
          stored.records[i].data() + stored.dictionary->OffsetOfField(kTextMemoName);
      // strnlen stops at the field's 20 characters, so a name without a terminator is not read
      // into the next field.
      card.name = std::string(reinterpret_cast<const char*>(name),
                              strnlen(reinterpret_cast<const char*>(name), kTextMemoNameLength));
    }
    if (!stored.IsNull(i, kTextMemoNotes)) {
      // The lookup finds its entry because ReadStoredTable stores the BLOB of each field that is
      // not null.
      const CardBytes& bytes = stored.blobs.at(stored.BlobNumber(i, kTextMemoNotes));
      card.notes = std::string(bytes.begin(), bytes.end());
    }
    cards.push_back(card);
  }
  return cards;
}

}  // namespace qbtest
