// UTF-8 -> UTF-16 -> STR0. The decoder is strict: overlong forms, surrogate
// code points and truncated sequences are faults.
#include "resources/str0_table.h"

#include <cstdint>
#include <map>

#include "platform/code_pages.h"

namespace resources {
namespace {

// Turns the lines of a string table into one byte block: an 8-byte header, a directory of 12-byte
// slots, then the texts. CompileStringTable first checks the whole source and collects its entries
// in a map ordered by id, so the layout starts with the final count known and the ids sorted.
// Utf8ToUtf16 decodes a line's text and reports bad input by returning false, while PutU32 fills
// in numbers in space that is already reserved.
bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
  out.clear();
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp;
    size_t extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      extra = 3;
    } else {
      return false;
    }
    if (i + extra >= in.size() && extra > 0) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 has a valid shape but decodes to 0,
    // which is below 0x800 and so overlong.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (cp >= 0x10000) {
      // For U+1F600 the remainder is 0xF600; its upper bits 0x3D give 0xD83D and its lower ten
      // bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

// Stores little-endian over existing bytes; |out| must already hold at least |at| + 4 of them.
void PutU32(std::vector<unsigned char>& out, size_t at, uint32_t v) {
  for (size_t k = 0; k < 4; ++k) out[at + k] = static_cast<unsigned char>(v >> (8 * k));
}

}  // namespace

bool CompileStringTable(std::string_view source, std::vector<unsigned char>& table,
                        std::string& error) {
  std::map<uint32_t, std::u16string> entries;
  size_t line_start = 0;
  int number = 0;
  while (line_start < source.size()) {
    size_t line_end = source.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = source.size();
    std::string_view line = source.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    ++number;
    auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(number) + ": " + why;
      return false;
    };
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) return fail("expected id<TAB>text");
    uint64_t id = 0;
    for (size_t k = 0; k < tab; ++k) {
      char d = line[k];
      if (d < '0' || d > '9') return fail("id is not a decimal number");
      id = id * 10 + static_cast<uint64_t>(d - '0');
      // Testing after every digit keeps the 64-bit product from overflowing, however long the
      // digit run is.
      if (id > 0xFFFFFFFFull) return fail("id does not fit 32 bits");
    }
    std::u16string text;
    if (!Utf8ToUtf16(line.substr(tab + 1), text)) return fail("text is not valid UTF-8");
    for (char16_t w : text) {
      // A result of '?' marks a character without a counterpart, so a genuine question mark has to
      // be let through first.
      if (w != u'?' && platform::WideCharToAnsi(w) == '?') {
        return fail("text holds a character outside Windows-1252");
      }
    }
    if (!entries.emplace(static_cast<uint32_t>(id), std::move(text)).second) {
      return fail("duplicate id " + std::to_string(id));
    }
  }

  table.assign(8 + 12 * entries.size(), 0);
  table[0] = 'S';
  table[1] = 'T';
  table[2] = 'R';
  table[3] = '0';
  PutU32(table, 4, static_cast<uint32_t>(entries.size()));
  size_t slot = 8;
  for (const auto& [id, text] : entries) {
    PutU32(table, slot, id);
    // The offset counts from the start of the table and must be taken before the text is appended.
    // With two entries the first text starts at 8 + 24 = 32; if it has 3 units, the second starts
    // at 38.
    PutU32(table, slot + 4, static_cast<uint32_t>(table.size()));
    PutU32(table, slot + 8, static_cast<uint32_t>(text.size()));
    for (char16_t w : text) {
      table.push_back(static_cast<unsigned char>(w & 0xFF));
      table.push_back(static_cast<unsigned char>(w >> 8));
    }
    slot += 12;
  }
  return true;
}

}  // namespace resources
