// The data dictionary: model, checks, record and key layout, stream form.
#include "foundation/data_dictionary.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/exceptions.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/component_stream.h"

namespace {

// General messages of the dictionary.
constexpr int32_t kMsgNoSuchItem = 96;
constexpr int32_t kMsgNotADictionary = 98;
constexpr int32_t kMsgNoFields = 99;
constexpr int32_t kMsgNoSuchKeyField = 100;
constexpr int32_t kMsgUnknownType = 101;
constexpr int32_t kMsgRecordTooLong = 102;
constexpr int32_t kMsgBuilt = 104;
constexpr int32_t kMsgSecondBlobFile = 106;
constexpr int32_t kMsgNoSuchFile = 108;
constexpr int32_t kMsgBadExtension = 110;
constexpr int32_t kMsgDuplicateExtension = 111;
constexpr int32_t kMsgSecondDataFile = 112;
constexpr int32_t kMsgEmptyCompositeIndex = 113;
constexpr int32_t kMsgInvalidParameter = 114;
constexpr int32_t kMsgBadBlockSize = 115;
constexpr int32_t kMsgBadKeyLength = 116;
constexpr int32_t kMsgDuplicateField = 117;
constexpr int32_t kMsgDuplicateIndex = 118;
constexpr int32_t kTextIndex0Name = 256;
constexpr int32_t kTextFile0Description = 257;
// Server message: too many indexes.
constexpr int32_t kMsgTooManyIndexes = 66;

// Bits rounded up to whole bytes: 8 fields need 1 byte, 9 need 2. The null bitmaps of both records
// and keys are sized by this, so the two layouts change together if it does.
int32_t BitmapBytes(int32_t count) { return (count + 7) / 8; }

// Counts bytes, not characters. Text that is too long is shortened silently instead of being
// refused, so callers cut a name first and then check or look up the cut form, which is the one
// that gets stored.
std::string Cut(std::string_view s, size_t max) {
  return std::string(s.substr(0, s.size() < max ? s.size() : max));
}

// A count as a message argument.
int32_t ClampCount(size_t n) { return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(n); }

// A range test, so it holds only while the variable-length types stay numbered in one run from
// qbfldBytes to qbfldWideZStr.
bool IsVariableType(int32_t type) { return type >= qbfldBytes && type <= qbfldWideZStr; }

// Units of the integer types: as given, or the type's digits when negative
// or above them.
int32_t IntegerUnits(int32_t units, int32_t digits) {
  // For a one-byte integer with 3 digits, units of -1 or 7 both become 3, while 0 and 2 stay as
  // given.
  return (units < 0 || units > digits) ? digits : units;
}

}  // namespace

// ---- Construction -------------------------------------------------------------------

TqbDataDictionary::TqbDataDictionary(int32_t block_size) {
  // The block size is checked before anything is built, and the message carries only the size
  // because the table has no name yet.
  if (!qbValidBlockSize(block_size)) {
    qbRaiseFormatted<EqbException>(qbGeneralStringTable(), kMsgBadBlockSize, {block_size});
  }
  auto file0 = std::make_unique<TqbFileDescRec>();
  file0->number = 0;
  file0->description = Cut(qbGeneralStringTable().StringById(kTextFile0Description),
                           kqbDescriptionMax);
  file0->extension = kqbDataFileExt;
  file0->block_size = block_size;
  file0->kind = qbfileRecords;
  // File 0 goes straight into the list instead of through DefineFile. Its number and its place in
  // the list are both 0, a match that every later file keeps.
  files_.push_back(std::move(file0));
  AddIndex0();
}

TqbDataDictionary::~TqbDataDictionary() = default;

// Index 0 belongs to the dictionary itself and has no key fields, so it carries the user-key
// marker in field_count. ResetToBase keeps it, DropIndexRec refuses it, and the stream form leaves
// it out, which is why most index loops start at 1.
void TqbDataDictionary::AddIndex0() {
  auto index0 = std::make_unique<TqbIndexDescRec>();
  index0->number = 0;
  index0->name = Cut(qbGeneralStringTable().StringById(kTextIndex0Name), kqbNameMax);
  index0->file_number = 0;
  index0->key_length = 4;
  index0->field_count = kqbUserKeyFieldCount;
  index0->allows_duplicates = false;
  index0->ascending = true;
  index0->case_insensitive = true;
  indexes_.push_back(std::move(index0));
}

// ---- Raising -------------------------------------------------------------------------

void TqbDataDictionary::Raise(int32_t id, int32_t number) const {
  // The table name is the first argument of every message raised through the three Raise forms;
  // the number or text, if there is one, comes second.
  qbRaiseFormatted<EqbException>(qbGeneralStringTable(), id, {table_name_, number});
}

void TqbDataDictionary::Raise(int32_t id, std::string_view text) const {
  qbRaiseFormatted<EqbException>(qbGeneralStringTable(), id, {table_name_, text});
}

void TqbDataDictionary::Raise(int32_t id) const {
  qbRaiseFormatted<EqbException>(qbGeneralStringTable(), id, {table_name_});
}

// Guards the definition methods that call it: once built_ is set they raise before changing
// anything.
void TqbDataDictionary::CheckNotBuilt() const {
  if (built_) Raise(kMsgBuilt);
}

void TqbDataDictionary::CheckFileNumber(int32_t file_number) const {
  if (file_number < 0 || file_number >= FileCount()) Raise(kMsgNoSuchFile, file_number);
}

// ---- Definition ---------------------------------------------------------------------

