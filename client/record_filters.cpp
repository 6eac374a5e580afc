// Record filters: the filter objects, the evaluation of their trees, and
// the cursor's filter operations.
#include "client/record_filters.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "client/base_cursor.h"
#include "client/bde_dates.h"
#include "client/handle_registry.h"
#include "foundation/format.h"
#include "platform/byte_order.h"

namespace {

// The expression's header: five 16-bit words.
constexpr size_t kExprTotalSize = 2;
constexpr size_t kExprNodeStart = 6;
constexpr size_t kExprLiteralStart = 8;
constexpr size_t kExprHeaderSize = 10;

// A node: its class and operator, then its own words.
constexpr size_t kNodeClass = 0;
constexpr size_t kNodeOperator = 4;
constexpr size_t kNodeHeaderSize = 8;
constexpr size_t kUnaryOperand = 8;
constexpr size_t kUnarySize = 10;
constexpr size_t kBinaryOperand1 = 8;
constexpr size_t kBinaryOperand2 = 10;
constexpr size_t kBinarySize = 12;
constexpr size_t kCompareCaseInsensitive = 8;
constexpr size_t kComparePartialLength = 10;
constexpr size_t kCompareOperand1 = 12;
constexpr size_t kCompareOperand2 = 14;
constexpr size_t kCompareSize = 16;
// The word at 8 of a field node, its field number, has no constant here: EvaluateField finds the
// field by its name alone.
constexpr size_t kFieldNameOffset = 10;
constexpr size_t kFieldSize = 12;
constexpr size_t kConstType = 8;
constexpr size_t kConstSize = 10;
constexpr size_t kConstOffset = 12;
constexpr size_t kConstNodeSize = 14;
constexpr size_t kContinueOperand = 8;
constexpr size_t kContinueSize = 10;

// The offsets are those of the interface's records.
static_assert(kExprTotalSize == offsetof(CANExpr, iTotalSize) &&
              kExprNodeStart == offsetof(CANExpr, iNodeStart) &&
              kExprLiteralStart == offsetof(CANExpr, iLiteralStart) &&
              kExprHeaderSize == sizeof(CANExpr));
static_assert(kNodeOperator == offsetof(CANHdr, canOp) && kNodeHeaderSize == sizeof(CANHdr));
static_assert(kUnaryOperand == offsetof(CANUnary, iOperand1) && kUnarySize == sizeof(CANUnary));
static_assert(kBinaryOperand2 == offsetof(CANBinary, iOperand2) &&
              kBinarySize == sizeof(CANBinary));
static_assert(kCompareCaseInsensitive == offsetof(CANCompare, bCaseInsensitive) &&
              kComparePartialLength == offsetof(CANCompare, iPartialLen) &&
              kCompareOperand1 == offsetof(CANCompare, iOperand1) &&
              kCompareOperand2 == offsetof(CANCompare, iOperand2) &&
              kCompareSize == sizeof(CANCompare));
static_assert(kFieldNameOffset == offsetof(CANField, iNameOffset) &&
              kFieldSize == sizeof(CANField));
static_assert(kConstType == offsetof(CANConst, iType) && kConstSize == offsetof(CANConst, iSize) &&
              kConstOffset == offsetof(CANConst, iOffset) && kConstNodeSize == sizeof(CANConst));
static_assert(kContinueOperand == offsetof(CANContinue, iContOperand) &&
              kContinueSize == sizeof(CANContinue));

// The longest compare length that CompareValues takes.
constexpr size_t kMaxCompareLength = 32767;

// The unchecked downcast holds because AddFilter puts TFilterListItem objects into the list; an
// item of another class there would break every caller.
TFilterListItem* FilterAt(const TGraniteCollection& list, int32_t index) {
  return static_cast<TFilterListItem*>(list.ItemAt(index));
}

// The filter of |list| that |handle| names; nil for nil and for a handle of
// no filter of the list.
TFilterListItem* FindFilter(const TGraniteCollection& list, hDBIFilter handle) {
  // Id 0 stops here because the cursor's operations give a nil handle a meaning of its own, all
  // filters or the first one, before they search.
  if (handle.id == 0) return nullptr;
  for (int32_t i = 0; i < list.Count(); ++i) {
    TFilterListItem* filter = FilterAt(list, i);
    if (filter != nullptr && filter->Handle() == handle) return filter;
  }
  return nullptr;
}

int32_t SignOf(int64_t c) {
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Compares with < alone instead of subtracting, so unsigned sizes cannot wrap: Sign of 2 and 5 is
// -1, where 2 - 5 as size_t would be a huge positive number.
template <class T>
int32_t Sign(T a, T b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

// The data of |value| readable over |length| bytes and over the widest
// fixed value: the value's own bytes, or a zero-padded copy in |spare|.
const uint8_t* Readable(const TFilterValue& value, size_t length, std::vector<uint8_t>& spare) {
  // A 3-byte text holds 32 bytes of data, so a length of 10 needs 17 and uses them directly, while
  // a partial length of 40 needs 41 and takes the copy. The caller must keep the spare vector
  // alive as long as it uses the pointer.
  const size_t need = std::max(length, TFilterValue::kMinimum) + 1;
  if (value.data.size() >= need) return value.data.data();
  spare.assign(need, 0);
  std::memcpy(spare.data(), value.data.data(), value.data.size());
  return spare.data();
}

// ---- Numbers ----

bool IsInteger(uint16_t type) {
  return type == fldINT16 || type == fldINT32 || type == fldUINT16 || type == fldUINT32;
}

bool IsNumber(uint16_t type) {
  return IsInteger(type) || type == fldFLOAT;
}

// The result is 64 bits wide so that signed and unsigned 32-bit values keep their order: INT32 -1
// stays below UINT32 4294967295. Any type not listed is read as UINT32, so callers check IsInteger
// first.
int64_t IntegerOf(const TFilterValue& value) {
  const uint8_t* d = value.data.data();
  switch (value.type) {
    case fldINT16:
      return platform::LoadI16LE(d);
    case fldINT32:
      return platform::LoadI32LE(d);
    case fldUINT16:
      return platform::LoadU16LE(d);
    default:
      return platform::LoadU32LE(d);
  }
}

// Eight bytes are always there to read, since a value's data is never shorter than its minimum
// plus padding. The bits go through memcpy because reading them through a double pointer could
// break alignment and aliasing rules.
double FloatOf(const TFilterValue& value) {
  const uint64_t bits = platform::LoadU64LE(value.data.data());
  double result = 0;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

// Two numbers of different types by value. Every integer type is exact as
// a double.
int32_t CompareNumbers(const TFilterValue& a, const TFilterValue& b) {
  // Two integers never pass through a double. Only when one side is a FLOAT are both sides
  // converted.
  if (IsInteger(a.type) && IsInteger(b.type)) return Sign(IntegerOf(a), IntegerOf(b));
  const double x = a.type == fldFLOAT ? FloatOf(a) : static_cast<double>(IntegerOf(a));
  const double y = b.type == fldFLOAT ? FloatOf(b) : static_cast<double>(IntegerOf(b));
  return Sign(x, y);
}

// ---- Texts ----

// "YYYY-MM-DD" of a BDE date (1 January 0001 is day 1); empty for the blank
// date 0 and outside the calendar.
std::string DateText(DBIDATE date) {
  uint16_t month = 0;
  uint16_t day = 0;
  int16_t year = 0;
  if (qbBdeDateDecode(date, month, day, year) != kqbResSuccess || year == 0) return {};
  return Format("%4.4d-%2.2d-%2.2d", {year, month, day});
}

// "HH:MM:SS" of a BDE time (milliseconds since midnight); empty outside the
// day.
std::string TimeText(TIME time) {
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t milliseconds = 0;
  if (qbBdeTimeDecode(time, hour, minute, milliseconds) != kqbResSuccess) return {};
  // The third decoded part counts milliseconds within the minute, so 45678 gives "45". The
  // fraction is dropped, and two times within the same second give the same text.
  return Format("%2.2d:%2.2d:%2.2d", {hour, minute, milliseconds / 1000});
}

// The text of |value| for a comparison of values of different types.
std::string TextOf(const TFilterValue& value) {
  const uint8_t* d = value.data.data();
  const char* chars = reinterpret_cast<const char*>(d);
  switch (value.type) {
    case fldZSTRING:
      // The search for the NUL is bounded by the size, so a text that fills its field without a
      // terminator is still read correctly.
      return std::string(chars, strnlen(chars, value.size));
    case fldDATE:
      return DateText(platform::LoadI32LE(d));
    case fldBOOL:
      // Any non-zero word is true, so a stored 1 and a stored 0xFFFF both give "1".
      return platform::LoadU16LE(d) != 0 ? "1" : "0";
    case fldINT16:
      // Digits are padded with zeros to a fixed width, so INT16 7 equals the text "00007" and not
      // "7". This form matters only against a value that is no number, as two numbers are compared
      // by value before texts are made.
      return Format("%5.5d", {platform::LoadI16LE(d)});
    case fldINT32:
      return Format("%10.10d", {platform::LoadI32LE(d)});
    case fldFLOAT:
      return Format("%f", {FloatOf(value)});
    case fldBYTES:
    case kqbFilterTextType:
      // Takes exactly the size in bytes, so unlike a ZSTRING, a NUL inside the value does not end
      // it.
      return std::string(chars, value.size);
    case fldTIME:
      return TimeText(platform::LoadI32LE(d));
    case fldUINT16:
      return Format("%5.5d", {platform::LoadU16LE(d)});
    case fldUINT32:
      return Format("%10.10d", {platform::LoadU32LE(d)});
    default:
      return {};
  }
}

// Byte by byte as unsigned bytes; a text that begins a longer one is below
// it.
int32_t CompareTexts(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  // With no common bytes memcmp is skipped, because an empty view may hold a null pointer, which
  // memcmp must not be given even for length 0. "ab" against "abc" ties over 2 bytes, and the
  // sizes 2 and 3 then give -1.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return Sign(a.size(), b.size());
}

}  // namespace

// ---- Filter values ----------------------------------------------------------

void TFilterValue::Clear() {
  // Assigning rather than resizing also wipes the bytes of an earlier value. EvaluateAndOr relies
  // on this when it uses one value for both operands.
  data.assign(kMinimum + kPadding, 0);
  type = 0;
  size = 0;
  blank = false;
}

void TFilterValue::Reserve(size_t bytes) {
  // Reserve only grows: 100 bytes need 116, and a request for 8 is already met by the initial 32.
  const size_t need = std::max(bytes, kMinimum) + kPadding;
  if (data.size() < need) data.resize(need, 0);
}

void TFilterValue::Assign(const uint8_t* source, size_t bytes) {
  // The old bytes are dropped before the copy, so the source must not point into this value's own
  // data. Type and blank flag are left alone; callers set the type themselves.
  data.assign(std::max(bytes, kMinimum) + kPadding, 0);
  if (bytes > 0) std::memcpy(data.data(), source, bytes);
  // The size stops at 65535 instead of wrapping, where 65536 bytes would otherwise count as 0. The
  // data still holds every byte.
  size = static_cast<uint16_t>(std::min<size_t>(bytes, UINT16_MAX));
}

void TFilterValue::SetBoolean(bool answer) {
  // Clearing first also drops the blank flag, so a boolean result is never blank, even when it
  // came from blank operands.
  Clear();
  type = fldBOOL;
  size = sizeof(uint16_t);
  platform::StoreU16LE(data.data(), answer ? 1 : 0);
}

bool TFilterValue::Boolean() const {
  // Looks at the first two bytes whatever the type, so a cleared value, such as that of a field
  // that could not be read, counts as false.
  return platform::LoadU16LE(data.data()) != 0;
}

// ---- Filters ----------------------------------------------------------------

TFilterListItem::TFilterListItem(TBaseTable* cursor, uint32_t client_data, uint16_t priority,
                                 bool can_abort, const uint8_t* expression, pfGENFilter callback)
    : cursor_(cursor),
      client_data_(client_data),
      priority_(priority),
      can_abort_(can_abort),
      callback_(callback) {
  if (expression != nullptr) {
    // The size comes from the caller's own header, so the caller must supply at least that many
    // readable bytes, and never fewer than the first four.
    expression_size_ = platform::LoadU16LE(expression + kExprTotalSize);
    // A total size of 0 still gets one byte. A non-null pointer means an expression was given, and
    // the check then refuses it for being shorter than the header.
    expression_ = std::make_unique<uint8_t[]>(std::max<size_t>(expression_size_, 1));
    std::memcpy(expression_.get(), expression, expression_size_);
    // The check reads the private copy through Word, so both the size and the bytes must be in
    // place before it runs.
    sound_ = CheckExpression();
    if (sound_) {
      // Read only after the check has passed, which guarantees that the header is complete and
      // Word cannot throw here.
      node_start_ = Word(kExprNodeStart);
      literal_start_ = Word(kExprLiteralStart);
    }
  }
  // Registration comes last: a constructor that throws never runs its destructor, so an earlier
  // registration would leave an id that points to an object that was never finished.
  id_ = qbHandleRegistry().Add(TqbHandleKind::kFilter, this);
}

TFilterListItem::~TFilterListItem() {
  qbHandleRegistry().Remove(id_);
}

uint16_t TFilterListItem::Word(size_t position) const {
  // With a size of 10 a word at 8 is the last that fits; one at 9 throws. The sum is formed as
  // size_t, so offsets built from several 16-bit words do not wrap.
  if (position + sizeof(uint16_t) > expression_size_) {
    throw std::out_of_range("filter expression word outside the expression");
  }
  return platform::LoadU16LE(expression_.get() + position);
}

int32_t TFilterListItem::Long(size_t position) const {
  if (position + sizeof(int32_t) > expression_size_) {
    throw std::out_of_range("filter expression value outside the expression");
  }
  return platform::LoadI32LE(expression_.get() + position);
}

// Walks the tree with a stack of its own instead of recursion, so its depth is bounded before
// EvaluateNode ever recurses over it. Offsets are pushed unchecked and tested when they are
// popped.
bool TFilterListItem::CheckExpression() const {
  const size_t total = expression_size_;
  // Must precede the first Word call, which would throw on a short copy and make the constructor
  // fail instead of leaving an unsound filter.
  if (total < kExprHeaderSize) return false;
  const size_t node_start = Word(kExprNodeStart);
  const size_t literal_start = Word(kExprLiteralStart);
  const uint8_t* bytes = expression_.get();
  // The length is compared with the room left rather than added to the position, so the test
  // cannot overflow. Length 0 exactly at the end counts as inside.
  const auto inside = [total](size_t position, size_t length) {
    return position <= total && length <= total - position;
  };
  struct Pending {
    uint16_t offset;
    size_t depth;
  };
  // One flag for each possible 16-bit offset. As no offset is accepted twice, the loop handles a
  // bounded number of nodes even when operands point back at their parents.
  std::vector<bool> reached(size_t{UINT16_MAX} + 1);
  // The root counts as depth 1 here and as depth 0 in EvaluateNode. The test for more than the
  // maximum here and for at least the maximum there therefore allow the same paths, up to 1024
  // nodes.
  std::vector<Pending> pending{{0, 1}};
  while (!pending.empty()) {
    const Pending next = pending.back();
    pending.pop_back();
    if (next.depth > kqbFilterMaxDepth || reached[next.offset]) return false;
    reached[next.offset] = true;
    const size_t node = node_start + next.offset;
    // The common header must fit before the class is read; each case then checks the full size of
    // its own node before touching further words.
    if (!inside(node, kNodeHeaderSize)) return false;
    const auto operand = [&](size_t word) {
      pending.push_back({Word(node + word), next.depth + 1});
    };
    switch (Long(node + kNodeClass)) {
      case nodeUNARY:
        if (!inside(node, kUnarySize)) return false;
        operand(kUnaryOperand);
        break;
      case nodeBINARY:
        if (!inside(node, kBinarySize)) return false;
        operand(kBinaryOperand1);
        operand(kBinaryOperand2);
        break;
      case nodeCOMPARE:
        if (!inside(node, kCompareSize)) return false;
        operand(kCompareOperand1);
        operand(kCompareOperand2);
        break;
      case nodeFIELD: {
        if (!inside(node, kFieldSize)) return false;
        const size_t name = literal_start + Word(node + kFieldNameOffset);
        // The first test keeps the subtraction from wrapping. The second demands a NUL before the
        // end of the copy, so the name can later be passed on as a C string.
        if (name >= total || std::memchr(bytes + name, 0, total - name) == nullptr) return false;
        break;
      }
      case nodeCONST:
        if (!inside(node, kConstNodeSize)) return false;
        if (!inside(literal_start + Word(node + kConstOffset), Word(node + kConstSize))) {
          return false;
        }
        break;
      // The single word of this node is a value and not a node offset, so nothing is pushed for
      // it.
      case nodeCONTINUE:
        if (!inside(node, kContinueSize)) return false;
        break;
      default:
        break;  // evaluated as false without reading more than its class
    }
  }
  return true;
}

void TFilterListItem::FillInfo(uint16_t place, FILTERInfo& info) const {
  info = FILTERInfo{};
  info.iFilterId = place;
  info.hFilter = Handle();
  info.iClientData = client_data_;
  info.iPriority = priority_;
  info.bCanAbort = can_abort_ ? 1 : 0;
  info.pfFilter = callback_;
  // This hands out a pointer to the filter's own copy, not a new one: it is valid only while the
  // filter lives and must not be freed by the receiver.
  info.pCanExpr = expression_.get();
  info.bActive = active_ ? 1 : 0;
}

bool TFilterListItem::AcceptsRecord(const uint8_t* record) {
  if (!active_) return true;
  // Kept for EvaluateField, which has no record parameter. It has meaning only during this call,
  // as the filter does not own the record.
  record_ = record;
  // The callback is asked before the tree, and a 0 from it settles the matter, so the tree is then
  // not evaluated. It is also asked when the tree turns out to be unsound.
  if (callback_ != nullptr && callback_(client_data_, const_cast<uint8_t*>(record), 0) == 0) {
    return false;
  }
  if (expression_ == nullptr) return true;
  if (!sound_) return false;
  // Field reads and comparisons go through the cursor and may change its last error. It is saved
  // here and put back after the catch, so success and failure both leave the caller's error as it
  // was.
  const TqbResult saved = cursor_->LastError();
  bool answer = false;
  try {
    TFilterValue value;
    answer = EvaluateNode(0, value, 0);
  } catch (const std::exception&) {
    answer = false;  // a failing read or field refuses the record
  }
  cursor_->SetError(saved);
  return answer;
}

// ---- Evaluation -------------------------------------------------------------

bool TFilterListItem::EvaluateNode(uint16_t offset, TFilterValue& value, size_t depth) {
  // Every node gives two results. For a field or constant the return says whether a value was
  // obtained; for the logical nodes it is the answer itself, which the value repeats as a boolean.
  // Parents choose between the two, so they must not be merged.
  if (depth >= kqbFilterMaxDepth) throw std::out_of_range("filter expression too deep");
  value.Clear();
  const size_t node = size_t{node_start_} + offset;
  switch (Long(node + kNodeClass)) {
    case nodeUNARY:
      return EvaluateUnary(node, value, depth);
    case nodeBINARY: {
      const int32_t op = Long(node + kNodeOperator);
      // AND and OR share the binary layout with the comparisons but are kept apart because they
      // may skip their second operand.
      if (op == canAND || op == canOR) return EvaluateAndOr(node, value, depth);
      return EvaluateBinary(node, value, depth);
    }
    case nodeCOMPARE:
      return EvaluateCompare(node, value, depth);
    case nodeFIELD:
      if (EvaluateField(node, value)) return true;
      // A failed field read may already have set the type, size or bytes, so the value is wiped
      // again before the parent looks at it.
      value.Clear();  // a boolean 0
      return false;
    case nodeCONST:
      return EvaluateConst(node, value);
    case nodeCONTINUE: {
      const bool answer = Word(node + kContinueOperand) != 0;
      value.SetBoolean(answer);
      return answer;
    }
    default:
      return false;  // the value stays cleared: a boolean 0
  }
}

bool TFilterListItem::EvaluateUnary(size_t node, TFilterValue& value, size_t depth) {
  const int32_t op = Long(node + kNodeOperator);
  TFilterValue operand;
  bool answer = false;
  // The blank tests need an operand that was obtained, so a field that cannot be read is neither
  // blank nor not blank. NOT works on the other branch: a false comparison below it returns false
  // with a boolean 0, giving true, while a true one leaves the answer at false.
  if (EvaluateNode(Word(node + kUnaryOperand), operand, depth + 1)) {
    if (op == canISBLANK) answer = operand.blank;
    if (op == canNOTBLANK) answer = !operand.blank;
  } else if (op == canNOT) {
    answer = !operand.Boolean();
  }
  value.SetBoolean(answer);
  return answer;
}

bool TFilterListItem::EvaluateAndOr(size_t node, TFilterValue& value, size_t depth) {
  const bool is_and = Long(node + kNodeOperator) == canAND;
  TFilterValue operand;
  // The return is ignored on purpose of the value: a constant always returns true, but a boolean
  // constant 0 must count as false in AND and OR.
  EvaluateNode(Word(node + kBinaryOperand1), operand, depth + 1);
  bool answer = operand.Boolean();
  // The second operand is evaluated only when the first has not decided: true under AND, or false
  // under OR. A false first operand of AND gives false != true, so the second is skipped and its
  // fields are not read.
  if (answer == is_and) {
    EvaluateNode(Word(node + kBinaryOperand2), operand, depth + 1);
    answer = operand.Boolean();
  }
  value.SetBoolean(answer);
  return answer;
}

bool TFilterListItem::EvaluateBinary(size_t node, TFilterValue& value, size_t depth) {
  // A plain binary node carries neither partial length nor case flag, so it compares over the
  // first value's size and with case.
  return CompareOperands(Long(node + kNodeOperator), Word(node + kBinaryOperand1),
                         Word(node + kBinaryOperand2), 0, false, value, depth);
}

bool TFilterListItem::EvaluateCompare(size_t node, TFilterValue& value, size_t depth) {
  return CompareOperands(Long(node + kNodeOperator), Word(node + kCompareOperand1),
                         Word(node + kCompareOperand2), Word(node + kComparePartialLength),
                         Word(node + kCompareCaseInsensitive) != 0, value, depth);
}

bool TFilterListItem::CompareOperands(int32_t op, uint16_t operand1, uint16_t operand2,
                                      uint16_t partial_length, bool case_insensitive,
                                      TFilterValue& value, size_t depth) {
  TFilterValue first;
  TFilterValue second;
  const bool evaluated1 = EvaluateNode(operand1, first, depth + 1);
  const bool evaluated2 = EvaluateNode(operand2, second, depth + 1);
  bool answer = false;
  // If either operand returns false, as an unreadable field does, the answer stays false for every
  // operator, canNE included.
  if (evaluated1 && evaluated2) {
    const int32_t c = CompareFilterValues(first, second, partial_length, case_insensitive);
    switch (op) {
      case canEQ:
        answer = c == 0;
        break;
      case canNE:
        answer = c != 0;
        break;
      case canGT:
        answer = c > 0;
        break;
      case canLT:
        answer = c < 0;
        break;
      case canGE:
        answer = c >= 0;
        break;
      case canLE:
        answer = c <= 0;
        break;
      // Any operator other than these six leaves the answer false.
      default:
        break;
    }
  }
  value.SetBoolean(answer);
  return answer;
}

bool TFilterListItem::EvaluateField(size_t node, TFilterValue& value) {
  const size_t name_at = size_t{literal_start_} + Word(node + kFieldNameOffset);
  // Tested before the subtraction below, which would wrap for an offset beyond the end.
  if (name_at >= expression_size_) throw std::out_of_range("filter field name outside");
  const char* name = reinterpret_cast<const char*>(expression_.get() + name_at);
  const size_t room = expression_size_ - name_at;
  const size_t length = strnlen(name, room);
  if (length == room) throw std::out_of_range("filter field name without its end");
  // An empty name yields no value, neither a field nor a text.
  if (length == 0) return false;
  const uint16_t number = cursor_->FieldNumberByName(name);
  // Field number 0 means that the cursor knows no such field, and the name itself becomes the
  // value. Every double quote is removed, so "Paris" in quotes becomes the bare five letters.
  if (number == 0) {
    std::string text(name, length);
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    value.Assign(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    value.type = kqbFilterTextType;
    return true;
  }
  TFieldCacheItem* item = nullptr;
  if (cursor_->GetFieldCacheItem(number, item) != kqbResSuccess || item == nullptr) return false;
  const FLDDesc& desc = item->Desc();
  value.type = desc.iFldType;
  value.size = desc.iLen;
  // Must come before GetField, which writes straight into this buffer. A 200-byte field gets 216
  // bytes, so zeros remain behind its declared length.
  value.Reserve(desc.iLen);
  bool blank = false;
  if (cursor_->GetField(item, record_, value.data.data(), blank) != kqbResSuccess) return false;
  value.blank = blank;
  return true;
}

bool TFilterListItem::EvaluateConst(size_t node, TFilterValue& value) {
  const uint16_t type = Word(node + kConstType);
  const size_t size = Word(node + kConstSize);
  const size_t at = size_t{literal_start_} + Word(node + kConstOffset);
  // The offset is tested first so that the subtraction cannot wrap. An empty constant at the very
  // end is allowed.
  if (at > expression_size_ || size > expression_size_ - at) {
    throw std::out_of_range("filter constant outside the expression");
  }
  value.Assign(expression_.get() + at, size);
  // The type is taken as the expression gives it, without a check against the size; a short
  // constant is still readable at full width because Assign pads it with zeros.
  value.type = type;
  return true;
}

// ---- Comparison -------------------------------------------------------------

int32_t TFilterListItem::CompareFilterValues(const TFilterValue& first, const TFilterValue& second,
                                             uint16_t partial_length, bool case_insensitive) {
  // Blanks are settled before types are looked at, so the bytes of a blank value never influence
  // the order.
  if (first.blank || second.blank) {
    if (first.blank && second.blank) return 0;
    return first.blank ? -1 : 1;
  }
  if (first.type == second.type) {
    const size_t length =
        std::min<size_t>(partial_length != 0 ? partial_length : first.size, kMaxCompareLength);
    std::vector<uint8_t> spare1;
    std::vector<uint8_t> spare2;
    // The length comes from the partial length or the first value, so the second value may well be
    // shorter; Readable makes both sides long enough.
    const uint8_t* a = Readable(first, length, spare1);
    const uint8_t* b = Readable(second, length, spare2);
    return SignOf(cursor_->CompareValues(first.type, nullptr, static_cast<int16_t>(length),
                                         case_insensitive, a, b));
  }
  if (IsNumber(first.type) && IsNumber(second.type)) return CompareNumbers(first, second);
  // Partial length and case flag have no effect here. A ZSTRING field compared with a text made
  // from a name comes this way, since their types differ, and is compared with case over its full
  // length.
  return CompareTexts(TextOf(first), TextOf(second));
}

// ---- The cursor's filter operations -----------------------------------------

TqbResult TBaseTable::AddFilter(uint32_t client_data, uint16_t priority, bool can_abort,
                                const uint8_t* expression, pfGENFilter callback,
                                hDBIFilter& filter) {
  // Cleared first, so the caller holds a nil handle if anything below throws.
  filter = hDBIFilter{0};
  TGraniteOwned<TFilterListItem> made(
      new TFilterListItem(this, client_data, priority, can_abort, expression, callback));
  // The owner is released only after the insertion, so an exception from Insert frees the new
  // filter instead of leaking it.
  filters_.Insert(made.get());
  TFilterListItem* added = made.release();
  RefreshFilterState();
  filter = added->Handle();
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::DropFilter(hDBIFilter filter) {
  if (filter.id == 0) {
    filters_.FreeAllItems();
    return Done(kqbResSuccess);
  }
  TFilterListItem* found = FindFilter(filters_, filter);
  if (found == nullptr) return Done(kqbResInvalidFilterHandle);
  // Taken out of the list before it is freed, so the list never holds a pointer to a dead filter.
  filters_.Remove(found);
  TGraniteObject::Free(found);
  RefreshFilterState();
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::ActivateFilter(hDBIFilter filter) {
  if (filter.id == 0) {
    for (int32_t i = 0; i < filters_.Count(); ++i) FilterAt(filters_, i)->SetActive(true);
  } else {
    TFilterListItem* found = FindFilter(filters_, filter);
    if (found == nullptr) return Done(kqbResInvalidFilterHandle);
    found->SetActive(true);
  }
  // Set without a scan: either a filter has just been activated, or the list is empty and
  // FiltersAccept lets every record through anyway.
  filters_active_ = true;
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::DeactivateFilter(hDBIFilter filter) {
  if (filter.id == 0) {
    for (int32_t i = 0; i < filters_.Count(); ++i) FilterAt(filters_, i)->SetActive(false);
    filters_active_ = false;
    return Done(kqbResSuccess);
  }
  TFilterListItem* found = FindFilter(filters_, filter);
  if (found == nullptr) return Done(kqbResInvalidFilterHandle);
  // Deactivating a named filter that is already inactive is reported, whereas activating an active
  // one succeeds and the nil handle never reports it.
  if (!found->Active()) return Done(kqbResNotApplicable);
  found->SetActive(false);
  // Other filters may still be active, so the flag is worked out again rather than simply cleared.
  RefreshFilterState();
  return Done(kqbResSuccess);
}

TqbResult TBaseTable::GetFilterInfo(hDBIFilter filter, uint16_t, uint16_t, FILTERInfo& info) {
  info = FILTERInfo{};
  TFilterListItem* found = nullptr;
  // A nil handle asks for the first filter. With an empty list the call still succeeds, and the
  // cleared info with its nil handle shows that there was none.
  if (filter.id == 0) {
    if (filters_.Count() == 0) return Done(kqbResSuccess);
    found = FilterAt(filters_, 0);
  } else {
    found = FindFilter(filters_, filter);
    if (found == nullptr) return Done(kqbResInvalidFilterHandle);
  }
  // The id reported is the filter's place in the list at this moment, not a lasting name; the
  // handle serves for that.
  found->FillInfo(static_cast<uint16_t>(filters_.IndexOf(found)), info);
  return Done(kqbResSuccess);
}

// Keeps filters_active_ true exactly when some filter in the list is active. Operations that
// change the list or a single filter call it so that FiltersAccept can trust the flag.
void TBaseTable::RefreshFilterState() {
  bool active = false;
  for (int32_t i = 0; i < filters_.Count() && !active; ++i) {
    active = FilterAt(filters_, i)->Active();
  }
  filters_active_ = active;
}

bool TBaseTable::FiltersAccept(const uint8_t* record) {
  // The flag spares the walk through the list for each record when no filter is active.
  if (!filters_active_) return true;
  for (int32_t i = 0; i < filters_.Count(); ++i) {
    // All filters must accept. The first refusal ends the walk, so callbacks of later filters are
    // not called for that record.
    if (!FilterAt(filters_, i)->AcceptsRecord(record)) return false;
  }
  return true;
}
