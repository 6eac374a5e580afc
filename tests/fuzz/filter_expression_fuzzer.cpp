// Fuzz target: a record filter's expression tree (client/record_filters.h)
// made of arbitrary bytes, added to a cursor over a small table and walked.
//
// The input is the caller's expression: the filter copies as many bytes as
// the header's total size says, so the input is handed over zero-padded to
// 65536 bytes and the copy never reads beyond the caller's buffer. Whatever
// the bytes, the filter is kept; walked forward and backward over the
// table, it accepts the same records both ways, every walk ends, a tree that
// failed the structural check accepts none, and the deactivated filter
// accepts all. The sanitizers see that nothing reads outside the copy.
//
// The table (a fake cursor, tests/client/fake_cursor.h) holds a field of
// every type a filter compares; the seeds (qb_fuzz_seeds) are sound trees
// over its field names, which the replay requires to pass the check.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/handle_registry.h"
#include "client/record_filters.h"
#include "tests/client/fake_cursor.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using qbfuzz::Fail;

constexpr size_t kCallerBuffer = 65536;

// KEY, SMALL, NAME, DAY, CLOCK, PRICE, FLAG, COUNT, LONGTEXT, RAW, WORD,
// EXTENDED, STAMP: the names the seeds use.
std::vector<TFakeField> Fields() {
  return {{"KEY", fldINT32, qbfldInt32, 4},          {"SMALL", fldINT16, qbfldInt16, 2},
          {"NAME", fldZSTRING, qbfldZStr, 11},       {"DAY", fldDATE, qbfldDate4, 4},
          {"CLOCK", fldTIME, qbfldTime4, 4},         {"PRICE", fldFLOAT, qbfldFloat8, 8},
          {"FLAG", fldBOOL, qbfldBool, 1},           {"COUNT", fldUINT32, qbfldUInt32, 4},
          {"LONGTEXT", fldZSTRING, qbfldZStr, 301},  {"RAW", fldBYTES, qbfldBytes, 4},
          {"WORD", fldUINT16, qbfldUInt16, 2},       {"EXTENDED", fldFLOATIEEE, qbfldFloat10, 10},
          {"STAMP", fldTIMESTAMP, qbfldDateTime8, 8}};
}

// Row k (1..4) fills every field from a pattern of k; row 5 holds only its
// key, every other field null.
TGraniteOwned<TFakeCursor> OpenTable() {
  TGraniteOwned<TFakeCursor> fake(qbCreate<TFakeCursor>(nullptr, nullptr, "FUZZ", Fields()));
  fake->UseKey({1});
  const char* names[] = {"Smith", "smith", "Jones", ""};
  for (int32_t k = 1; k <= 4; ++k) {
    std::vector<uint8_t> record = fake->NewRecord();
    fake->Put(record, 1, k);
    fake->Put(record, 2, static_cast<int16_t>(k * 37 - 100));
    fake->PutBytes(record.data(), 3, names[k - 1], std::strlen(names[k - 1]) + 1);
    fake->Put(record, 4, int32_t{730119} + k);
    fake->Put(record, 5, int32_t{k * 20000000});
    fake->Put(record, 6, k * 33.25 - 50);
    fake->Put(record, 7, static_cast<uint8_t>(k & 1));
    fake->Put(record, 8, static_cast<uint32_t>(0x7FFFFFFFu * (k - 1)));
    std::vector<uint8_t> text(300, static_cast<uint8_t>('a' + k));
    text.push_back(0);
    fake->PutBytes(record.data(), 9, text.data(), text.size());
    fake->Put(record, 10, static_cast<uint32_t>(0x61006200u + static_cast<uint32_t>(k)));
    fake->Put(record, 11, static_cast<uint16_t>(k * 20000));
    const uint8_t extended[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, static_cast<uint8_t>(k), 0x40};
    fake->PutBytes(record.data(), 12, extended, sizeof extended);
    fake->Put(record, 13, k * 86400000.0 * 700000);
    fake->AddRow(record);
  }
  std::vector<uint8_t> blank = fake->NewRecord();
  fake->Put(blank, 1, int32_t{5});
  fake->AddRow(blank);
  fake->Open();
  for (uint16_t n = 1; n <= Fields().size(); ++n) {
    TFieldCacheItem* item = nullptr;
    fake->GetFieldCacheItem(n, item);
  }
  return fake;
}

// The keys a walk delivers, in table order; forward from the beginning or
// backward from the end. A walk that does not end fails.
std::vector<int32_t> Walk(TFakeCursor& fake, bool forward) {
  std::vector<int32_t> keys;
  std::vector<uint8_t> record(fake.LayoutSize());
  if (forward) {
    fake.SetToBegin();
  } else {
    fake.SetToEnd();
  }
  for (size_t steps = 0;; ++steps) {
    if (steps > fake.RowCount()) Fail("a filtered walk did not end");
    const TqbResult result = forward ? fake.GetNextRecord(dbiNOLOCK, record.data(), nullptr)
                                     : fake.GetPriorRecord(dbiNOLOCK, record.data(), nullptr);
    if (result != kqbResSuccess) {
      if (result != (forward ? kqbResEndOfTable : kqbResBeginOfTable)) {
        Fail("a filtered walk ended with another code", std::to_string(result));
      }
      break;
    }
    const int32_t key = fake.Get<int32_t>(record.data(), 1);
    if (forward) {
      keys.push_back(key);
    } else {
      keys.insert(keys.begin(), key);
    }
  }
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> caller(kCallerBuffer, 0);
  std::memcpy(caller.data(), data, std::min(size, kCallerBuffer));
  TGraniteOwned<TFakeCursor> fake = OpenTable();
  const std::vector<int32_t> all = Walk(*fake, true);

  hDBIFilter handle{};
  if (fake->AddFilter(7, 1, true, caller.data(), nullptr, handle) != kqbResSuccess) {
    Fail("a filter was not added");
  }
  TFilterListItem* filter = qbLookUp<TFilterListItem>(handle);
  if (filter == nullptr) Fail("the added filter has no handle");
  if (std::memcmp(filter->Expression(), caller.data(), filter->ExpressionSize()) != 0) {
    Fail("the copy differs from the caller's expression");
  }
  const bool sound = filter->ExpressionSound();
  if (!sound && qbfuzz::SoundInputsExpected()) Fail("a sound tree failed the check");

  fake->ActivateFilter(handle);
  const std::vector<int32_t> forward = Walk(*fake, true);
  const std::vector<int32_t> backward = Walk(*fake, false);
  if (forward != backward) Fail("the walks disagree");
  if (!sound && !forward.empty()) Fail("a tree that failed the check accepted a record");
  uint32_t count = 0;
  fake->SetToBegin();
  if (fake->GetRecordCount(count) != kqbResSuccess || count != forward.size()) {
    Fail("the count disagrees with the walk");
  }

  FILTERInfo info{};
  if (fake->GetFilterInfo(handle, 0, 0, info) != kqbResSuccess || info.bActive != 1) {
    Fail("the active filter is not described");
  }
  if (fake->DeactivateFilter(handle) != kqbResSuccess) Fail("the filter did not deactivate");
  if (Walk(*fake, true) != all) Fail("an inactive filter refused a record");
  if (fake->DropFilter(handle) != kqbResSuccess) Fail("the filter was not dropped");
  if (qbHandleRegistry().KindOf(handle.id) != TqbHandleKind::kNone) Fail("a dropped handle lives");
  return 0;
}