void TqbDataDictionary::CheckNewFile(const std::string& extension, int32_t block_size,
                                     int32_t kind) const {
  // Both DefineFile and ReadDictStream run these checks before they add a file, so a refused file
  // leaves the list as it was. The new file is compared only with those already in the list.
  if (!qbValidExtension(extension)) Raise(kMsgBadExtension, extension);
  if (!qbValidBlockSize(block_size)) {
    qbRaiseFormatted<EqbException>(qbGeneralStringTable(), kMsgBadBlockSize, {block_size});
  }
  // One pass notes which kinds are present, since a dictionary may hold at most one file of
  // records and one of blobs. Files of other kinds are limited only by their extensions.
  bool has_data = false;
  bool has_blob = false;
  for (const auto& f : files_) {
    has_data = has_data || f->kind == qbfileRecords;
    has_blob = has_blob || f->kind == qbfileBlobs;
  }
  if (kind == qbfileRecords && has_data) Raise(kMsgSecondDataFile);
  // Extensions name files: "qbd" and "QBD" are one file on Windows, and the
  // file layer resolves names without case here too.
  for (const auto& f : files_) {
    if (qbCompareShortStringNoCase(f->extension, extension) == 0) {
      Raise(kMsgDuplicateExtension, extension);
    }
  }
  if (kind == qbfileBlobs && has_blob) Raise(kMsgSecondBlobFile);
}

int32_t TqbDataDictionary::DefineFile(std::string_view description, std::string_view extension,
                                      int32_t block_size, uint8_t kind) {
  CheckNotBuilt();
  // Cut before the checks, so that the extension tested for validity and duplicates is exactly the
  // one stored.
  const std::string ext = Cut(extension, kqbExtensionMax);
  CheckNewFile(ext, block_size, kind);
  auto rec = std::make_unique<TqbFileDescRec>();
  rec->number = FileCount();
  rec->description = Cut(description, kqbDescriptionMax);
  rec->extension = ext;
  rec->block_size = block_size;
  rec->kind = kind;
  // Taken before the move below, after which rec is empty and can no longer be read. The other
  // Define methods do the same.
  const int32_t number = rec->number;
  files_.push_back(std::move(rec));
  if (kind == qbfileBlobs) blob_file_number_ = number;
  return number;
}

// Derives units, decimals and byte length from the type. ReadDictStream uses it too, to recompute
// what a stream claims. Nothing is written to rec until the type is known to be valid, so a
// refused field leaves rec unchanged.
void TqbDataDictionary::BuildFieldRec(TqbFieldDescRec& rec, int32_t type, int32_t units,
                                      int32_t decimals) const {
  // Only these types derive their length from the caller's units, so the bound must hold before
  // the switch computes units + 1 or 2 * units + 2.
  if (IsVariableType(type) && (units < 0 || units > kqbMaxFieldUnits)) {
    Raise(kMsgInvalidParameter, units);
  }
  // Types that don't set these, such as booleans, dates and blobs, end up with 0 units and 0
  // decimals whatever the caller passed.
  int32_t u = 0;
  int32_t d = 0;
  int32_t length = 0;
  switch (type) {
    case qbfldBool: length = 1; break;
    case qbfldAnsiChar: u = 1; length = 1; break;
    case qbfldWideChar: u = 1; length = 2; break;
    case qbfldUInt8:
    case qbfldInt8: u = IntegerUnits(units, 3); length = 1; break;
    case qbfldUInt16:
    case qbfldInt16: u = IntegerUnits(units, 5); length = 2; break;
    case qbfldUInt32:
    case qbfldInt32: u = IntegerUnits(units, 10); length = 4; break;
    // The caller's units are ignored here; an auto-number field has 10 digits every time.
    case qbfldAutoNumber: u = 10; length = 4; break;
    case qbfldFloat4: u = units; d = decimals; length = 4; break;
    case qbfldFloat8:
    case qbfldComp8:
    case qbfldMoney8: u = units; d = decimals; length = 8; break;
    case qbfldFloat10: u = units; d = decimals; length = 10; break;
    case qbfldDate4:
    case qbfldTime4: length = 4; break;
    case qbfldDateTime8: length = 8; break;
    case qbfldBlobBinary:
    case qbfldBlobMemo:
    case qbfldBlobFmtMemo:
    case qbfldBlobOle:
    case qbfldBlobGraphic:
    case qbfldBlobDbOle:
    case qbfldBlobTyped: length = 4; break;
    case qbfldBytes: u = units; length = units; break;
    case qbfldLenStr:
    case qbfldLenStrLocale:
    case qbfldZStr:
    // One byte more than the text: 10 units take 11 bytes.
    case qbfldZStrLocale: u = units; length = units + 1; break;
    // Two bytes for each unit and two more for the terminator: 10 units take 22 bytes.
    case qbfldWideZStr: u = units; length = 2 * units + 2; break;
    default:
      qbRaiseFormatted<EqbException>(qbGeneralStringTable(), kMsgUnknownType, {type});
  }
  rec.type = static_cast<uint8_t>(type);
  rec.units = u;
  rec.decimals = d;
  rec.length = length;
}

int32_t TqbDataDictionary::DefineField(std::string_view name, std::string_view description,
                                       int32_t type, int32_t units, int32_t decimals,
                                       bool required) {
  CheckNotBuilt();
  const std::string field_name = Cut(name, kqbNameMax);
  // Names are compared without case, so "Id" is refused when "ID" exists. The check uses the cut
  // name, so two long names that differ only past the limit also collide.
  if (FindFieldNumber(field_name) >= 0) Raise(kMsgDuplicateField, field_name);
  auto rec = std::make_unique<TqbFieldDescRec>();
  BuildFieldRec(*rec, type, units, decimals);
  // Lengths are at most 65536 and the record is bounded before each field is
  // added, so the sums below cannot overflow.
  const int32_t end = null_bitmap_offset_ + rec->length;
  // The bitmap is counted with the new field's bit in it, so a ninth field costs its own length
  // plus one more bitmap byte.
  if (end + BitmapBytes(FieldCount() + 1) > kqbMaxRecordLength) Raise(kMsgRecordTooLong);
  rec->number = FieldCount();
  rec->name = field_name;
  rec->description = Cut(description, kqbDescriptionMax);
  rec->offset = null_bitmap_offset_;
  // An auto-number field is never marked required, even when the caller asks for it.
  // ReadDictStream refuses a stream that has the two together.
  rec->required = required && type != qbfldAutoNumber;
  const int32_t number = rec->number;
  fields_.push_back(std::move(rec));
  // Moved on only after the field is in the list, so a failure before this point leaves offsets
  // and fields in step.
  null_bitmap_offset_ = end;
  return number;
}

