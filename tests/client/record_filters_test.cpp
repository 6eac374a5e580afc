// Record filters over the fake cursor: the filter operations and handles,
// acceptance by callbacks and expression trees, the comparison of filter
// values, and the structural check of malformed trees.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/base_cursor.h"
#include "client/handle_registry.h"
#include "client/record_filters.h"
#include "tests/client/fake_cursor.h"
#include "tests/client/filter_expressions.h"

namespace {

// The values are field numbers counted from 1, in the order of the FilterFields list, so a field
// added here must take the same place there: kName is 3 and "NAME" is the third entry.
enum Field : uint16_t {
  kKey = 1,
  kSmall,
  kName,
  kDay,
  kClock,
  kPrice,
  kFlag,
  kCount,
  kLongText,
  kRaw,
  kWord,
};

// Each entry gives name, logical type, physical type and length in bytes. The text lengths include
// the closing NUL: 301 bytes hold the 300 characters of kLong300, and NAME has room for 10.
std::vector<TFakeField> FilterFields() {
  return {{"KEY", fldINT32, qbfldInt32, 4},         {"SMALL", fldINT16, qbfldInt16, 2},
          {"NAME", fldZSTRING, qbfldZStr, 11},      {"DAY", fldDATE, qbfldDate4, 4},
          {"CLOCK", fldTIME, qbfldTime4, 4},        {"PRICE", fldFLOAT, qbfldFloat8, 8},
          {"FLAG", fldBOOL, qbfldBool, 1},          {"COUNT", fldUINT32, qbfldUInt32, 4},
          {"LONGTEXT", fldZSTRING, qbfldZStr, 301}, {"RAW", fldBYTES, qbfldBytes, 4},
          {"WORD", fldUINT16, qbfldUInt16, 2}};
}

constexpr int32_t kJan1st2000 = 730120;  // BDE day count
const std::string kLong300(300, 'a');

// One full row in C++ types, each as wide as the field it fills. The day counts from 0001-01-01 as
// day 1, and the clock is in milliseconds since midnight: 45000000 is 12 * 3600000 + 30 * 60000,
// or 12:30:00.
struct RowValues {
  int32_t key;
  int16_t small;
  std::string name;
  int32_t day;
  int32_t clock;
  double price;
  bool flag;
  uint32_t count;
  std::string long_text;
  std::vector<uint8_t> raw;
  uint16_t word;
};

// Writes the text with its closing NUL, so one byte more than the text has characters; the text
// must therefore be at least one shorter than the field's length.
void PutText(TFakeCursor& fake, std::vector<uint8_t>& record, uint16_t field,
             const std::string& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  fake.PutBytes(record.data(), field, bytes.data(), bytes.size());
}

// Rows 1, 2 and 4 hold every field; row 3 holds only its key.
//   key small name    day          clock     price flag count      long      raw    word
//   1   7     Smith   2000-01-01   12:30:00  7.0   1    7          300 a     ab0c   7
//   2   100   smith   2000-01-02   00:00:00  99.5  0    100        299 a+b   abcd   65535
//   4   -7    Jones   0001-01-01   23:59:59  -1.5  0    4294967295 short     0000   0
TGraniteOwned<TFakeCursor> OpenFilterFake() {
  TGraniteOwned<TFakeCursor> fake(
      qbCreate<TFakeCursor>(nullptr, nullptr, "FILTERS", FilterFields()));
  // With KEY as the key, walks deliver keys 1, 2, 3, 4 although the row with key 3 is added last.
  // The expected lists of the tests rest on this order.
  fake->UseKey({kKey});
  const std::vector<RowValues> rows = {
      {1, 7, "Smith", kJan1st2000, 45000000, 7.0, true, 7, kLong300, {'a', 'b', 0, 'c'}, 7},
      {2,
       100,
       "smith",
       kJan1st2000 + 1,
       0,
       99.5,
       false,
       100,
       std::string(299, 'a') + "b",
       {'a', 'b', 'c', 'd'},
       65535},
      {4, -7, "Jones", 1, 86399999, -1.5, false, 4294967295u, "short", {0, 0, 0, 0}, 0},
  };
  for (const RowValues& v : rows) {
    std::vector<uint8_t> record = fake->NewRecord();
    fake->Put(record, kKey, v.key);
    fake->Put(record, kSmall, v.small);
    PutText(*fake, record, kName, v.name);
    fake->Put(record, kDay, v.day);
    fake->Put(record, kClock, v.clock);
    fake->Put(record, kPrice, v.price);
    // FLAG is declared one byte long, so the bool goes in as an explicit uint8_t of 0 or 1.
    fake->Put(record, kFlag, static_cast<uint8_t>(v.flag ? 1 : 0));
    fake->Put(record, kCount, v.count);
    PutText(*fake, record, kLongText, v.long_text);
    fake->PutBytes(record.data(), kRaw, v.raw.data(), v.raw.size());
    fake->Put(record, kWord, v.word);
    fake->AddRow(record);
  }
  // Only KEY is put into this record, which leaves the other fields blank for the ISBLANK and
  // blank-ordering cases. It is the fourth row added, so row 4 holds key 3 and row 3 holds key 4.
  std::vector<uint8_t> blank = fake->NewRecord();
  fake->Put(blank, kKey, int32_t{3});
  fake->AddRow(blank);
  fake->Open();
  // The client cursor caches its fields when it opens; names are found only
  // among cached fields.
  for (uint16_t n = 1; n <= FilterFields().size(); ++n) {
    TFieldCacheItem* item = nullptr;
    fake->GetFieldCacheItem(n, item);
  }
  return fake;
}

// The keys of the records a forward walk from the beginning delivers.
std::vector<int32_t> Walk(TFakeCursor& fake) {
  std::vector<int32_t> keys;
  std::vector<uint8_t> record(fake.LayoutSize());
  fake.SetToBegin();
  // Any result but success ends the loop, so a failing read looks like the end of the table here.
  // A test that must tell them apart checks LastError afterwards.
  while (fake.GetNextRecord(dbiNOLOCK, record.data(), nullptr) == kqbResSuccess) {
    keys.push_back(fake.Get<int32_t>(record.data(), kKey));
  }
  return keys;
}

// The same, backward from the end.
std::vector<int32_t> WalkBack(TFakeCursor& fake) {
  std::vector<int32_t> keys;
  std::vector<uint8_t> record(fake.LayoutSize());
  fake.SetToEnd();
  while (fake.GetPriorRecord(dbiNOLOCK, record.data(), nullptr) == kqbResSuccess) {
    // Inserting at the front turns the backward order round, so one ascending list of expected
    // keys serves for both directions.
    keys.insert(keys.begin(), fake.Get<int32_t>(record.data(), kKey));
  }
  return keys;
}

// Adds a filter with priority 0 that may not abort, then activates it. Malformed trees come
// through here as well, so both calls are expected to succeed for them too. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
hDBIFilter AddActive(TFakeCursor& fake, const TqbBuiltExpr& expr, pfGENFilter callback = nullptr,
                     uint32_t client_data = 0) {
  hDBIFilter filter{};
  // Only a pointer to the tree is passed, so its length can come only from the total size written
  // inside the tree. The malformed cases that patch that word depend on this.
  EXPECT_EQ(fake.AddFilter(client_data, 0, false, expr.bytes.data(), callback, filter), 0);
  EXPECT_EQ(fake.ActivateFilter(filter), 0);
  return filter;
}

// Gives the tests the filter object behind a handle, for ExpressionSound and CompareFilterValues,
// which are asked of the filter and not of the cursor.
TFilterListItem* FilterOf(hDBIFilter handle) {
  return qbLookUp<TFilterListItem>(handle);
}

TqbExprNode Eq(TqbExprNode a, TqbExprNode b) {
  return qbExprBinary(canEQ, std::move(a), std::move(b));
}

// The field is the first operand and the constant the second. The malformed trees patch nodes by
// number, with the field as node 1 and the constant as node 2, so swapping the operands would make
// those patches hit the wrong words.
TqbExprNode KeyIs(CANOp op, int32_t key) {
  return qbExprBinary(op, qbExprField("KEY"), qbExprInt32(key));
}

// ---- Acceptance by expression trees -----------------------------------------

struct TreeCase {
  const char* what;
  TqbExprNode tree;
  // Keys in ascending order, compared with both the forward and the backward walk.
  std::vector<int32_t> accepted;
};

// Each case runs one tree over the four records of a fresh cursor, so no filter of an earlier case
// can take part, and checks the accepted keys in both directions.
TEST(RecordFilterTrees, EvaluateOverTheRecords) {
  // Blanks explain many of the lists. Key 3 has a blank SMALL, which sorts below any constant, so
  // SMALL < 0 accepts it along with -7, while COUNT > -1 leaves it out. A blank NAME is not equal
  // even to the empty text, since that constant is not itself blank. Numbers compared with text
  // are padded with zeros: 5 digits for 16 bits, 10 for 32 bits. A time's text drops the
  // milliseconds, so 86399999 equals "23:59:59".
  const std::vector<TreeCase> cases = {
      // Numbers of different types compare by value.
      {"INT16 7 equals a UINT32 constant 7", Eq(qbExprField("SMALL"), qbExprUInt32(7)), {1}},
      {"7 equals 7.0", Eq(qbExprField("SMALL"), qbExprFloat(7.0)), {1}},
      {"100 is above 99.5", qbExprBinary(canGT, qbExprField("SMALL"), qbExprFloat(99.5)), {2}},
      {"99.5 is below 100, and a blank below everything",
       qbExprBinary(canLT, qbExprField("PRICE"), qbExprInt32(100)),
       {1, 2, 3, 4}},
      {"UINT32 4294967295 is above INT32 -1",
       qbExprBinary(canGT, qbExprField("COUNT"), qbExprInt32(-1)),
       {1, 2, 4}},
      {"INT16 below an INT16 constant",
       qbExprBinary(canLT, qbExprField("SMALL"), qbExprInt16(0)),
       {3, 4}},
      {"GE", KeyIs(canGE, 2), {2, 3, 4}},
      {"LE", KeyIs(canLE, 2), {1, 2}},
      {"NE", KeyIs(canNE, 2), {1, 3, 4}},
      // Texts of numbers.
      {"INT16 7 equals the ZSTRING 00007", Eq(qbExprField("SMALL"), qbExprText("00007")), {1}},
      {"INT16 -7 reads -00007", Eq(qbExprField("SMALL"), qbExprText("-00007")), {4}},
      {"UINT16 as text", Eq(qbExprField("WORD"), qbExprText("65535")), {2}},
      {"UINT32 as text", Eq(qbExprField("COUNT"), qbExprText("0000000100")), {2}},
      // Blanks.
      {"a blank field is not equal to a constant", Eq(qbExprField("NAME"), qbExprText("")), {}},
      {"a blank field is unequal to a constant",
       qbExprBinary(canNE, qbExprField("NAME"), qbExprText("Smith")),
       {2, 3, 4}},
      {"ISBLANK", qbExprUnary(canISBLANK, qbExprField("NAME")), {3}},
      {"NOTBLANK", qbExprUnary(canNOTBLANK, qbExprField("NAME")), {1, 2, 4}},
      // Logic.
      {"NOT of a comparison", qbExprUnary(canNOT, KeyIs(canEQ, 2)), {1, 3, 4}},
      {"NOT of a field that reads answers false", qbExprUnary(canNOT, qbExprField("KEY")), {}},
      {"AND", qbExprBinary(canAND, KeyIs(canGT, 1), KeyIs(canLT, 4)), {2, 3}},
      {"OR", qbExprBinary(canOR, KeyIs(canEQ, 1), KeyIs(canEQ, 4)), {1, 4}},
      {"CONTINUE not 0", qbExprContinue(1), {1, 2, 3, 4}},
      {"CONTINUE 0", qbExprContinue(0), {}},
      {"a field as the root answers its read", qbExprField("KEY"), {1, 2, 3, 4}},
      {"a BINARY node with no comparison operator",
       qbExprBinary(canNOT, qbExprField("KEY"), qbExprField("KEY")),
       {}},
      {"a COMPARE node with a logical operator",
       qbExprCompare(canAND, false, 0, qbExprContinue(1), qbExprContinue(1)),
       {}},
      {"TUPLE answers false", qbExprBare(nodeTUPLE), {}},
      {"UDF answers false", qbExprBare(nodeUDF), {}},
      {"class 0 answers false", qbExprBare(nodeNULL), {}},
      {"an unknown class answers false", qbExprBare(42), {}},
      // Texts.
      {"case matters in a BINARY node", Eq(qbExprField("NAME"), qbExprText("Smith")), {1}},
      {"COMPARE without case",
       qbExprCompare(canEQ, true, 0, qbExprField("NAME"), qbExprText("SMITH")),
       {1, 2}},
      {"COMPARE with case",
       qbExprCompare(canEQ, false, 0, qbExprField("NAME"), qbExprText("SMITH")),
       {}},
      {"COMPARE over a partial length",
       qbExprCompare(canEQ, false, 2, qbExprField("NAME"), qbExprText("Sm")),
       {1}},
      {"COMPARE over a partial length without case",
       qbExprCompare(canEQ, true, 2, qbExprField("NAME"), qbExprText("SM")),
       {1, 2}},
      {"a name that is no field compares as its text without quotes",
       Eq(qbExprField("NAME"), qbExprField("\"Smith\"")),
       {1}},
      {"two names that are no fields", Eq(qbExprField("\"ab\""), qbExprField("ab")), {1, 2, 3, 4}},
      {"BYTES against a text", Eq(qbExprField("RAW"), qbExprField("\"abcd\"")), {2}},
      {"an empty field name answers false", qbExprUnary(canNOTBLANK, qbExprField("")), {}},
      {"BOOL against a BOOL constant", Eq(qbExprField("FLAG"), qbExprBool(true)), {1}},
      // Dates and times.
      {"a date field against a text", Eq(qbExprField("DAY"), qbExprText("2000-01-01")), {1}},
      {"day 1 is 0001-01-01", Eq(qbExprField("DAY"), qbExprText("0001-01-01")), {4}},
      {"date texts sort as they count",
       qbExprBinary(canGT, qbExprField("DAY"), qbExprText("2000-01-01")),
       {2}},
      {"a date field against a date", Eq(qbExprField("DAY"), qbExprDate(kJan1st2000 + 1)), {2}},
      {"a time field against a text", Eq(qbExprField("CLOCK"), qbExprText("12:30:00")), {1}},
      {"the last millisecond", Eq(qbExprField("CLOCK"), qbExprText("23:59:59")), {4}},
      {"a time field against a time", Eq(qbExprField("CLOCK"), qbExprTime(0)), {2}},
      // Values over 256 bytes are held whole.
      {"a 300-character field against a 300-character constant",
       Eq(qbExprField("LONGTEXT"), qbExprText(kLong300)),
       {1}},
      {"the constant first", Eq(qbExprText(kLong300), qbExprField("LONGTEXT")), {1}},
      {"a difference in the 300th character",
       qbExprBinary(canGT, qbExprField("LONGTEXT"), qbExprText(kLong300)),
       {2, 4}},
      {"a 300-character constant against a name",
       Eq(qbExprText(kLong300), qbExprField("\"" + kLong300 + "\"")),
       {1, 2, 3, 4}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.what);
    TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
    const hDBIFilter filter = AddActive(*fake, qbBuildExpr(c.tree));
    ASSERT_NE(FilterOf(filter), nullptr);
    // A tree that fails the structural check refuses every record, just as a sound tree that
    // answers false does. Without this line the cases that expect an empty list could pass for the
    // wrong reason.
    EXPECT_TRUE(FilterOf(filter)->ExpressionSound());
    EXPECT_EQ(Walk(*fake), c.accepted);
    EXPECT_EQ(WalkBack(*fake), c.accepted);
  }
}

// Counts field reads to show the short circuit. KEY is read for all 4 records. With KEY = 1, AND
// reads SMALL only for key 1, giving 4 + 1 = 5, and OR reads it for the other three, giving 4 + 3
// = 7. With KEY = 99, AND never needs SMALL and stays at 4, and OR always does, giving 8.
TEST(RecordFilterTrees, AndAndOrReadTheSecondOperandOnlyWhenItDecides) {
  struct Case {
    CANOp op;
    int32_t first_key;
    int expected_reads;  // GetField calls over the four records
  };
  // The first operand reads KEY; the second reads SMALL.
  for (const Case& c :
       {Case{canAND, 1, 5}, Case{canAND, 99, 4}, Case{canOR, 1, 7}, Case{canOR, 99, 8}}) {
    TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
    AddActive(*fake, qbBuildExpr(qbExprBinary(c.op, KeyIs(canEQ, c.first_key),
                                              Eq(qbExprField("SMALL"), qbExprInt16(7)))));
    // Taken after the filter is added, so that reads made while opening and adding do not enter
    // the difference.
    const int before = fake->Calls("GetField");
    Walk(*fake);
    EXPECT_EQ(fake->Calls("GetField") - before, c.expected_reads) << c.op << " " << c.first_key;
  }
}

TEST(RecordFilterTrees, AFailingFieldReadRefusesAndLeavesTheWalkToEnd) {
  TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
  AddActive(*fake, qbBuildExpr(KeyIs(canGE, 0)));
  // While this is set the tree cannot read KEY, so it refuses each record. The walk then runs to
  // its natural end, and LastError gives the end of the table instead of the injected code.
  fake->Fail("GetField", kqbResInvalidParameter);
  EXPECT_EQ(Walk(*fake), std::vector<int32_t>{});
  EXPECT_EQ(fake->LastError(), kqbResEndOfTable);
  fake->Heal("GetField");
  // The same filter works again once reads succeed, so a failed read leaves no lasting mark on it.
  EXPECT_EQ(Walk(*fake), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST(RecordFilterTrees, FiltersApplyToEveryMove) {
  TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
  AddActive(*fake, qbBuildExpr(qbExprUnary(canNOT, KeyIs(canEQ, 2))));
  std::vector<uint8_t> record(fake->LayoutSize());
  fake->SetToBegin();
  // Two steps from the beginning count only accepted records: key 1 is the first, key 2 is passed
  // over, and key 3 is the second.
  ASSERT_EQ(fake->GetRelativeRecord(2, dbiNOLOCK, record.data(), nullptr), 0);
  EXPECT_EQ(fake->Get<int32_t>(record.data(), kKey), 3);
  // The current record read under a lock, then refused: the lock moves on
  // (row 2 holds key 2, row 4 key 3).
  fake->StandOn(2);
  ASSERT_EQ(fake->GetRecord(dbiWRITELOCK, record.data(), nullptr), 0);
  EXPECT_EQ(fake->Get<int32_t>(record.data(), kKey), 3);
  // The whole log is compared, so nothing earlier in the test may take a lock; the relative move
  // above passes dbiNOLOCK for that reason. The refused row is unlocked before the next one is
  // locked, so just one lock remains.
  EXPECT_EQ(fake->LockLog(), (std::vector<std::string>{"lock 2 1", "unlock 2", "lock 4 1"}));
  uint32_t count = 0;
  EXPECT_EQ(fake->GetRecordCount(count), 0);
  // The count covers accepted records only: four rows less key 2.
  EXPECT_EQ(count, 3u);
}

// ---- Callbacks --------------------------------------------------------------

struct CallbackLog {
  // One entry for each call, as client data, key and number joined by colons, such as "77:1:0".
  std::vector<std::string> calls;
  // Returned by the callback as it stands: 0 refuses the record and any other value accepts it.
  int16_t answer = 1;
};
// A filter callback is a plain function pointer and cannot capture anything, so the log is reached
// through this global. A test must set it before the first walk and clear it before its local log
// goes out of scope.
CallbackLog* g_log = nullptr;

int16_t LoggingCallback(uint32_t client_data, uint8_t* record, uint32_t number) {
  int32_t key = 0;
  // KEY is the first field, so its four bytes start the record. Copying them out avoids reading an
  // int32_t through a pointer that may not be aligned.
  std::memcpy(&key, record, sizeof key);
  g_log->calls.push_back(std::to_string(client_data) + ":" + std::to_string(key) + ":" +
                         std::to_string(number));
  return g_log->answer;
}

// Refuses exactly one record, so a test can tell from the missing key whether this callback was
// asked.
int16_t RefuseKey2(uint32_t, uint8_t* record, uint32_t) {
  int32_t key = 0;
  std::memcpy(&key, record, sizeof key);
  return key == 2 ? 0 : 1;
}

TEST(RecordFilterCallbacks, TheCallbackDecidesBeforeTheTree) {
  CallbackLog log;
  g_log = &log;
  TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
  hDBIFilter filter{};
  const TqbBuiltExpr tree = qbBuildExpr(KeyIs(canGE, 0));
  ASSERT_EQ(fake->AddFilter(77, 0, false, tree.bytes.data(), LoggingCallback, filter), 0);
  ASSERT_EQ(fake->ActivateFilter(filter), 0);
  log.answer = 0;
  // The baseline for both walks: the count must stay here while the callback refuses, and must
  // rise once it accepts and the tree is evaluated.
  const int reads = fake->Calls("GetField");
  EXPECT_EQ(Walk(*fake), std::vector<int32_t>{});
  EXPECT_EQ(fake->Calls("GetField"), reads) << "a refusing callback evaluates nothing";
  EXPECT_EQ(log.calls, (std::vector<std::string>{"77:1:0", "77:2:0", "77:3:0", "77:4:0"}));
  // The value is neither 0 nor 1, to show that any nonzero answer accepts.
  log.answer = 5;
  EXPECT_EQ(Walk(*fake), (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_GT(fake->Calls("GetField"), reads);
  g_log = nullptr;
}

TEST(RecordFilterCallbacks, FiltersAreAskedInTheOrderAddedUntilOneRefuses) {
  CallbackLog log;
  g_log = &log;
  TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
  hDBIFilter first{};
  hDBIFilter second{};
  // The second was added with the higher priority; the order still rules.
  ASSERT_EQ(fake->AddFilter(1, 9, false, nullptr, RefuseKey2, first), 0);
  ASSERT_EQ(fake->AddFilter(2, 1, false, nullptr, LoggingCallback, second), 0);
  // The nil handle activates both filters in one call.
  ASSERT_EQ(fake->ActivateFilter(hDBIFilter{0}), 0);
  EXPECT_EQ(Walk(*fake), (std::vector<int32_t>{1, 3, 4}));
  // There is no "2:2:0" entry: the first filter refused key 2, so the second was never asked about
  // it.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"2:1:0", "2:3:0", "2:4:0"}));
  g_log = nullptr;
}

// An active filter need not decide anything. With no callback and no tree to say no, the record
// passes, while FiltersActive still reports true.
TEST(RecordFilterCallbacks, AFilterWithNeitherAcceptsEveryRecord) {
  TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
  hDBIFilter filter{};
  ASSERT_EQ(fake->AddFilter(0, 0, false, nullptr, nullptr, filter), 0);
  ASSERT_EQ(fake->ActivateFilter(filter), 0);
  EXPECT_TRUE(fake->FiltersActive());
  EXPECT_EQ(Walk(*fake), (std::vector<int32_t>{1, 2, 3, 4}));
}

// ---- Operations and handles -------------------------------------------------

TEST(RecordFilterOperations, AddActivateDeactivateAndDescribe) {
  TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
  const TqbBuiltExpr tree = qbBuildExpr(KeyIs(canEQ, 4));
  hDBIFilter a{};
  hDBIFilter b{};
  // Callback and tree are both given and must both accept: RefuseKey2 drops key 2 and the tree
  // admits only key 4, hence the single key 4 whenever this filter is active.
  ASSERT_EQ(fake->AddFilter(11, 3, true, tree.bytes.data(), RefuseKey2, a), 0);
  ASSERT_EQ(fake->AddFilter(22, 4, false, nullptr, nullptr, b), 0);
  EXPECT_NE(a.id, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(qbHandleRegistry().KindOf(a.id), TqbHandleKind::kFilter);
  EXPECT_FALSE(fake->FiltersActive());
  EXPECT_EQ(Walk(*fake), (std::vector<int32_t>{1, 2, 3, 4})) << "filters start inactive";

  FILTERInfo info;
  // The fill gives every byte a value that matches none of the expectations, so a member that
  // GetFilterInfo left unwritten would show up below.
  std::memset(&info, 0xAB, sizeof info);
  ASSERT_EQ(fake->GetFilterInfo(a, 0, 0, info), 0);
  // The id is the filter's place in the list, counted from 0. The unary plus makes a plain
  // temporary, so the macro does not bind a reference to a member of the structure; the explicit
  // casts and copies below do the same for the other members.
  EXPECT_EQ(+info.iFilterId, 0);
  EXPECT_EQ(hDBIFilter{info.hFilter.id}, a);
  EXPECT_EQ(+info.iClientData, 11u);
  EXPECT_EQ(+info.iPriority, 3);
  EXPECT_EQ(+info.bCanAbort, 1);
  EXPECT_EQ(pfGENFilter(info.pfFilter), &RefuseKey2);
  ASSERT_NE(static_cast<void*>(info.pCanExpr), nullptr);
  EXPECT_NE(static_cast<void*>(info.pCanExpr), static_cast<const void*>(tree.bytes.data()))
      << "a private copy";
  EXPECT_EQ(std::memcmp(static_cast<void*>(info.pCanExpr), tree.bytes.data(), tree.bytes.size()),
            0);
  EXPECT_EQ(+info.bActive, 0);
  // The structure still holds the values of the first filter, so the null callback and null tree
  // below prove that they are written and not just left alone.
  ASSERT_EQ(fake->GetFilterInfo(b, 0, 0, info), 0);
  EXPECT_EQ(+info.iFilterId, 1);
  EXPECT_EQ(+info.bCanAbort, 0);
  EXPECT_EQ(pfGENFilter(info.pfFilter), nullptr);
  EXPECT_EQ(static_cast<void*>(info.pCanExpr), nullptr);
  ASSERT_EQ(fake->GetFilterInfo(hDBIFilter{0}, 0, 0, info), 0);
  EXPECT_EQ(hDBIFilter{info.hFilter.id}, a) << "nil describes the first filter";

  ASSERT_EQ(fake->ActivateFilter(a), 0);
  EXPECT_TRUE(fake->FiltersActive());
  ASSERT_EQ(fake->GetFilterInfo(a, 0, 0, info), 0);
  EXPECT_EQ(+info.bActive, 1);
  EXPECT_EQ(Walk(*fake), std::vector<int32_t>{4});
  CURProps props{};
  ASSERT_EQ(fake->GetCursorProps(props), 0);
  // Counts the filters in the list whether active or not; only the first is active here.
  EXPECT_EQ(+props.iFilters, 2);

  EXPECT_EQ(fake->DeactivateFilter(b), kqbResNotApplicable) << "b was never active";
  EXPECT_EQ(fake->LastError(), kqbResNotApplicable);
  EXPECT_EQ(fake->DeactivateFilter(a), 0);
  // The flag drops with the last active filter, although both filters are still in the list.
  EXPECT_FALSE(fake->FiltersActive());
  EXPECT_EQ(fake->DeactivateFilter(a), kqbResNotApplicable) << "the second time";
  EXPECT_EQ(Walk(*fake), (std::vector<int32_t>{1, 2, 3, 4}));

  // Nil activates and deactivates all.
  ASSERT_EQ(fake->ActivateFilter(hDBIFilter{0}), 0);
  // The second filter is active now too, but it has neither callback nor tree, so the result is
  // still decided by the first.
  EXPECT_EQ(Walk(*fake), std::vector<int32_t>{4});
  ASSERT_EQ(fake->DeactivateFilter(hDBIFilter{0}), 0);
  EXPECT_FALSE(fake->FiltersActive());
  ASSERT_EQ(fake->GetFilterInfo(b, 0, 0, info), 0);
  EXPECT_EQ(+info.bActive, 0);
}

TEST(RecordFilterOperations, DroppingOneOrAll) {
  TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
  hDBIFilter a{};
  hDBIFilter b{};
  ASSERT_EQ(fake->AddFilter(0, 0, false, nullptr, RefuseKey2, a), 0);
  ASSERT_EQ(fake->AddFilter(0, 0, false, nullptr, nullptr, b), 0);
  ASSERT_EQ(fake->ActivateFilter(a), 0);
  // Dropping an active filter needs no deactivation first. Its handle leaves the registry at once,
  // and the flag is worked out again from the filters that remain.
  ASSERT_EQ(fake->DropFilter(a), 0);
  EXPECT_EQ(fake->FilterList().Count(), 1);
  EXPECT_FALSE(fake->FiltersActive()) << "no active filter is left";
  EXPECT_EQ(qbHandleRegistry().KindOf(a.id), TqbHandleKind::kNone);
  FILTERInfo info{};
  ASSERT_EQ(fake->GetFilterInfo(hDBIFilter{0}, 0, 0, info), 0);
  EXPECT_EQ(hDBIFilter{info.hFilter.id}, b);
  // The id follows the position: this filter moved from 1 to 0 when the one before it was dropped,
  // so an id must not be kept across a drop.
  EXPECT_EQ(+info.iFilterId, 0);

  ASSERT_EQ(fake->ActivateFilter(b), 0);
  // Nil drops every filter. Unlike dropping a single one, this leaves FiltersActive as it was, so
  // the flag can be true with an empty list.
  ASSERT_EQ(fake->DropFilter(hDBIFilter{0}), 0);
  EXPECT_EQ(fake->FilterList().Count(), 0);
  EXPECT_TRUE(fake->FiltersActive()) << "dropping all keeps the flag";
  EXPECT_EQ(qbHandleRegistry().KindOf(b.id), TqbHandleKind::kNone);
  EXPECT_EQ(Walk(*fake), (std::vector<int32_t>{1, 2, 3, 4})) << "an empty list accepts all";
  // On an empty list nil is still a valid request: the call succeeds and describes nothing, with a
  // nil handle and no tree.
  ASSERT_EQ(fake->GetFilterInfo(hDBIFilter{0}, 0, 0, info), 0);
  EXPECT_EQ(hDBIFilter{info.hFilter.id}, hDBIFilter{0});
  EXPECT_EQ(static_cast<void*>(info.pCanExpr), nullptr);
}

TEST(RecordFilterOperations, AHandleOfNoFilterOfTheListIsNeverRead) {
  TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
  TGraniteOwned<TFakeCursor> other = OpenFilterFake();
  hDBIFilter mine{};
  hDBIFilter theirs{};
  hDBIFilter dropped{};
  ASSERT_EQ(fake->AddFilter(0, 0, false, nullptr, nullptr, mine), 0);
  ASSERT_EQ(other->AddFilter(0, 0, false, nullptr, nullptr, theirs), 0);
  ASSERT_EQ(fake->AddFilter(0, 0, false, nullptr, nullptr, dropped), 0);
  ASSERT_EQ(fake->DropFilter(dropped), 0);
  const hDBIFilter cursor_as_filter{fake->HandleId()};
  // The four ways a handle can be wrong: a live filter of another cursor, a filter already
  // dropped, a live handle of another kind, and a number that names nothing. Looking in the
  // registry alone would let the first one through, so membership in this cursor's list must count
  // as well.
  for (const hDBIFilter bad : {theirs, dropped, cursor_as_filter, hDBIFilter{0xFFFFFFF0u}}) {
    SCOPED_TRACE(bad.id);
    FILTERInfo info;
    // Filled with junk so that the checks below show the structure is cleared even when the call
    // fails.
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(fake->GetFilterInfo(bad, 0, 0, info), kqbResInvalidFilterHandle);
    EXPECT_EQ(hDBIFilter{info.hFilter.id}, hDBIFilter{0}) << "cleared";
    EXPECT_EQ(static_cast<void*>(info.pCanExpr), nullptr);
    EXPECT_EQ(fake->ActivateFilter(bad), kqbResInvalidFilterHandle);
    EXPECT_EQ(fake->DeactivateFilter(bad), kqbResInvalidFilterHandle);
    EXPECT_EQ(fake->DropFilter(bad), kqbResInvalidFilterHandle);
    EXPECT_EQ(fake->LastError(), kqbResInvalidFilterHandle);
  }
  EXPECT_FALSE(fake->FiltersActive());
  EXPECT_EQ(fake->FilterList().Count(), 1);
  // The foreign handle was also passed to DropFilter, so this shows the other cursor kept its
  // filter.
  EXPECT_EQ(other->FilterList().Count(), 1);
  // Freeing the cursor frees its filters and their handles.
  other.reset();
  EXPECT_EQ(qbHandleRegistry().KindOf(theirs.id), TqbHandleKind::kNone);
  EXPECT_EQ(qbHandleRegistry().KindOf(mine.id), TqbHandleKind::kFilter);
}

// ---- Comparing filter values ------------------------------------------------

TFilterValue ValueOf(uint16_t type, std::vector<uint8_t> bytes, bool blank = false) {
  TFilterValue value;
  // The value is exactly as long as the bytes given. No NUL is added, so cases that need one write
  // it out.
  value.Assign(bytes.data(), bytes.size());
  value.type = type;
  value.blank = blank;
  return value;
}

// The C++ type of the argument sets the width of the value, so it must fit the field type: a bare
// 7 makes four bytes and is wrong for fldINT16, which is why the cases write int16_t{7}.
template <class T>
TFilterValue NumberOf(uint16_t type, T number) {
  std::vector<uint8_t> bytes(sizeof number);
  std::memcpy(bytes.data(), &number, sizeof number);
  return ValueOf(type, bytes);
}

// Makes a value of the type that other types are turned into for a text comparison. Its length
// bounds it, not a NUL, so it can hold zeros inside.
TFilterValue TextOf(const std::string& text) {
  return ValueOf(kqbFilterTextType, std::vector<uint8_t>(text.begin(), text.end()));
}

TEST(RecordFilterValues, CompareFilterValues) {
  TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
  hDBIFilter handle{};
  // The filter has no callback and no tree; it is there only as an object on which
  // CompareFilterValues can be called.
  ASSERT_EQ(fake->AddFilter(0, 0, false, nullptr, nullptr, handle), 0);
  TFilterListItem* filter = FilterOf(handle);
  ASSERT_NE(filter, nullptr);
  struct Case {
    const char* what;
    TFilterValue first;
    TFilterValue second;
    int32_t expected;
  };
  // Blanks are settled before types or bytes: two blanks are equal and one blank is below any
  // value. Mixed types then compare as numbers or as text. 45296789 ms is 12:34:56.789 and its
  // text loses the 789; 86400000 ms is one past the last of the day, so its text is empty. Equal
  // types compare over the size of the first value, so the order of operands matters: {1, 2}
  // equals {1, 2, 3}, but {1, 2, 3} is above {1, 2}.
  const std::vector<Case> cases = {
      {"both blank", ValueOf(fldINT32, {1, 0, 0, 0}, true), ValueOf(fldZSTRING, {0}, true), 0},
      {"a blank first", ValueOf(fldINT32, {1, 0, 0, 0}, true), NumberOf(fldINT32, -5), -1},
      {"a blank second", NumberOf(fldINT32, -5), ValueOf(fldINT32, {}, true), 1},
      {"INT16 and UINT32 by value", NumberOf(fldINT16, int16_t{7}), NumberOf(fldUINT32, 7u), 0},
      {"INT32 -1 below UINT16 0", NumberOf(fldINT32, -1), NumberOf(fldUINT16, uint16_t{0}), -1},
      {"UINT32 above INT32", NumberOf(fldUINT32, 0xFFFFFFFFu), NumberOf(fldINT32, 0), 1},
      {"7 equals 7.0", NumberOf(fldINT16, int16_t{7}), NumberOf(fldFLOAT, 7.0), 0},
      {"100 above 99.5", NumberOf(fldINT32, 100), NumberOf(fldFLOAT, 99.5), 1},
      {"-0.5 below UINT16 0", NumberOf(fldFLOAT, -0.5), NumberOf(fldUINT16, uint16_t{0}), -1},
      {"date text", NumberOf(fldDATE, kJan1st2000), TextOf("2000-01-01"), 0},
      {"the first day", NumberOf(fldDATE, 1), TextOf("0001-01-01"), 0},
      {"the last day", NumberOf(fldDATE, 3652059), TextOf("9999-12-31"), 0},
      {"a leap day", NumberOf(fldDATE, kJan1st2000 + 59), TextOf("2000-02-29"), 0},
      {"a date outside the calendar is empty", NumberOf(fldDATE, 3652060), TextOf(""), 0},
      {"date 0 is empty", NumberOf(fldDATE, 0), TextOf(""), 0},
      {"time text", NumberOf(fldTIME, 45296789), TextOf("12:34:56"), 0},
      {"a time outside the day is empty", NumberOf(fldTIME, 86400000), TextOf(""), 0},
      {"BOOL text", NumberOf(fldBOOL, uint16_t{5}), TextOf("1"), 0},
      {"BOOL false", NumberOf(fldBOOL, uint16_t{0}), TextOf("0"), 0},
      {"INT16 text", NumberOf(fldINT16, int16_t{-7}), TextOf("-00007"), 0},
      {"INT32 text", NumberOf(fldINT32, 7), TextOf("0000000007"), 0},
      {"FLOAT text", NumberOf(fldFLOAT, 7.0), TextOf("7.00"), 0},
      {"UINT16 text", NumberOf(fldUINT16, uint16_t{42}), TextOf("00042"), 0},
      {"BYTES text keeps its zeros", ValueOf(fldBYTES, {'a', 0, 'b'}),
       TextOf(std::string("a\0b", 3)), 0},
      {"ZSTRING text ends at its NUL", ValueOf(fldZSTRING, {'a', 'b', 0, 'c'}), TextOf("ab"), 0},
      {"a text is below a longer one it begins", TextOf("ab"), ValueOf(fldZSTRING, {'a', 'b', 'c'}),
       -1},
      {"texts compare as unsigned bytes", TextOf("\xE9"), ValueOf(fldZSTRING, {'z', 0}), 1},
      {"TIMESTAMP has no text", NumberOf(fldTIMESTAMP, 1.0), TextOf(""), 0},
      {"equal types over the first size", ValueOf(fldBYTES, {1, 2}), ValueOf(fldBYTES, {1, 2, 3}),
       0},
      {"equal types past the second's bytes", ValueOf(fldBYTES, {1, 2, 3}),
       ValueOf(fldBYTES, {1, 2}), 1},
  };
  for (const Case& c : cases) {
    // A partial length of 0 means whole values, and the final false keeps case significant.
    EXPECT_EQ(filter->CompareFilterValues(c.first, c.second, 0, false), c.expected) << c.what;
  }
  // A partial length, shorter or longer than the values, and without case.
  const TFilterValue abc = ValueOf(fldZSTRING, {'a', 'b', 'c', 0});
  const TFilterValue abd = ValueOf(fldZSTRING, {'A', 'B', 'd', 0});
  // The first two characters match once case is ignored. With case kept, 'a' (0x61) is above 'A'
  // (0x41) and the next line gives 1; with three characters and no case, 'c' against 'd' gives -1.
  EXPECT_EQ(filter->CompareFilterValues(abc, abd, 2, true), 0);
  EXPECT_EQ(filter->CompareFilterValues(abc, abd, 2, false), 1);
  EXPECT_EQ(filter->CompareFilterValues(abc, abd, 3, true), -1);
  // A partial length far beyond both one-byte values must neither create a difference nor reach
  // past their bytes.
  EXPECT_EQ(
      filter->CompareFilterValues(ValueOf(fldBYTES, {1}), ValueOf(fldBYTES, {1}), 5000, false), 0);
}

// ---- Malformed trees --------------------------------------------------------

// EQ(KEY, 4) laid out: node 0 the comparison, node 1 the field, node 2 the
// constant; the field's name is the first literal.
TqbBuiltExpr KeyTree() {
  return qbBuildExpr(KeyIs(canEQ, 4));
}

// EQ(4, KEY): the field's name is the last literal, its NUL the last byte.
TqbBuiltExpr NameLastTree() {
  return qbBuildExpr(Eq(qbExprInt32(4), qbExprField("KEY")));
}

// A chain of |nots| NOT nodes above CONTINUE(1).
TqbBuiltExpr NotChain(size_t nots) {
  TqbExprNode node = qbExprContinue(1);
  // Wraps from the leaf outwards, so the path is nots + 1 nodes long. An even number of NOTs
  // leaves the answer true, an odd number makes it false.
  for (size_t i = 0; i < nots; ++i) node = qbExprUnary(canNOT, std::move(node));
  return qbBuildExpr(node);
}

// Every case patches or builds one tree that breaks a single rule. Such a filter can still be
// added, activated and described, but it refuses all records while it is active.
TEST(RecordFilterMalformedTrees, FailTheCheckAndRefuseEveryRecord) {
  struct Case {
    const char* what;
    TqbBuiltExpr expr;
  };
  // The patches use these byte positions. In the header the total size is at 2, the node start at
  // 6 and the literal start at 8. In a node the operands are at 8 and 10, a field's name offset at
  // 10, and a constant's size and offset at 10 and 12.
  std::vector<Case> cases;
  {
    TqbBuiltExpr e = KeyTree();
    // The first operand of the root now leads back to the root, the shortest possible cycle;
    // following it without a check would never end.
    e.PutWord(e.At(0, 8), e.nodes[0]);
    cases.push_back({"an operand naming its parent", e});
  }
  {
    TqbBuiltExpr e = qbBuildExpr(qbExprUnary(canNOT, KeyIs(canEQ, 4)));
    // Node 1 is the comparison under the NOT. Its second operand goes back to node 0, so the cycle
    // runs through two nodes and cannot be found by comparing a node with its own operands alone.
    e.PutWord(e.At(1, 10), e.nodes[0]);
    cases.push_back({"an operand naming the root from below", e});
  }
  {
    TqbBuiltExpr e = KeyTree();
    // Both operands now name the field node. There is no cycle, but a node may be reached only
    // once.
    e.PutWord(e.At(0, 10), e.nodes[1]);
    cases.push_back({"a node shared by two parents", e});
  }
  {
    TqbBuiltExpr e = KeyTree();
    e.PutWord(e.At(0, 10), 0xFFF0);
    cases.push_back({"an operand offset past the end", e});
  }
  {
    TqbBuiltExpr e = qbBuildExpr(qbExprBinary(canAND, qbExprContinue(1), qbExprContinue(1)));
    // CONTINUE nodes bring no literals, so the last node ends the tree, and a total two bytes
    // smaller cuts off its last word.
    e.PutWord(2, static_cast<uint16_t>(e.bytes.size() - 2));
    cases.push_back({"a node whose words run past the end", e});
  }
  {
    TqbBuiltExpr e = KeyTree();
    e.PutWord(6, static_cast<uint16_t>(e.bytes.size()));
    cases.push_back({"the node start at the end", e});
  }
  {
    TqbBuiltExpr e = NameLastTree();
    // The last byte was the NUL of the name, so the search for its end would run out of the tree.
    // This needs the name to be the last literal, hence NameLastTree.
    e.bytes.back() = 'X';
    cases.push_back({"a name without NUL", e});
  }
  {
    TqbBuiltExpr e = KeyTree();
    e.PutWord(e.At(1, 10), static_cast<uint16_t>(e.bytes.size()));
    cases.push_back({"a name offset past the end", e});
  }
  {
    TqbBuiltExpr e = KeyTree();
    // The INT32 constant has 4 bytes and is the last literal, so a size of 5 takes in exactly one
    // byte beyond the tree.
    e.PutWord(e.At(2, 10), 5);
    cases.push_back({"a constant one byte past the end", e});
  }
  {
    TqbBuiltExpr e = KeyTree();
    e.PutWord(e.At(2, 12), 0xFFFF);
    cases.push_back({"a constant offset past the end", e});
  }
  {
    TqbBuiltExpr e = KeyTree();
    e.PutWord(8, 0xFFF0);
    cases.push_back({"the literal start past the end", e});
  }
  {
    TqbBuiltExpr e = KeyTree();
    // A total of 8 ends before the literal start word, which is itself at byte 8, so not even the
    // header fits.
    e.PutWord(2, 8);
    cases.push_back({"a total size below the header", e});
  }
  {
    TqbBuiltExpr e = KeyTree();
    e.PutWord(2, 0);
    cases.push_back({"a total size of 0", e});
  }
  {
    TqbBuiltExpr e = KeyTree();
    // The buffer keeps its full length and only the stated size shrinks, which shows that the
    // stated size is the limit that counts.
    e.PutWord(2, static_cast<uint16_t>(e.bytes.size() - 1));
    cases.push_back({"a total size that cuts the last literal", e});
  }
  // 1024 NOTs and the CONTINUE below them make one node more than the bound allows.
  cases.push_back({"a path of 1025 nodes", NotChain(1024)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
    const hDBIFilter filter = AddActive(*fake, c.expr);
    ASSERT_NE(FilterOf(filter), nullptr) << "the filter is kept";
    EXPECT_FALSE(FilterOf(filter)->ExpressionSound());
    EXPECT_EQ(Walk(*fake), std::vector<int32_t>{});
    EXPECT_EQ(WalkBack(*fake), std::vector<int32_t>{});
    FILTERInfo info{};
    ASSERT_EQ(fake->GetFilterInfo(filter, 0, 0, info), 0);
    // The tree is still held and handed out although it failed the check.
    EXPECT_NE(static_cast<void*>(info.pCanExpr), nullptr);
    ASSERT_EQ(fake->DeactivateFilter(filter), 0);
    EXPECT_EQ(Walk(*fake), (std::vector<int32_t>{1, 2, 3, 4})) << "inactive, it refuses nothing";
  }
}

TEST(RecordFilterMalformedTrees, TheDepthBoundAdmitsExactly1024Nodes) {
  TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
  // 1023 NOTs above CONTINUE(1): 1024 nodes deep, an odd number of NOTs.
  const hDBIFilter filter = AddActive(*fake, NotChain(1023));
  // The odd number of NOTs refuses every record, as a failed check would, so only this line proves
  // that the depth of 1024 was admitted.
  ASSERT_TRUE(FilterOf(filter)->ExpressionSound());
  EXPECT_EQ(Walk(*fake), std::vector<int32_t>{});
  // The first filter has to go, since it refuses everything and would hide the answer of the next
  // one.
  ASSERT_EQ(fake->DropFilter(filter), 0);
  // One NOT fewer makes the number even, so the answer is true; all four keys coming back shows
  // that a chain this deep is really evaluated.
  AddActive(*fake, NotChain(1022));
  EXPECT_EQ(Walk(*fake), (std::vector<int32_t>{1, 2, 3, 4}));
}

TEST(RecordFilterMalformedTrees, SoundTreesMayLeaveBytesUnreached) {
  // Nodes that no operand names, and literals that nothing reads, are
  // allowed; overlapping nodes too, as long as each is reached once.
  TGraniteOwned<TFakeCursor> fake = OpenFilterFake();
  TqbBuiltExpr e = KeyTree();
  e.bytes.insert(e.bytes.end(), 40, 0xEE);
  // The total size is raised with the buffer so that the 40 added bytes belong to the tree;
  // otherwise they would lie outside it and the test would show nothing.
  e.PutWord(2, static_cast<uint16_t>(e.bytes.size()));
  const hDBIFilter filter = AddActive(*fake, e);
  EXPECT_TRUE(FilterOf(filter)->ExpressionSound());
  EXPECT_EQ(Walk(*fake), std::vector<int32_t>{4});
}

}  // namespace
