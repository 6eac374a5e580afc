// Record filters: the filters a cursor asks about every record it fetches.
//
// A filter (TFilterListItem, the object behind an hDBIFilter) belongs to one
// cursor's filter list and holds a caller's callback, a private copy of a
// filter expression tree, or both. While active it accepts a record when the
// callback (if any) answers non-zero and the tree (if any) evaluates to true
// over the record; values of fields are read through the cursor's GetField
// and compared with its CompareValues. The cursor's filter operations
// (AddFilter ... GetFilterInfo, RefreshFilterState, FiltersAccept) are
// declared in base_cursor.h and defined in this module's source.
//
// Handles. A filter's handle carries an id from the handle registry (kind
// kFilter), registered while the filter lives. The cursor's operations look
// the id up in their own filter list, so a handle of another cursor, of a
// dropped filter or of nothing at all answers 0x2742 and is never read.
//
// The expression. The caller's bytes are copied once when the filter is
// added (as many as the header's total size says) and only the copy is read
// afterwards, field by field, little-endian:
//   header  version, total size, node count, node start, literal start: five
//           16-bit words at 0, 2, 4, 6, 8 (10 bytes);
//   node    at node start + its offset (the root at offset 0): a 32-bit node
//           class at 0 and a 32-bit operator at 4, then its 16-bit words from
//           8 on: unary: operand; binary: two operands; compare: case-
//           insensitive flag, partial length, two operands; field: field
//           number, name offset; constant: type, size, literal offset;
//           continue: one value. Operands are node offsets;
//   literal at literal start + its offset: a field's NUL-terminated name, a
//           constant's bytes.
// The copy is checked once, when the filter is added: the total size covers
// the header; every node reached from the root, with its words, and every
// name (with its NUL) and constant lies inside the copy; from the root every
// node is reached exactly once (no cycle, no node shared by two parents) and
// no path is deeper than kqbFilterMaxDepth nodes. A tree that fails the
// check is kept (the caller's handle stays good) and refuses every record
// while it is active. Evaluation keeps its values on the heap and reads the
// copy through the same bounds, so no tree reads outside it or runs without
// end.
//
// Values. A filter value holds the whole of what its field or constant
// gives, zero-padded behind its bytes, however long. A text value made from
// a name (type kqbFilterTextType) holds the text's characters. A boolean
// result is a 16-bit 0 or 1 of type fldBOOL.
//
// Comparing two values (CompareFilterValues): blank below everything; equal
// types through the cursor's CompareValues over the partial length, else the
// first value's size; two numbers of different types (INT16, INT32, UINT16,
// UINT32, FLOAT) by value (7 equals 7.0, 100 is above 99.5); anything else as
// texts, compared byte by byte, a text being smaller than any longer text it
// begins. Texts by type:
//   ZSTRING  the characters up to the first NUL within the size
//   DATE     "YYYY-MM-DD" of the day count (1 January 0001 is day 1)
//   TIME     "HH:MM:SS" of the milliseconds since midnight
//   BOOL     "1" or "0"
//   INT16, UINT16  "%5.5d"; INT32, UINT32 "%10.10d"; FLOAT "%f"
//   BYTES    the bytes, size of them
//   text     the characters
//   others   the empty text (as is a date or time outside the calendar)
// Dates and times have these fixed forms: no date or time format is read
// from the system, and both forms sort as they count.
//
// Filters belong to the client's one thread; no lock.
#ifndef QB_CLIENT_RECORD_FILTERS_H_
#define QB_CLIENT_RECORD_FILTERS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/bde_types.h"
#include "client/collections.h"

class TBaseTable;

// The deepest path from the root that a filter's tree may hold, in nodes.
inline constexpr size_t kqbFilterMaxDepth = 1024;
// The type of a text value made from a name that is no field.
inline constexpr uint16_t kqbFilterTextType = 15;

// The value of one node of a filter's tree.
struct TFilterValue {
  // The value in its BDE form: at least |size| bytes, always followed by
  // zero bytes (at least kPadding of them and at least up to kMinimum).
  std::vector<uint8_t> data = std::vector<uint8_t>(kMinimum + kPadding);
  uint16_t type = 0;   // fld... type, or kqbFilterTextType
  uint16_t size = 0;   // the bytes of |data| that count
  bool blank = false;  // the value is blank (null)

  // Every value holds at least this many bytes (the widest fixed value, an
  // 80-bit float, and more), and this many zero bytes behind its size.
  static constexpr size_t kMinimum = 16;
  static constexpr size_t kPadding = 16;