// The fields' lengths plus one null bit for each field, rounded up to bytes: fields of 4 and 11
// bytes give 15 + 1 = 16. The field numbers must already have been checked, because each is used
// to look up a field.
int32_t TqbDataDictionary::CompositeKeyLength(const TqbIndexDescRec& rec) const {
  int32_t length = 0;
  for (int32_t k = 0; k < rec.field_count; ++k) length += LengthOfField(rec.field_numbers[k]);
  return length + BitmapBytes(rec.field_count);
}

int32_t TqbDataDictionary::DefineCompositeIndex(std::string_view name,
                                                std::string_view description,
                                                int32_t file_number,
                                                std::span<const int32_t> field_numbers,
                                                bool allows_duplicates, bool ascending,
                                                bool case_insensitive) {
  const std::string index_name = Cut(name, kqbNameMax);
  if (FindIndexNumber(index_name) >= 0) Raise(kMsgDuplicateIndex, index_name);
  CheckFileNumber(file_number);
  // The descriptor holds 16 field numbers; more (or none) is refused rather
  // than copied past its slots.
  if (field_numbers.empty() || field_numbers.size() > static_cast<size_t>(kqbMaxKeyFields)) {
    Raise(kMsgInvalidParameter, ClampCount(field_numbers.size()));
  }
  const int32_t count = static_cast<int32_t>(field_numbers.size());
  auto rec = std::make_unique<TqbIndexDescRec>();
  for (int32_t k = 0; k < count; ++k) {
    const int32_t f = field_numbers[static_cast<size_t>(k)];
    // Checked here because CompositeKeyLength below looks up every one of these fields. It also
    // means that fields must be defined before the indexes that use them.
    if (f < 0 || f >= FieldCount()) Raise(kMsgNoSuchKeyField, f);
    rec->field_numbers[static_cast<size_t>(k)] = f;
  }
  rec->number = IndexCount();
  rec->name = index_name;
  rec->description = Cut(description, kqbDescriptionMax);
  rec->file_number = file_number;
  rec->field_count = count;
  // Needs field_numbers and field_count, so it comes after both are set.
  rec->key_length = CompositeKeyLength(*rec);
  rec->allows_duplicates = allows_duplicates;
  rec->ascending = ascending;
  rec->case_insensitive = case_insensitive;
  const int32_t number = rec->number;
  indexes_.push_back(std::move(rec));
  return number;
}

int32_t TqbDataDictionary::DefineUserKeyIndex(std::string_view name,
                                              std::string_view description,
                                              int32_t file_number, int32_t key_length,
                                              bool allows_duplicates, bool ascending,
                                              bool case_insensitive) {
  CheckNotBuilt();
  CheckFileNumber(file_number);
  // With no key fields to add up, the length has to come from the caller and is checked on its
  // own.
  if (!qbValidKeyLength(key_length)) {
    qbRaiseFormatted<EqbException>(qbGeneralStringTable(), kMsgBadKeyLength, {key_length});
  }
  auto rec = std::make_unique<TqbIndexDescRec>();
  rec->number = IndexCount();
  rec->name = Cut(name, kqbNameMax);
  rec->description = Cut(description, kqbDescriptionMax);
  rec->file_number = file_number;
  rec->key_length = key_length;
  // This marker is how the rest of the dictionary tells a user-key index from a composite one:
  // wherever it is found, key_length is taken as given and field_numbers is not used.
  rec->field_count = kqbUserKeyFieldCount;
  rec->allows_duplicates = allows_duplicates;
  rec->ascending = ascending;
  rec->case_insensitive = case_insensitive;
  const int32_t number = rec->number;
  indexes_.push_back(std::move(rec));
  return number;
}

void TqbDataDictionary::SetValidityOfField(int32_t i, const TqbValidityRec* validity) {
  // Comes first for its range check; the direct indexing of fields_ further down relies on i being
  // valid.
  const TqbFieldDescRec& field = FieldRec(i);
  CheckNotBuilt();
  if (validity == nullptr) {
    fields_[static_cast<size_t>(i)]->validity.reset();
    return;
  }
  // The minimum, maximum and default are kept in buffers of kqbValidityValueSize bytes, and a
  // value takes the field's full length. A longer field may still have a record that holds only a
  // picture.
  if ((validity->has_minimum || validity->has_maximum || validity->has_default) &&
      field.length > kqbValidityValueSize) {
    Raise(kMsgInvalidParameter, i);
  }
  // The field owns its own copy, so the caller's record need not outlive the call. The old record
  // is replaced only once the copy is complete.
  auto copy = std::make_unique<TqbValidityRec>(*validity);
  copy->picture = Cut(copy->picture, kqbPictureMax);
  fields_[static_cast<size_t>(i)]->validity = std::move(copy);
}

// Allowed on a built dictionary as well, unlike the definition methods that call CheckNotBuilt.
// The name is used in messages and is not part of the stream form.
void TqbDataDictionary::NameTable(std::string_view name) { table_name_ = Cut(name, kqbNameMax); }

void TqbDataDictionary::MarkEncrypted(bool flag) {
  CheckNotBuilt();
  encrypted_ = flag;
}

