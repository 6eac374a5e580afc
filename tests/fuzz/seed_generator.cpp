// Writes the seed corpora of the fuzz targets, built through the engine's
// own API, into <folder>/<target>/:
//   table_file         bundles of the seed tables (seed_tables.h), each in
//                      three lengths (see table_file_fuzzer.cpp)
//   table_patch        every seed table with every ending, unpatched
//   dictionary_stream  the stream forms of those tables' dictionaries, also
//                      with an index descriptor behind
//   component_stream   the same forms behind a cut byte
//   string_resource    the program's own string tables
//   bde_values         field lengths around each type's edges, each with a
//                      few byte patterns (zeros, ones, text, numbers)
//   filter_expression  sound filter trees over the filter fuzz table's
//                      fields: every field against constants of several
//                      types, logic, blanks, names that are no fields, deep
//                      and long trees
//   server_requests    scripts of requests of every code of the families
//                      from databases to BLOBs, at their layouts' offsets
//                      (server_requests.h)
// Usage: qb_fuzz_seeds <folder>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/data_dictionary.h"
#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "platform/byte_order.h"
#include "platform/memory_stream.h"
#include "platform/resources.h"
#include "server/storage/blob_storage.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/record_storage.h"
#include "server/storage/table_file.h"
#include "tests/client/filter_expressions.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/seed_tables.h"
#include "tests/fuzz/server_requests.h"

