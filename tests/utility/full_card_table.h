// A card table of every field kind the utility meets, built by the server
// engine, and a reader that gives back what a table holds byte for byte:
// the fixture of the utility's end-to-end tests (and of any test that runs
// the utility over a real table and then compares the table with what it
// held before).
//
// Building. BuildFullCardTable makes "<table>.QBD" in a folder with a
// server engine of its own (no client, no embedded server), inserts the
// records given as raw field bytes (a text field's whole length, bytes
// behind its terminator included) and BLOB contents (each written through
// the engine's BLOB operations), and ends the engine before it returns, so
// the table is closed when the caller's client starts.
//
// The table (FullCardDictionary), fields in this order, from 0:
//   kFullCardText       "Text"      ZSTRING of 51 characters (52 bytes)
//   kFullCardMemo       "Memo"      memo BLOB
//   kFullCardCount      "Count"     Int32
//   kFullCardDay        "Day"       Date (engine day number)
//   kFullCardAmount     "Amount"    Float8
//   kFullCardCode       "Code"      Bytes of 6
//   kFullCardPicture    "Picture"   binary BLOB
//   kFullCardStyled     "Styled"    formatted memo BLOB
//   kFullCardInitial    "Initial"   WideChar
//   kFullCardWideName   "WideName"  WideZStr of 10 characters (22 bytes)
//
// The content (FullCardContent) holds:
//   - five texts that together hold each of the 255 non-zero bytes once,
//     each filling its field but for the terminator;
//   - a short text with non-zero bytes behind its terminator, and a null
//     text;
//   - memos holding 0x00 and every other byte value, one of them longer
//     than 4096 bytes; a null memo and an empty one (a BLOB of no bytes);
//   - binary and formatted BLOBs and wide texts whose bytes lie above 127
//     (which a conversion would change), and numbers, dates, bytes and
//     nulls in the other fields.
//
// Reading. ReadStoredTable opens a table through a fresh server engine
// (after the client has ended) and answers each record's raw bytes (null
// bitmap included) in stored order and the bytes of every BLOB that a
// record names, by BLOB number, with the table's dictionary; it reads any
// table, not only this one. ADD_FAILURE on a refusal.
//
// The expectation. ConvertedOnce gives what one run of the utility must
// leave of a table read before it, with the mapping of the OEM code page in
// use taken from the reference list (tests/data/oem-to-ansi.tsv).
//
// Everything here runs on the test's thread; none of it is thread-safe.
#ifndef QB_TESTS_UTILITY_FULL_CARD_TABLE_H_
#define QB_TESTS_UTILITY_FULL_CARD_TABLE_H_

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/storage/table_file.h"

namespace qbtest {

using CardBytes = std::vector<uint8_t>;

// Field numbers (from 0) of the full card table.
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
// Characters of the Text field (its length less the terminator).
inline constexpr int32_t kFullCardTextCharacters = 51;

// What a full card table may add to the fields above: the Memo field
// required, a unique index "ByText" over the Text field (exact, or with
// ASCII case ignored).
struct CardRules {
  enum class TextIndex { kNone, kUnique, kUniqueIgnoringCase };
  bool memo_required = false;
  TextIndex text_index = TextIndex::kNone;
};

// The dictionary of the full card table named |table|, with |rules|.
std::unique_ptr<TqbServerDataDict> FullCardDictionary(const std::string& table,
                                                      const CardRules& rules = {});

// One record as built: per field, nullopt for null, else for a BLOB field
// the BLOB's bytes (empty: a BLOB of no bytes) and for another field its
// bytes in the record (exactly the field's length).
struct CardRecord {
  std::vector<std::optional<CardBytes>> fields =
      std::vector<std::optional<CardBytes>>(static_cast<size_t>(kFullCardFieldCount));
};

// The content described above (7 records).
std::vector<CardRecord> FullCardContent();

// A record whose Text holds |text| (then zeros) and whose Memo holds |memo|
// (nullopt: null), every other field null.
CardRecord TextMemoCard(std::string_view text, std::optional<std::string_view> memo);

// Builds |table| ("<table>.QBD" in |folder|, which must exist) with |rules|,
// holding |records| in that order.
void BuildFullCardTable(const std::filesystem::path& folder, const std::string& table,
                        const std::vector<CardRecord>& records, const CardRules& rules = {});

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

// The reference list's OEM-to-ANSI result for every byte of OEM code page
// |page| (437 or 850).
using OemMapping = std::array<uint8_t, 256>;
OemMapping ReferenceOemMapping(int page);

// What one run must leave of |before| (no dictionary): every text (up to
// its terminator) and every memo byte mapped by |mapping|, every other byte
// as it was (a null value stays null, an empty memo stays an empty BLOB).
StoredTable ConvertedOnce(const StoredTable& before, const OemMapping& mapping);

}  // namespace qbtest

#endif  // QB_TESTS_UTILITY_FULL_CARD_TABLE_H_