void TqbDataDictionary::Assign(const TqbDataDictionary* source) {
  CheckNotBuilt();
  if (source == nullptr) Raise(kMsgNotADictionary);
  // Must come before the reset, which would otherwise empty the very lists that are about to be
  // copied.
  if (source == this) return;
  ResetToBase();
  // Files, then fields, then indexes: an index is checked against the files and fields already
  // present, so the order matters. Going through the Define methods repeats their checks and works
  // out the offsets and composite key lengths afresh.
  try {
    encrypted_ = source->encrypted_;
    for (const auto& f : source->files_) {
      DefineFile(f->description, f->extension, f->block_size, f->kind);
    }
    for (const auto& f : source->fields_) {
      const int32_t n = DefineField(f->name, f->description, f->type, f->units, f->decimals,
                                    f->required);
      if (f->validity) {
        fields_[static_cast<size_t>(n)]->validity = std::make_unique<TqbValidityRec>(*f->validity);
      }
    }
    // Index 0 is not copied, as the target has kept its own through the reset.
    for (size_t i = 1; i < source->indexes_.size(); ++i) {
      const TqbIndexDescRec& x = *source->indexes_[i];
      if (x.field_count == kqbUserKeyFieldCount) {
        DefineUserKeyIndex(x.name, x.description, x.file_number, x.key_length,
                           x.allows_duplicates, x.ascending, x.case_insensitive);
      } else {
        // Every dictionary holds 1..16 field numbers in a composite index.
        const size_t count = static_cast<size_t>(qbClampInt(x.field_count, 0, kqbMaxKeyFields));
        DefineCompositeIndex(x.name, x.description, x.file_number,
                             std::span<const int32_t>(x.field_numbers.data(), count),
                             x.allows_duplicates, x.ascending, x.case_insensitive);
      }
    }
  } catch (...) {
    // A failure halfway leaves no partial copy of files, fields or indexes; the exception then
    // goes on to the caller.
    ResetToBase();
    throw;
  }
}

// Drops even file 0, so the dictionary has no file until the caller adds one. The table name and
// the encrypted flag are not touched.
void TqbDataDictionary::ResetToBase() {
  files_.clear();
  fields_.clear();
  // Keeps index 0 alone. The constructor put it there and nothing removes it, so this shrinks the
  // list and never adds an empty entry.
  indexes_.resize(1);
  null_bitmap_offset_ = 0;
  blob_file_number_ = 0;
}

void TqbDataDictionary::DropIndexRec(int32_t i) {
  // Index 0 and numbers outside the list are ignored without an error.
  if (i < 1 || i >= IndexCount()) return;
  indexes_.erase(indexes_.begin() + i);
  // Keeps each index's number equal to its place. Dropping 2 from indexes 0 to 4 turns the old 3
  // into 2 and the old 4 into 3, so index numbers noted before the call may no longer fit.
  for (int32_t k = i; k < IndexCount(); ++k) indexes_[static_cast<size_t>(k)]->number = k;
}

// ---- Checks -------------------------------------------------------------------------

void TqbDataDictionary::CheckDataFileFirst() const {
  // The list can be empty after a reset, and front() on an empty list is undefined, so this test
  // has to come first.
  if (files_.empty()) Raise(kMsgNoSuchFile, 0);
  if (files_.front()->kind != qbfileRecords) Raise(kMsgInvalidParameter, files_.front()->kind);
}

// Checks the dictionary as a whole and raises on the first problem. It is not const, because it
// also refreshes the key lengths of composite indexes on the way.
void TqbDataDictionary::VerifyLayout() {
  CheckDataFileFirst();
  if (FieldCount() == 0) Raise(kMsgNoFields);
  // A stricter limit than the one in DefineField: the record must fit in one block of file 0 with
  // kqbRecordReserve bytes left over.
  if (RecordByteCount() > BaseBlockSize() - kqbRecordReserve) Raise(kMsgRecordTooLong);
  if (IndexCount() > kqbMaxIndexes) {
    qbRaiseFormatted<EqbException>(qbServerStringTable(), kMsgTooManyIndexes, {table_name_});
  }
  for (size_t i = 1; i < indexes_.size(); ++i) {
    TqbIndexDescRec& rec = *indexes_[i];
    if (rec.field_count == kqbUserKeyFieldCount) continue;
    if (rec.field_count == 0) Raise(kMsgEmptyCompositeIndex);
    if (rec.field_count < 0 || rec.field_count > kqbMaxKeyFields) {
      Raise(kMsgInvalidParameter, rec.field_count);
    }
    for (int32_t k = 0; k < rec.field_count; ++k) {
      const int32_t f = rec.field_numbers[static_cast<size_t>(k)];
      if (f < 0 || f >= FieldCount()) Raise(kMsgNoSuchKeyField, f);
    }
    // Worked out again from the fields, so that the length written to a stream is the one
    // ReadDictStream will compute and compare.
    rec.key_length = CompositeKeyLength(rec);
  }
  for (int32_t i = 0; i < FieldCount(); ++i) {
    const std::string& name = fields_[static_cast<size_t>(i)]->name;
    // The search returns the first match. If fields 0 and 3 are "ID" and "id", the search for
    // field 3 finds 0, and the difference shows the duplicate.
    if (FindFieldNumber(name) != i) Raise(kMsgDuplicateField, name);
  }
  for (int32_t i = 1; i < IndexCount(); ++i) {
    const std::string& name = indexes_[static_cast<size_t>(i)]->name;
    // The search covers index 0 too, so an index that took its name is caught here.
    if (FindIndexNumber(name) != i) Raise(kMsgDuplicateIndex, name);
  }
  for (int32_t i = 0; i < FieldCount(); ++i) {
    const TqbFieldDescRec& f = *fields_[static_cast<size_t>(i)];
    // WriteDictStream copies the field's full length out of the value buffers and relies on this
    // test to stay inside them.
    if (f.validity && f.length > kqbValidityValueSize &&
        (f.validity->has_minimum || f.validity->has_maximum || f.validity->has_default)) {
      Raise(kMsgInvalidParameter, i);
    }
  }
}

