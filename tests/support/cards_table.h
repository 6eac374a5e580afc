// The "cards" tables of the tests: one place that says what a cards table
// holds, builds one through the server engine and reads one back, for the
// tests of every layer from the engine up (client, comms, dataset,
// utility).
//
// The shapes. Each test family uses the cards shape that shows what it
// checks; each shape is one table of field and index rows in
// cards_table.cpp, and its field and index numbers are named here once:
//
//   kCursors   Id Int32 (required), Title ZStr 15, Note LenStr 10, Memo
//              memo BLOB; "ById" (1, unique), "ByTitle" (2, duplicates,
//              case ignored). The cursor and record request tests.
//   kRequests  Id Int32, Name LenStr 20, Memo memo BLOB; "ById" (1,
//              unique), "ByName" (2, duplicates, case ignored). The
//              database, table, BLOB, rebuild and transaction request tests.
//   kClient    Id Int32, Title ZStr 20, Note ZStr 10 (required); "ById" (1,
//              unique), "ByIdNote" (2: Id and Note, duplicates, case
//              ignored). The client cursor tests, which create it through
//              the client's own table description (CardsDesc in
//              tests/client/client_server_fixture.h).
//   kTextMemo  Name ZStr 20, Notes memo BLOB; no index. The dataset road.
//   kFull      every field kind the utility meets (kFullCard* below); no
//              index unless CardRules asks for "ByText". The utility's
//              end-to-end tests.
//
// CardRules adds what a test needs beyond a shape: the Memo field
// required, a unique "ByText" index over the full shape's Text field,
// padding fields that make the dictionary's stream form long.
//
// Building. BuildCardsTable makes "<table>.QBD" in a folder with a server
// engine of its own (no client, no embedded server), inserts records given
// as raw field bytes (a text field's whole length) and BLOB contents (each
// written through the engine's BLOB operations), and ends the engine before
// it returns, so the table is closed when the caller's client starts. Tests
// that run a harness of their own build the dictionary (CardsDictionary)
// and records (BlankCard, SetCardInt, SetCardText) themselves.
//
// Reading. ReadStoredTable opens a table through a fresh server engine
// (after the client has ended) and answers each record's raw bytes in
// stored order and the bytes of every BLOB a record names, with the table's
// dictionary; it reads any table, not only a cards table.
//
// Everything here runs on the test's thread; none of it is thread-safe.
// Refusals ADD_FAILURE (or end the calling test's step with a fatal one).
#ifndef QB_TESTS_SUPPORT_CARDS_TABLE_H_
#define QB_TESTS_SUPPORT_CARDS_TABLE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/data_dictionary.h"
#include "server/storage/table_file.h"