namespace {

namespace fs = std::filesystem;

void WriteSeed(const fs::path& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  fs::create_directories(folder);
  qbfuzz::WriteFileBytes(folder / name, bytes);
}

// The filter fuzz table's fields (filter_expression_fuzzer.cpp).
const char* const kFilterFields[] = {"KEY",   "SMALL",    "NAME",  "DAY",      "CLOCK",
                                     "PRICE", "FLAG",     "COUNT", "LONGTEXT", "RAW",
                                     "WORD",  "EXTENDED", "STAMP"};

void WriteFilterSeeds(const fs::path& folder) {
  const CANOp comparisons[] = {canEQ, canNE, canGT, canLT, canGE, canLE};
  const std::vector<std::pair<std::string, TqbExprNode>> constants = {
      {"int16", qbExprInt16(-63)},     {"int32", qbExprInt32(2)},
      {"uint16", qbExprUInt16(40000)}, {"uint32", qbExprUInt32(0x7FFFFFFFu)},
      {"float", qbExprFloat(16.5)},    {"text", qbExprText("Smith")},
      {"date", qbExprDate(730121)},    {"time", qbExprTime(40000000)},
      {"bool", qbExprBool(true)},      {"datetext", qbExprText("2000-01-02")},
  };
  size_t n = 0;
  for (const char* field : kFilterFields) {
    for (const auto& [kind, constant] : constants) {
      const CANOp op = comparisons[n++ % std::size(comparisons)];
      WriteSeed(folder, std::string(field) + "_" + kind,
                qbBuildExpr(qbExprBinary(op, qbExprField(field), constant)).bytes);
    }
  }
  TqbExprNode chain = qbExprBinary(canEQ, qbExprField("KEY"), qbExprInt32(3));
  for (int i = 0; i < 300; ++i) chain = qbExprUnary(canNOT, std::move(chain));
  const std::vector<std::pair<std::string, TqbExprNode>> trees = {
      {"and_or",
       qbExprBinary(canOR,
                    qbExprBinary(canAND, qbExprBinary(canGT, qbExprField("KEY"), qbExprInt32(1)),
                                 qbExprUnary(canNOTBLANK, qbExprField("NAME"))),
                    qbExprUnary(canISBLANK, qbExprField("PRICE")))},
      {"compare_case", qbExprCompare(canEQ, true, 0, qbExprField("NAME"), qbExprText("SMITH"))},
      {"compare_partial",
       qbExprCompare(canGE, false, 3, qbExprField("LONGTEXT"), qbExprText("ccc"))},
      {"long_text",
       qbExprBinary(canLT, qbExprField("LONGTEXT"), qbExprText(std::string(300, 'c')))},
      {"names", qbExprBinary(canEQ, qbExprField("NAME"), qbExprField("\"Smith\""))},
      {"two_fields", qbExprBinary(canLE, qbExprField("SMALL"), qbExprField("WORD"))},
      {"continue", qbExprBinary(canAND, qbExprContinue(1), qbExprBare(nodeTUPLE))},
      {"not_chain", chain},
  };
  for (const auto& [name, tree] : trees) WriteSeed(folder, name, qbBuildExpr(tree).bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qb_fuzz_seeds <folder>\n");
    return 2;
  }
  const fs::path out = argv[1];
  try {
    for (const char* target :
         {"table_file", "table_patch", "dictionary_stream", "component_stream", "string_resource",
          "bde_values", "filter_expression", "server_requests"}) {
      fs::remove_all(out / target);
    }
    for (const qbfuzz::SeedTable& table : qbfuzz::MakeSeedTables()) {
      const std::string& name = table.name;
      std::vector<uint8_t> form = table.dictionary_form;
      WriteSeed(out / "dictionary_stream", name, form);
      // With an index descriptor behind it, for a new index on field 0.
      TqbIndexDescRec extra;
      extra.name = "Extra";
      extra.field_count = 1;
      extra.key_length = table.first_field_length + 1;
      std::vector<uint8_t> with_index = form;
      with_index.resize(form.size() + kqbIndexDescBytes);
      qbIndexDescToBytes(extra, with_index.data() + form.size());
      WriteSeed(out / "dictionary_stream", name + "_index", with_index);

      form.insert(form.begin(), uint8_t{0});
      WriteSeed(out / "component_stream", name, form);
      form[0] = 5;
      WriteSeed(out / "component_stream", name + "_cut", form);

      // The table fuzzer ends its changes by the input's length mod 3
      // (commit, fail-safe commit, rollback): one seed for each, padded at
      // the end of the last file.
      std::vector<uint8_t> bundle = qbfuzz::PackBundle(table.files);
      for (size_t ending = 0; ending < 3; ++ending) {
        while (bundle.size() % 3 != ending) bundle.push_back(0);
        WriteSeed(out / "table_file", name + "_" + std::to_string(ending), bundle);
      }
    }
    // The patch fuzzer: each seed table with each ending, unpatched.
    const size_t tables = qbfuzz::MakeSeedTables().size();
    for (size_t t = 0; t < tables; ++t) {
      for (uint8_t ending = 0; ending < 3; ++ending) {
        WriteSeed(out / "table_patch", std::to_string(t) + "_" + std::to_string(ending),
                  {static_cast<uint8_t>(t), ending});
      }
    }
    // The value conversions: a length word, then the bytes of the field and
    // the value (bde_values_fuzzer.cpp).
    std::vector<std::pair<std::string, std::vector<uint8_t>>> patterns = {
        {"zeros", std::vector<uint8_t>(16, 0)},
        {"ones", std::vector<uint8_t>(16, 0xFF)},
        {"text", {'Q', 'u', 'i', 'l', 'l', 0, 0xE9, 0x80, 0x9D, 'x', 0, 0}},
    };
    std::vector<uint8_t> numbers(24);
    platform::StoreI32LE(numbers.data(), 146097);  // 1 January 2000 as an engine day
    platform::StoreU64LE(numbers.data() + 4, 0x4028B0F27BB2FEC5u);  // 12.3456
    platform::StoreI64LE(numbers.data() + 12, 123456);
    platform::StoreI32LE(numbers.data() + 20, 43200);  // noon
    patterns.emplace_back("numbers", numbers);
    for (const uint16_t units : {0, 1, 2, 3, 4, 8, 10, 30, 255, 256, 8192, 8193}) {
      for (const auto& [pattern, bytes] : patterns) {
        std::vector<uint8_t> seed(2);
        // The fuzzer reads the top bit as "14 bits of length", else the low byte.
        platform::StoreU16LE(seed.data(), units > 0xFF ? units | 0x8000 : units);
        seed.insert(seed.end(), bytes.begin(), bytes.end());
        WriteSeed(out / "bde_values", "u" + std::to_string(units) + "_" + pattern, seed);
      }
    }
    WriteFilterSeeds(out / "filter_expression");
    for (const platform::EmbeddedResource& r : platform::EmbeddedResources()) {
      WriteSeed(out / "string_resource", r.name, std::vector<uint8_t>(r.data, r.data + r.size));
    }
    for (const auto& [name, script] : qbfuzz::MakeRequestSeeds()) {
      WriteSeed(out / "server_requests", name, script);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qb_fuzz_seeds: %s\n", e.what());
    return 1;
  }
  std::printf("seeds written to %s\n", out.c_str());
  return 0;
}