// Leaves out index 0 and gives 0 when there is no other. A composite index with a bad field count
// or field number counts as 0 instead of raising, so this can be called before VerifyLayout.
int32_t TqbDataDictionary::LongestKeyLength() const {
  int32_t longest = 0;
  for (size_t i = 1; i < indexes_.size(); ++i) {
    const TqbIndexDescRec& rec = *indexes_[i];
    int32_t length = 0;
    if (rec.field_count == kqbUserKeyFieldCount) {
      // The count is tested first, since begin() + field_count would otherwise reach past the
      // array; the field numbers are tested before CompositeKeyLength uses them.
      length = rec.key_length;
    } else if (rec.field_count >= 1 && rec.field_count <= kqbMaxKeyFields &&
               std::all_of(rec.field_numbers.begin(), rec.field_numbers.begin() + rec.field_count,
                           [&](int32_t f) { return f >= 0 && f < FieldCount(); })) {
      length = CompositeKeyLength(rec);
    }
    longest = std::max(longest, length);
  }
  return longest;
}

// Answers with false where VerifyLayout would raise, so a descriptor from elsewhere can be tested
// before it is used. A composite index is judged by the key length computed from its fields; its
// own key_length is not looked at.
bool TqbDataDictionary::IndexRecIsSound(const TqbIndexDescRec& rec) const {
  if (rec.name.empty()) return false;
  if (rec.file_number < 0 || rec.file_number >= FileCount()) return false;
  if (rec.field_count == kqbUserKeyFieldCount) return rec.key_length > 0;
  if (rec.field_count < 1 || rec.field_count > kqbMaxKeyFields) return false;
  for (int32_t k = 0; k < rec.field_count; ++k) {
    const int32_t f = rec.field_numbers[static_cast<size_t>(k)];
    if (f < 0 || f >= FieldCount()) return false;
  }
  return CompositeKeyLength(rec) <= kqbMaxKeyLength;
}

// Looks only at the null bits: a required field that holds zero or an empty string passes. A null
// record fails, even when no field is required.
bool TqbDataDictionary::RequiredFieldsPresent(const uint8_t* record) const {
  if (record == nullptr) return false;
  for (int32_t i = 0; i < FieldCount(); ++i) {
    if (fields_[static_cast<size_t>(i)]->required && FieldValueIsNull(i, record)) return false;
  }
  return true;
}

// ---- Accessors and look-ups ----------------------------------------------------------

const TqbFileDescRec& TqbDataDictionary::FileRec(int32_t i) const {
  if (i < 0 || i >= FileCount()) Raise(kMsgNoSuchItem, i);
  return *files_[static_cast<size_t>(i)];
}

void TqbDataDictionary::RaiseNoSuchItem(int32_t i) const {
  Raise(kMsgNoSuchItem, i);
}

// Compares without case and returns the lowest matching number, or -1 for none. VerifyLayout
// depends on getting the lowest one.
int32_t TqbDataDictionary::FindFieldNumber(std::string_view name) const {
  for (int32_t i = 0; i < FieldCount(); ++i) {
    if (qbCompareShortStringNoCase(fields_[static_cast<size_t>(i)]->name, name) == 0) return i;
  }
  return -1;
}

int32_t TqbDataDictionary::FindIndexNumber(std::string_view name) const {
  // Starts at 0, so no composite index can be defined under the name of index 0.
  for (int32_t i = 0; i < IndexCount(); ++i) {
    if (qbCompareShortStringNoCase(indexes_[static_cast<size_t>(i)]->name, name) == 0) return i;
  }
  return -1;
}

int32_t TqbDataDictionary::BaseBlockSize() const {
  // The list is empty between a reset and the first new file; 4096 stands in until then.
  return files_.empty() ? 4096 : files_.front()->block_size;
}

int32_t TqbDataDictionary::RecordByteCount() const {
  return null_bitmap_offset_ + BitmapBytes(FieldCount());
}

// Finds the first auto-number field. When there is none, number is left as it was, so callers must
// look at the result first.
bool TqbDataDictionary::LocateAutoIncField(int32_t& number) const {
  for (int32_t i = 0; i < FieldCount(); ++i) {
    if (fields_[static_cast<size_t>(i)]->type == qbfldAutoNumber) {
      number = i;
      return true;
    }
  }
  return false;
}

// ---- Records and keys ----------------------------------------------------------------

void TqbDataDictionary::BlankRecord(uint8_t* record) const {
  if (record == nullptr || fields_.empty()) return;
  // Clears the bitmap along with the fields, so it has to run before the null bits are turned on.
  // The buffer must hold RecordByteCount() bytes.
  std::memset(record, 0, static_cast<size_t>(RecordByteCount()));
  qbBitsAllOn(record + null_bitmap_offset_, static_cast<uint32_t>(FieldCount()));
}

bool TqbDataDictionary::FieldValueIsNull(int32_t i, const uint8_t* record) const {
  // Called only for its check of the field number; the result is not needed.
  FieldRec(i);
  if (record == nullptr) return true;
  // A bit that is on means null. A null record counts as null in every field, which spares callers
  // a test of their own.
  return qbBitIsOn(record + null_bitmap_offset_, static_cast<uint32_t>(i));
}

void TqbDataDictionary::ReadFieldValue(int32_t i, const uint8_t* record, uint8_t* buffer,
                                       bool& is_null) const {
  const TqbFieldDescRec& f = FieldRec(i);
  is_null = FieldValueIsNull(i, record);
  // A null field leaves the buffer as it was, so is_null must be read before the buffer. Passing
  // no buffer just asks whether the field is null; otherwise it must hold the field's full length.
  if (!is_null && buffer != nullptr) {
    std::memcpy(buffer, record + f.offset, static_cast<size_t>(f.length));
  }
}