  // Type 0, size 0, not blank, every byte 0.
  void Clear();
  // Makes room for |bytes| bytes (and the padding behind them), keeping the
  // bytes held and filling the new ones with 0.
  void Reserve(size_t bytes);
  // |bytes| bytes of |source| as the value's data, zero-padded behind.
  void Assign(const uint8_t* source, size_t bytes);
  // A boolean result: type fldBOOL, size 2, the 16-bit 0 or 1.
  void SetBoolean(bool answer);
  // The 16-bit word at the start of the data, not 0.
  bool Boolean() const;
};

// A filter of a cursor. Made and freed by its cursor's filter operations;
// owned by the cursor's filter list.
class TFilterListItem : public TGraniteObject {
 public:
  // An inactive filter of |cursor| with its own copy of |expression| (the
  // caller's bytes, as many as the 16-bit total size at offset 2 says; nil:
  // none) and |callback| (nil: none); the copy is checked here. Registers
  // the filter's handle; throws what the registry or the allocation throws.
  TFilterListItem(TBaseTable* cursor, uint32_t client_data, uint16_t priority, bool can_abort,
                  const uint8_t* expression, pfGENFilter callback);

  // The handle that names this filter.
  hDBIFilter Handle() const { return hDBIFilter{id_}; }
  TBaseTable* Cursor() const { return cursor_; }
  uint32_t ClientData() const { return client_data_; }
  uint16_t Priority() const { return priority_; }
  bool CanAbort() const { return can_abort_; }
  pfGENFilter Callback() const { return callback_; }
  // The private copy of the expression (nil when none was given) and its
  // size.
  const uint8_t* Expression() const { return expression_.get(); }
  uint16_t ExpressionSize() const { return expression_size_; }
  // True when there is no expression or its copy passed the structural
  // check.
  bool ExpressionSound() const { return sound_; }
  bool Active() const { return active_; }
  void SetActive(bool active) { active_ = active; }

  // |info| (cleared first) describes this filter, with |place| as iFilterId.
  void FillInfo(uint16_t place, FILTERInfo& info) const;

  // True when the filter accepts |record|: always while inactive; else the
  // callback (when given) must answer non-zero, called with the client data,
  // the record and 0 (its exception passes on), and then the tree (when
  // given) must evaluate to true. A tree that failed the check, and any
  // exception while it is evaluated, refuse the record.
  bool AcceptsRecord(const uint8_t* record);

  // -1, 0 or 1, the sign of |first| - |second| (see the header's comment);
  // |partial_length| 0 compares over the first value's size. The cursor's
  // last error is left as it was.
  int32_t CompareFilterValues(const TFilterValue& first, const TFilterValue& second,
                              uint16_t partial_length, bool case_insensitive);

 private:
  ~TFilterListItem() override;

  // The structural check of the copy (see the header's comment).
  bool CheckExpression() const;

  // Evaluates the node at |offset| (from node start) into |value|, which is
  // cleared first; the answer is true or false as each node class says.
  // |depth| counts the nodes above. Throws std::out_of_range for a read
  // outside the copy or a path deeper than the bound.
  bool EvaluateNode(uint16_t offset, TFilterValue& value, size_t depth);
  bool EvaluateUnary(size_t node, TFilterValue& value, size_t depth);
  bool EvaluateAndOr(size_t node, TFilterValue& value, size_t depth);
  bool EvaluateBinary(size_t node, TFilterValue& value, size_t depth);
  bool EvaluateCompare(size_t node, TFilterValue& value, size_t depth);
  bool EvaluateField(size_t node, TFilterValue& value);
  bool EvaluateConst(size_t node, TFilterValue& value);
  // The two operands of a binary or compare node, compared by |op|.
  bool CompareOperands(int32_t op, uint16_t operand1, uint16_t operand2, uint16_t partial_length,
                       bool case_insensitive, TFilterValue& value, size_t depth);

  // The word or the 32-bit value at |position| of the copy; std::out_of_range
  // when it does not lie inside.
  uint16_t Word(size_t position) const;
  int32_t Long(size_t position) const;

  TBaseTable* cursor_;
  uint32_t client_data_;
  uint16_t priority_;
  bool can_abort_;
  std::unique_ptr<uint8_t[]> expression_;
  uint16_t expression_size_ = 0;
  pfGENFilter callback_;
  bool active_ = false;
  bool sound_ = true;
  const uint8_t* record_ = nullptr;  // the record under test
  uint16_t node_start_ = 0;
  uint16_t literal_start_ = 0;
  uint32_t id_ = 0;
};

#endif  // QB_CLIENT_RECORD_FILTERS_H_
