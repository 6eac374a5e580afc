// The field classes of the dataset layer.
#include "dataset/fields.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "dataset/blob_stream.h"
#include "dataset/table.h"

namespace {

// |value| as a value buffer of |size| bytes and a terminator, all zero (the
// vector keeps its memory from one call to the next).
char* ZeroedValue(std::vector<char>& value, size_t size) {
  value.assign(size + 1, '\0');
  return value.data();
}

// Reads the text of field |number| with one DbiGetField into a value buffer
// of |size| bytes (and a terminator) held in |value|: false when it is null.
bool ReadText(TTable& table, uint16_t number, size_t size, std::vector<char>& value,
              std::string& text) {
  char* buffer = ZeroedValue(value, size);
  BOOL16 blank = 0;
  table.Check(
      table.Calls().DbiGetField(table.Handle(), number, table.RecordBuffer(), buffer, &blank));
  if (blank != 0) {
    text.clear();
    return false;
  }
  text.assign(buffer, strnlen(buffer, size));
  return true;
}

// Writes |text| into field |number| with one DbiPutField, through a value
// buffer of |size| bytes and a terminator held in |value|; |transliterate|:
// from ANSI to the OEM code page first.
void WriteText(TTable& table, uint16_t number, size_t size, std::vector<char>& value,
               std::string_view text, bool transliterate) {
  char* buffer = ZeroedValue(value, size);
  const size_t length = std::min({text.size(), size, strnlen(text.data(), text.size())});
  std::memcpy(buffer, text.data(), length);
  if (transliterate) table.AnsiToNative(buffer, length);
  table.Check(table.Calls().DbiPutField(table.Handle(), number, table.RecordBuffer(), buffer));
}

}  // namespace

// ---- TField --------------------------------------------------------------------------

TField::TField(TTable& table, const FLDDesc& desc) : table_(table), desc_(desc) {}

std::string TField::FieldName() const {
  return std::string(desc_.szName, strnlen(desc_.szName, sizeof desc_.szName));
}

size_t TField::ValueSize() const {
  return std::max<size_t>(desc_.iLen, 8);
}

bool TField::IsNull() const {
  BOOL16 blank = 0;
  table_.Check(
      table_.Calls().DbiGetField(table_.Handle(), FieldNo(), table_.RecordBuffer(), nullptr, &blank));
  return blank != 0;
}

// ---- TStringField ----------------------------------------------------------------------

TStringField::TStringField(TTable& table, const FLDDesc& desc) : TField(table, desc) {}

bool TStringField::GetText(std::string& text) const {
  if (!ReadText(DataSet(), FieldNo(), ValueSize(), value_, text)) return false;
  if (transliterate_) DataSet().NativeToAnsi(text.data(), text.size());
  return true;
}

std::string TStringField::AsString() const {
  std::string text;
  GetText(text);
  return text;
}

void TStringField::SetAsString(std::string_view text) {
  WriteText(DataSet(), FieldNo(), ValueSize(), value_, text, transliterate_);
}

// ---- TWideStringField ------------------------------------------------------------------

TWideStringField::TWideStringField(TTable& table, const FLDDesc& desc) : TField(table, desc) {}

bool TWideStringField::GetText(std::string& text) const {
  return ReadText(DataSet(), FieldNo(), ValueSize(), value_, text);
}

std::string TWideStringField::AsString() const {
  std::string text;
  GetText(text);
  return text;
}

void TWideStringField::SetAsString(std::string_view text) {
  WriteText(DataSet(), FieldNo(), ValueSize(), value_, text, false);
}

// ---- TBlobField and TMemoField ------------------------------------------------------------

TBlobField::TBlobField(TTable& table, const FLDDesc& desc) : TBlobField(table, desc, false) {}

TBlobField::TBlobField(TTable& table, const FLDDesc& desc, bool transliterate)
    : TField(table, desc), transliterate_(transliterate) {
  kept_.reserve(kKeptBuffers);  // a buffer given back never allocates
}

bool TBlobField::GetText(std::string& text) const {
  text.clear();
  TBlobStream stream(*this, TBlobStreamMode::bmRead);
  // Read straight into the text, chunk by chunk, which grows with what
  // arrives (never past the size the engine gave).
  size_t have = 0;
  while (have < stream.Size()) {
    const size_t want = std::min<size_t>(stream.Size() - have, TBlobStream::kChunk);
    text.resize(have + want);
    const size_t read = stream.Read(text.data() + have, want);
    have += read;
    if (read == 0) break;
  }
  text.resize(have);
  stream.Close();
  return !text.empty();
}

std::string TBlobField::AsString() const {
  std::string text;
  GetText(text);
  return text;
}

std::vector<char> TBlobField::BorrowBuffer() const {
  if (kept_.empty()) return {};
  std::vector<char> buffer = std::move(kept_.back());
  kept_.pop_back();
  return buffer;
}

void TBlobField::GiveBackBuffer(std::vector<char> buffer) const noexcept {
  if (kept_.size() < kKeptBuffers) kept_.push_back(std::move(buffer));
}

void TBlobField::SetAsString(std::string_view text) {
  TBlobStream stream(*this, TBlobStreamMode::bmWrite);
  if (!text.empty()) stream.Write(text.data(), text.size());
  stream.Close();
}

TMemoField::TMemoField(TTable& table, const FLDDesc& desc) : TBlobField(table, desc, true) {}

// ---- The class of a descriptor -------------------------------------------------------------

std::unique_ptr<TField> qbMakeField(TTable& table, const FLDDesc& desc) {
  if (desc.iUnUsed[0] == kqbFldWideTextMark) return std::make_unique<TWideStringField>(table, desc);
  if (desc.iFldType == fldZSTRING) return std::make_unique<TStringField>(table, desc);
  if (desc.iFldType == fldBLOB) {
    if (desc.iSubType == fldstMEMO) return std::make_unique<TMemoField>(table, desc);
    return std::make_unique<TBlobField>(table, desc);
  }
  return std::make_unique<TField>(table, desc);
}