void TqbDataDictionary::WriteFieldValue(int32_t i, uint8_t* record, const uint8_t* value) const {
  const TqbFieldDescRec& f = FieldRec(i);
  if (value != nullptr) {
    qbBitOff(record + null_bitmap_offset_, static_cast<uint32_t>(i));
    // memmove, because the value may lie inside the same record and overlap the field.
    std::memmove(record + f.offset, value, static_cast<size_t>(f.length));
  } else {
    qbBitOn(record + null_bitmap_offset_, static_cast<uint32_t>(i));
    // The old bytes are cleared as well, so a field set to null keeps no trace of its former
    // value.
    std::memset(record + f.offset, 0, static_cast<size_t>(f.length));
  }
}

void TqbDataDictionary::MakeCompositeKey(int32_t i, const uint8_t* record, uint8_t* key) const {
  const TqbIndexDescRec& x = IndexRec(i);
  // User-key indexes end here too: their marker is no valid field count, and there are no fields
  // to build a key from.
  if (x.field_count < 1 || x.field_count > kqbMaxKeyFields) Raise(kMsgInvalidParameter, i);
  // Every field starts as null with zero bytes, so the loop has to deal only with fields that have
  // a value. The key buffer must hold x.key_length bytes.
  qbKeyInitNulls(key, x.key_length, x.field_count);
  int32_t position = 0;
  for (int32_t k = 0; k < x.field_count; ++k) {
    const TqbFieldDescRec& f = FieldRec(x.field_numbers[static_cast<size_t>(k)]);
    if (!FieldValueIsNull(f.number, record)) {
      std::memcpy(key + position, record + f.offset, static_cast<size_t>(f.length));
      qbKeyFieldSetNotNull(key, x.key_length, x.field_count, k);
    }
    // Moves on for null fields too, so each field has a fixed place in the key. With fields of 4
    // and 11 bytes the second starts at 4 even when the first is null, and the bitmap is byte 15.
    position += f.length;
  }
}

// The null bitmap takes the last bytes of the key: with a key length of 16 and 2 fields it is byte
// 15, with 9 fields it would be bytes 14 and 15. The three key functions find it by the same sum,
// so they must be given the same length and field count.
void qbKeyInitNulls(uint8_t* key, int32_t key_length, int32_t field_count) {
  std::memset(key, 0, static_cast<size_t>(key_length));
  for (int32_t k = 0; k < field_count; ++k) {
    qbBitOn(key + key_length - BitmapBytes(field_count), static_cast<uint32_t>(k));
  }
}

bool qbKeyFieldIsNull(const uint8_t* key, int32_t key_length, int32_t field_count, int32_t i) {
  if (key == nullptr) return true;
  return qbBitIsOn(key + key_length - BitmapBytes(field_count), static_cast<uint32_t>(i));
}

// Clears only the bit. The value's bytes are the caller's to write, as MakeCompositeKey does.
void qbKeyFieldSetNotNull(uint8_t* key, int32_t key_length, int32_t field_count, int32_t i) {
  qbBitOff(key + key_length - BitmapBytes(field_count), static_cast<uint32_t>(i));
}

// ---- Stream form ----------------------------------------------------------------------

void TqbDataDictionary::WriteDictStream(platform::MemoryStream& stream) {
  // Comes first so that nothing is written for a layout that ReadDictStream would refuse, and so
  // that the composite key lengths are up to date.
  VerifyLayout();
  // The whole form is built aside and then stored at once, so that the
  // target stream never holds part of a dictionary.
  platform::MemoryStream form;
  platform::ComponentWriter w(form);
  w.WriteBoolean(encrypted_);
  // The order of the values is the format: ReadDictStream takes them in exactly this sequence, so
  // a change here needs the same change there.
  w.WriteInteger(FileCount());
  for (const auto& f : files_) {
    w.WriteString(f->description);
    w.WriteString(f->extension);
    w.WriteInteger(f->block_size);
    w.WriteInteger(f->kind);
  }
  w.WriteInteger(FieldCount());
  for (const auto& f : fields_) {
    w.WriteString(f->name);
    w.WriteString(f->description);
    w.WriteInteger(f->units);
    w.WriteInteger(f->decimals);
    // Offset and length could be derived from the type and units. The reader does just that, and
    // compares them with the stored values to detect a damaged or foreign stream.
    w.WriteInteger(f->offset);
    w.WriteInteger(f->length);
    w.WriteInteger(f->type);
    w.WriteBoolean(f->required);
    // Tells the reader whether a validity record follows. Within it, the three flags come before
    // the values, because only the values that exist are written.
    w.WriteBoolean(f->validity != nullptr);
    if (f->validity) {
      const TqbValidityRec& v = *f->validity;
      w.WriteString(v.picture);
      w.WriteBoolean(v.has_minimum);
      w.WriteBoolean(v.has_maximum);
      w.WriteBoolean(v.has_default);
      // VerifyLayout made sure that a field with values is at most 256 bytes.
      const size_t n = static_cast<size_t>(f->length);
      if (v.has_minimum) w.WriteRaw(v.minimum.data(), n);
      if (v.has_maximum) w.WriteRaw(v.maximum.data(), n);
      if (v.has_default) w.WriteRaw(v.default_value.data(), n);
    }
  }
  w.WriteInteger(null_bitmap_offset_);
  // The count includes index 0, although index 0 itself is not written: a count of 3 is followed
  // by two indexes.
  w.WriteInteger(IndexCount());
  for (size_t i = 1; i < indexes_.size(); ++i) {
    const TqbIndexDescRec& x = *indexes_[i];
    w.WriteString(x.name);
    w.WriteString(x.description);
    w.WriteInteger(x.file_number);
    w.WriteInteger(x.key_length);
    w.WriteInteger(x.field_count);
    for (int32_t k = 0; k < x.field_count; ++k) {
      w.WriteInteger(x.field_numbers[static_cast<size_t>(k)]);
    }
    w.WriteBoolean(x.allows_duplicates);
    w.WriteBoolean(x.ascending);
    w.WriteBoolean(x.case_insensitive);
  }
  stream.Write(form.Bytes());
}