namespace qbtest {

using CardBytes = std::vector<uint8_t>;

enum class CardsShape { kCursors, kRequests, kClient, kTextMemo, kFull };

// Field numbers (from 0) of the kCursors shape; kCardId and kCardNote serve
// the kClient shape too, kCardId the kRequests shape.
inline constexpr int32_t kCardId = 0;
inline constexpr int32_t kCardTitle = 1;
inline constexpr int32_t kCardNote = 2;
inline constexpr int32_t kCardMemo = 3;
// Index numbers (from 1) of the kCursors shape; kById serves every shape
// with indexes.
inline constexpr int32_t kById = 1;
inline constexpr int32_t kByTitle = 2;

// Field and index numbers of the kRequests shape (its Memo is field 2).
inline constexpr int32_t kCardName = 1;
inline constexpr int32_t kCardsByName = 2;

// Field numbers of the kTextMemo shape, and its Name's characters.
inline constexpr int32_t kTextMemoName = 0;
inline constexpr int32_t kTextMemoNotes = 1;
inline constexpr int32_t kTextMemoNameLength = 20;

// Field numbers of the kFull shape.
inline constexpr int32_t kFullCardText = 0;
inline constexpr int32_t kFullCardMemo = 1;
inline constexpr int32_t kFullCardCount = 2;
inline constexpr int32_t kFullCardDay = 3;
inline constexpr int32_t kFullCardAmount = 4;
inline constexpr int32_t kFullCardCode = 5;
inline constexpr int32_t kFullCardPicture = 6;
inline constexpr int32_t kFullCardStyled = 7;
inline constexpr int32_t kFullCardInitial = 8;
inline constexpr int32_t kFullCardWideName = 9;
inline constexpr int32_t kFullCardFieldCount = 10;
// Characters of the full shape's Text field (its length less the
// terminator).
inline constexpr int32_t kFullCardTextCharacters = 51;

// One field row of a shape.
struct CardField {
  const char* name;
  int32_t type;  // the engine's field type (qbfld...)
  int32_t units;
  bool required;
};

// One index row of a shape: its fields (from 0) in key order.
struct CardIndex {
  const char* name;
  std::vector<int32_t> fields;
  bool allows_duplicates;
  bool case_insensitive;
};

// The rows of |shape|.
std::span<const CardField> CardFields(CardsShape shape);
const std::vector<CardIndex>& CardIndexes(CardsShape shape);

// What a cards table may add to its shape: the field named "Memo"
// required; a unique index "ByText" over the full shape's Text field (exact,
// or with ASCII case ignored); |padding_fields| further Int32 fields with
// long descriptions, which make the dictionary's stream form as long as a
// test needs.
struct CardRules {
  enum class TextIndex { kNone, kUnique, kUniqueIgnoringCase };
  bool memo_required = false;
  TextIndex text_index = TextIndex::kNone;
  int padding_fields = 0;
};

// The dictionary of a |shape| table named |table| with |rules|.
std::unique_ptr<TqbServerDataDict> CardsDictionary(CardsShape shape,
                                                   const std::string& table = "cards",
                                                   const CardRules& rules = {});

// ---- Records ---------------------------------------------------------------------------

// A record of |dictionary|, every field null.
CardBytes BlankCard(const TqbDataDictionary& dictionary);
// Sets Int32 field |field| of |record| to |value|.
void SetCardInt(const TqbDataDictionary& dictionary, CardBytes& record, int32_t field,
                int32_t value);
// Sets text field |field| of |record| to |text|: a ZStr as the text and
// zeros to its length (cut to leave the terminator), a LenStr as a length
// byte then the text.
void SetCardText(const TqbDataDictionary& dictionary, CardBytes& record, int32_t field,
                 std::string_view text);

// A kCursors record: Id, Title and Note (null when empty) set, the memo
// null.
CardBytes CursorCard(int32_t id, std::string_view title, std::string_view note = "");
// A kRequests record: Id and Name set, the memo null.
CardBytes RequestCard(int32_t id, std::string_view name);

// One record as BuildCardsTable takes it: per field, nullopt for null, else
// for a BLOB field the BLOB's bytes (empty: a BLOB of no bytes) and for
// another field its bytes in the record (exactly the field's length).
// Fields beyond those given are null.
struct CardValues {
  std::vector<std::optional<CardBytes>> fields =
      std::vector<std::optional<CardBytes>>(static_cast<size_t>(kFullCardFieldCount));
  // BLOB fields (from 0) that are file BLOBs naming this file (relative to
  // the table's folder) in place of bytes of their own.
  std::map<int32_t, std::string> file_blobs;
};

// The content of a full table (7 records):
//   - five texts that together hold each of the 255 non-zero bytes once,
//     each filling its field but for the terminator;
//   - a short text with non-zero bytes behind its terminator, and a null
//     text;
//   - memos holding 0x00 and every other byte value, one of them longer
//     than 4096 bytes; a null memo and an empty one (a BLOB of no bytes);
//   - binary and formatted BLOBs and wide texts whose bytes lie above 127
//     (which a conversion would change), and numbers, dates, bytes and
//     nulls in the other fields.
std::vector<CardValues> FullCardContent();

// A full record whose Text holds |text| (then zeros) and whose Memo holds
// |memo| (nullopt: null), every other field null.
CardValues TextMemoCard(std::string_view text, std::optional<std::string_view> memo);

// Builds |table| of |shape| ("<table>.QBD" in |folder|, which must exist)
// with |rules|, holding |records| in that order.
void BuildCardsTable(CardsShape shape, const std::filesystem::path& folder,
                     const std::string& table, const std::vector<CardValues>& records,
                     const CardRules& rules = {});

// ---- Reading ---------------------------------------------------------------------------

// What a table holds.
struct StoredTable {
  std::unique_ptr<TqbServerDataDict> dictionary;
  std::vector<CardBytes> records;       // raw, in stored order
  std::map<uint32_t, CardBytes> blobs;  // by BLOB number
  // Field |field| of record |record| is null.
  bool IsNull(size_t record, int32_t field) const;
  // The BLOB number in field |field| of record |record| (0 when null).
  uint32_t BlobNumber(size_t record, int32_t field) const;
};

// Reads |table| in |folder| through a fresh server engine.
StoredTable ReadStoredTable(const std::filesystem::path& folder, const std::string& table);

// True for the engine's BLOB field types.
bool IsBlobType(uint8_t type);

// ---- The text and memo table -----------------------------------------------------------

// A kTextMemo record in the dataset tests' terms: Name's text (up to its
// terminator) and the memo's bytes; nullopt is a null value.
struct TextMemoRecord {
  std::optional<std::string> name;
  std::optional<std::string> notes;
  bool operator==(const TextMemoRecord&) const = default;
};

// Builds the kTextMemo table |table| in |folder| holding |records| in that
// order.
void BuildTextMemoTable(const std::filesystem::path& folder,
                        const std::vector<TextMemoRecord>& records,
                        const std::string& table = "cards");

// The records of the kTextMemo table |table| in |folder|, in stored order.
std::vector<TextMemoRecord> ReadTextMemoTable(const std::filesystem::path& folder,
                                              const std::string& table = "cards");

}  // namespace qbtest

#endif  // QB_TESTS_SUPPORT_CARDS_TABLE_H_
