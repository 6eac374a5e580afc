// str0_compiler: the build's compiler of string tables.
//
//   str0_compiler <output.cpp> <table.txt>...
//
// Each input is the UTF-8 source of one string table, named after the table
// ("QB_GENERAL_STRINGS.txt"). A line is "id<TAB>text": a decimal id
// (unsigned 32-bit) and the text, taken verbatim up to the end of the line
// (a final CR is dropped). Empty lines and lines starting with '#' are
// skipped. Ids must be unique in a table; every character of a text must
// exist in the engine's ANSI code page (Windows-1252), since the engine can
// show no other.
//
// The output is a C++ source that defines platform::EmbeddedResources():
// every table in the "STR0" format (foundation/string_resource.h) as a byte
// array. Any error in an input stops the build with "file:line: reason".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/code_pages.h"

namespace {

struct Table {
  std::string name;
  std::vector<unsigned char> bytes;
};

[[noreturn]] void Fail(const std::string& where, const std::string& why) {
  std::cerr << where << ": " << why << "\n";
  std::exit(1);
}

// Strict UTF-8 to UTF-16; false on a malformed sequence.
bool Utf8ToUtf16(const std::string& in, std::u16string& out) {
  out.clear();
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp;
    int extra;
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
    if (i + static_cast<size_t>(extra) >= in.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(in[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += static_cast<size_t>(extra) + 1;
  }
  return true;
}

void PutU32(std::vector<unsigned char>& out, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<unsigned char>(v >> (8 * k));
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = file.find('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

Table Compile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path, "cannot be read");
  std::map<uint32_t, std::u16string> entries;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string where = path + ":" + std::to_string(number);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    if (tab == std::string::npos || tab == 0) Fail(where, "expected id<TAB>text");
    uint64_t id = 0;
    for (size_t k = 0; k < tab; ++k) {
      char d = line[k];
      if (d < '0' || d > '9') Fail(where, "id is not a decimal number");
      id = id * 10 + static_cast<uint64_t>(d - '0');
      if (id > 0xFFFFFFFFull) Fail(where, "id does not fit 32 bits");
    }
    std::u16string text;
    if (!Utf8ToUtf16(line.substr(tab + 1), text)) Fail(where, "text is not valid UTF-8");
    for (char16_t w : text) {
      if (platform::WideCharToAnsi(w) == '?' && w != u'?') {
        Fail(where, "text holds a character outside Windows-1252");
      }
    }
    if (!entries.emplace(static_cast<uint32_t>(id), text).second) {
      Fail(where, "duplicate id " + std::to_string(id));
    }
  }
  Table table;
  table.name = BaseName(path);
  size_t directory_end = 8 + 12 * entries.size();
  table.bytes.assign(directory_end, 0);
  table.bytes[0] = 'S';
  table.bytes[1] = 'T';
  table.bytes[2] = 'R';
  table.bytes[3] = '0';
  PutU32(table.bytes, 4, static_cast<uint32_t>(entries.size()));
  size_t slot = 8;
  for (const auto& [id, text] : entries) {
    PutU32(table.bytes, slot, id);
    PutU32(table.bytes, slot + 4, static_cast<uint32_t>(table.bytes.size()));
    PutU32(table.bytes, slot + 8, static_cast<uint32_t>(text.size()));
    for (char16_t w : text) {
      table.bytes.push_back(static_cast<unsigned char>(w & 0xFF));
      table.bytes.push_back(static_cast<unsigned char>(w >> 8));
    }
    slot += 12;
  }
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("str0_compiler", "usage: str0_compiler <output.cpp> <table.txt>...");
  std::vector<Table> tables;
  for (int i = 2; i < argc; ++i) tables.push_back(Compile(argv[i]));

  std::ostringstream out;
  out << "// Generated by str0_compiler from the string tables of resources/.\n"
         "// Do not edit.\n"
         "#include \"platform/resources.h\"\n\n"
         "namespace {\n\n";
  for (size_t t = 0; t < tables.size(); ++t) {
    out << "// " << tables[t].name << "\n";
    out << "const unsigned char kTable" << t << "[] = {";
    const std::vector<unsigned char>& b = tables[t].bytes;
    for (size_t k = 0; k < b.size(); ++k) {
      if (k % 16 == 0) out << "\n   ";
      out << " " << static_cast<unsigned>(b[k]) << ",";
    }
    out << "\n};\n\n";
  }
  out << "const platform::EmbeddedResource kResources[] = {\n";
  for (size_t t = 0; t < tables.size(); ++t) {
    out << "    {\"" << tables[t].name << "\", kTable" << t << ", sizeof kTable" << t
        << "},\n";
  }
  if (tables.empty()) out << "    {\"\", nullptr, 0},\n";
  out << "};\n\n}  // namespace\n\n"
         "namespace platform {\n\n"
         "std::span<const EmbeddedResource> EmbeddedResources() {\n"
         "  return std::span<const EmbeddedResource>(kResources, "
      << tables.size()
      << ");\n}\n\n"
         "}  // namespace platform\n";

  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.str();
  file.close();
  if (!file) Fail(argv[1], "cannot be written");
  return 0;
}