void TqbDataDictionary::ReadDictStream(platform::MemoryStream& stream) {
  // The old definition is gone before the first value is read, so a failed read does not bring it
  // back.
  ResetToBase();
  try {
    platform::ComponentReader r(stream);
    encrypted_ = r.ReadBoolean();

    // Files. Each is checked as DefineFile would check it before it is added.
    const int32_t file_count = r.ReadInteger();
    // Refused explicitly, because the loop below would take a negative count for an empty list.
    if (file_count < 0) Raise(kMsgInvalidParameter, file_count);
    for (int32_t i = 0; i < file_count; ++i) {
      auto rec = std::make_unique<TqbFileDescRec>();
      rec->number = i;
      rec->description = r.ReadString(kqbDescriptionMax);
      rec->extension = r.ReadString(kqbExtensionMax);
      rec->block_size = r.ReadInteger();
      const int32_t kind = r.ReadInteger();
      // Tested while it is still a full integer. Narrowed to a byte first, 256 would turn into 0
      // and could pass for a valid kind.
      if (kind < qbfileRecords || kind > qbfileBlobs) Raise(kMsgInvalidParameter, kind);
      CheckNewFile(rec->extension, rec->block_size, kind);
      rec->kind = static_cast<uint8_t>(kind);
      if (rec->kind == qbfileBlobs) blob_file_number_ = i;
      files_.push_back(std::move(rec));
    }
    // Must hold before the record length is checked, as that check takes the block size from file
    // 0.
    CheckDataFileFirst();

    // Fields: each as DefineField makes it, lying right behind the one before.
    const int32_t field_count = r.ReadInteger();
    if (field_count < 0) Raise(kMsgInvalidParameter, field_count);
    for (int32_t i = 0; i < field_count; ++i) {
      auto rec = std::make_unique<TqbFieldDescRec>();
      rec->number = i;
      rec->name = r.ReadString(kqbNameMax);
      rec->description = r.ReadString(kqbDescriptionMax);
      const int32_t units = r.ReadInteger();
      const int32_t decimals = r.ReadInteger();
      const int32_t offset = r.ReadInteger();
      const int32_t length = r.ReadInteger();
      const int32_t type = r.ReadInteger();
      rec->required = r.ReadBoolean();
      const bool has_validity = r.ReadBoolean();
      if (FindFieldNumber(rec->name) >= 0) Raise(kMsgDuplicateField, rec->name);
      // Recomputes units, decimals and length from the type, so the stored values are only
      // compared and never relied on. A two-byte integer stored with 9 units comes out with 5 and
      // is refused, and so is a 10-unit qbfldZStr whose length is not 11.
      BuildFieldRec(*rec, type, units, decimals);
      if (rec->units != units || rec->decimals != decimals || rec->length != length ||
          offset != null_bitmap_offset_ || (rec->required && type == qbfldAutoNumber)) {
        Raise(kMsgInvalidParameter, i);
      }
      rec->offset = offset;
      if (null_bitmap_offset_ + length + BitmapBytes(i + 1) > kqbMaxRecordLength) {
        Raise(kMsgRecordTooLong);
      }
      if (has_validity) {
        auto v = std::make_unique<TqbValidityRec>();
        v->picture = r.ReadString(kqbPictureMax);
        v->has_minimum = r.ReadBoolean();
        v->has_maximum = r.ReadBoolean();
        v->has_default = r.ReadBoolean();
        // Has to come before the raw reads, which put length bytes into buffers of
        // kqbValidityValueSize bytes.
        if ((v->has_minimum || v->has_maximum || v->has_default) &&
            length > kqbValidityValueSize) {
          Raise(kMsgInvalidParameter, i);
        }
        const size_t n = static_cast<size_t>(length);
        if (v->has_minimum) r.ReadRaw(v->minimum.data(), n);
        if (v->has_maximum) r.ReadRaw(v->maximum.data(), n);
        if (v->has_default) r.ReadRaw(v->default_value.data(), n);
        rec->validity = std::move(v);
      }
      // Moves to the place where the next field must start; the offset test above compares against
      // it.
      null_bitmap_offset_ += length;
      fields_.push_back(std::move(rec));
    }
    const int32_t bitmap_offset = r.ReadInteger();
    // After the last field the running sum is the bitmap's offset, so a stored value that differs
    // means the fields don't match the layout.
    if (bitmap_offset != null_bitmap_offset_) Raise(kMsgInvalidParameter, bitmap_offset);
    if (field_count == 0) Raise(kMsgNoFields);
    if (RecordByteCount() > BaseBlockSize() - kqbRecordReserve) Raise(kMsgRecordTooLong);

    // Indexes from 1 on; index 0 stays the dictionary's own.
    const int32_t index_count = r.ReadInteger();
    // Index 0 is counted but not stored, so 1 is the smallest count and means that no index
    // follows.
    if (index_count < 1) Raise(kMsgInvalidParameter, index_count);
    if (index_count > kqbMaxIndexes) {
      qbRaiseFormatted<EqbException>(qbServerStringTable(), kMsgTooManyIndexes, {table_name_});
    }
    for (int32_t i = 1; i < index_count; ++i) {
      auto rec = std::make_unique<TqbIndexDescRec>();
      rec->number = i;
      rec->name = r.ReadString(kqbNameMax);
      rec->description = r.ReadString(kqbDescriptionMax);
      rec->file_number = r.ReadInteger();
      rec->key_length = r.ReadInteger();
      rec->field_count = r.ReadInteger();
      // Index 0 is already in the list, so a stored index that repeats its name is refused as
      // well.
      if (FindIndexNumber(rec->name) >= 0) Raise(kMsgDuplicateIndex, rec->name);
      CheckFileNumber(rec->file_number);
      if (rec->field_count == kqbUserKeyFieldCount) {
        if (!qbValidKeyLength(rec->key_length)) {
          qbRaiseFormatted<EqbException>(qbGeneralStringTable(), kMsgBadKeyLength,
                                         {rec->key_length});
        }
      } else {
        if (rec->field_count < 1 || rec->field_count > kqbMaxKeyFields) {
          Raise(kMsgInvalidParameter, rec->field_count);
        }
        // Only composite indexes have field numbers in the stream. The count was checked just
        // above, so the writes stay within the array.
        for (int32_t k = 0; k < rec->field_count; ++k) {
          const int32_t f = r.ReadInteger();
          if (f < 0 || f >= field_count) Raise(kMsgNoSuchKeyField, f);
          rec->field_numbers[static_cast<size_t>(k)] = f;
        }
        // Possible only now that the field numbers are read and checked. A different length would
        // put the null bitmap in another place in every key.
        if (rec->key_length != CompositeKeyLength(*rec)) {
          Raise(kMsgInvalidParameter, rec->key_length);
        }
      }
      rec->allows_duplicates = r.ReadBoolean();
      rec->ascending = r.ReadBoolean();
      rec->case_insensitive = r.ReadBoolean();
      indexes_.push_back(std::move(rec));
    }
  } catch (...) {
    // Whatever went wrong, the dictionary goes back to index 0 alone, with no files or fields, and
    // the caller gets the original exception.
    ResetToBase();
    encrypted_ = false;
    throw;
  }
}

