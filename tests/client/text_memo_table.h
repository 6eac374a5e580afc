// A table of one text and one memo field, built by the server engine itself
// for the tests that reach a real table through the client (the entry
// points, the dataset layer): a server engine of the test's own builds the
// table in a folder, inserts its records (a memo through the engine's BLOB
// operations) and is gone again before the client starts the embedded
// server; ReadTextMemoTable reads a table back the same way once the client
// has ended.
#ifndef QB_TESTS_CLIENT_TEXT_MEMO_TABLE_H_
#define QB_TESTS_CLIENT_TEXT_MEMO_TABLE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qbtest {

// A record: field 1 "Name", a zero-terminated text of 20 characters; field 2
// "Notes", a memo. nullopt is a null value.
struct TextMemoRecord {
  std::optional<std::string> name;
  std::optional<std::string> notes;
  bool operator==(const TextMemoRecord&) const = default;
};

// The length of the Name field.
inline constexpr int32_t kTextMemoNameLength = 20;

// Builds the table |table| (default "cards": "cards.QBD" in |folder|)
// holding |records| in that order; EXPECT-fails on any refusal.
void BuildTextMemoTable(const std::filesystem::path& folder,
                        const std::vector<TextMemoRecord>& records,
                        const std::string& table = "cards");

// The records of |table| in |folder|, in their stored order.
std::vector<TextMemoRecord> ReadTextMemoTable(const std::filesystem::path& folder,
                                              const std::string& table = "cards");

}  // namespace qbtest

#endif  // QB_TESTS_CLIENT_TEXT_MEMO_TABLE_H_