// ---- Index descriptor byte form -------------------------------------------------------

namespace {

// Byte offsets of the fixed form. Each text area is one length byte followed by the text, so the
// 32-byte name area holds 31 bytes and ends where the description starts, at 36. The field numbers
// take 16 times 4 bytes, 112 to 175, and the last flag is byte 178, so the form takes 179 bytes.
constexpr size_t kDescNumber = 0;
constexpr size_t kDescName = 4;
constexpr size_t kDescNameArea = 32;
constexpr size_t kDescDescription = 36;
constexpr size_t kDescDescriptionArea = 64;
constexpr size_t kDescFileNumber = 100;
constexpr size_t kDescKeyLength = 104;
constexpr size_t kDescFieldCount = 108;
constexpr size_t kDescFieldNumbers = 112;
constexpr size_t kDescAllowsDuplicates = 176;
constexpr size_t kDescAscending = 177;
constexpr size_t kDescCaseInsensitive = 178;

void StoreShortString(uint8_t* area, size_t area_size, const std::string& text) {
  // Clears the whole area first, so the bytes behind a short text are zero and equal descriptors
  // give equal bytes.
  std::memset(area, 0, area_size);
  const size_t n = text.size() < area_size - 1 ? text.size() : area_size - 1;
  area[0] = static_cast<uint8_t>(n);
  std::memcpy(area + 1, text.data(), n);
}

bool LoadShortString(const uint8_t* area, size_t area_size, std::string& text) {
  const size_t n = area[0];
  // A length byte can say up to 255, but an area of 32 holds 31 at most. A larger value is refused
  // before anything is read past the area, and text is left unchanged.
  if (n > area_size - 1) return false;
  text.assign(reinterpret_cast<const char*>(area + 1), n);
  return true;
}

}  // namespace

void qbIndexDescToBytes(const TqbIndexDescRec& rec, uint8_t* out) {
  platform::StoreI32LE(out + kDescNumber, rec.number);
  StoreShortString(out + kDescName, kDescNameArea, rec.name);
  StoreShortString(out + kDescDescription, kDescDescriptionArea, rec.description);
  platform::StoreI32LE(out + kDescFileNumber, rec.file_number);
  platform::StoreI32LE(out + kDescKeyLength, rec.key_length);
  platform::StoreI32LE(out + kDescFieldCount, rec.field_count);
  // Every slot is written, including those past field_count, so the form has the same size for any
  // index.
  for (size_t k = 0; k < rec.field_numbers.size(); ++k) {
    platform::StoreI32LE(out + kDescFieldNumbers + 4 * k, rec.field_numbers[k]);
  }
  out[kDescAllowsDuplicates] = rec.allows_duplicates ? 1 : 0;
  out[kDescAscending] = rec.ascending ? 1 : 0;
  out[kDescCaseInsensitive] = rec.case_insensitive ? 1 : 0;
}

// Checks only what can be judged from the bytes alone: the text lengths and the range of the field
// count. File and field numbers need a dictionary, and IndexRecIsSound tests them. On false, rec
// may already be partly filled and should not be used.
bool qbIndexDescFromBytes(const uint8_t* in, TqbIndexDescRec& rec) {
  rec.number = platform::LoadI32LE(in + kDescNumber);
  if (!LoadShortString(in + kDescName, kDescNameArea, rec.name)) return false;
  if (!LoadShortString(in + kDescDescription, kDescDescriptionArea, rec.description)) {
    return false;
  }
  rec.file_number = platform::LoadI32LE(in + kDescFileNumber);
  rec.key_length = platform::LoadI32LE(in + kDescKeyLength);
  rec.field_count = platform::LoadI32LE(in + kDescFieldCount);
  if (rec.field_count < kqbUserKeyFieldCount || rec.field_count > kqbMaxKeyFields) return false;
  for (size_t k = 0; k < rec.field_numbers.size(); ++k) {
    rec.field_numbers[k] = platform::LoadI32LE(in + kDescFieldNumbers + 4 * k);
  }
  // Any nonzero byte reads as true, although the writer stores only 0 or 1.
  rec.allows_duplicates = in[kDescAllowsDuplicates] != 0;
  rec.ascending = in[kDescAscending] != 0;
  rec.case_insensitive = in[kDescCaseInsensitive] != 0;
  return true;
}
