// The fields of a dataset-layer table: one object per field descriptor,
// whose class says how its value is read and written.
//
// The class comes from the descriptor (FLDDesc):
//   a descriptor with the wide-text mark      TWideStringField
//     (iUnUsed[0] == kqbFldWideTextMark)
//   fldZSTRING                                TStringField
//   fldBLOB with fldstMEMO                    TMemoField
//   fldBLOB of any other subtype              TBlobField
//   any other type                            TField
// A wide-text field is no TStringField, so a caller that transliterates the
// text fields never touches it.
//
// Text fields read and write their value with DbiGetField and DbiPutField in
// the table's record buffer, through a value buffer of max(iLen, 8) bytes and
// a terminator. A BLOB field's value moves through a BLOB stream
// (blob_stream.h). A field that transliterates converts the value read from
// the OEM code page to ANSI and a value written from ANSI to the OEM code
// page (table.h says how); TStringField and TMemoField transliterate when
// made, TBlobField does not, TWideStringField never does.
//
// Values are ANSI (Windows-1252) bytes. Failures raise EDBEngineError.
#ifndef QB_DATASET_FIELDS_H_
#define QB_DATASET_FIELDS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/bde_types.h"

class TTable;

class TField {
 public:
  TField(TTable& table, const FLDDesc& desc);
  virtual ~TField() = default;
  TField(const TField&) = delete;
  TField& operator=(const TField&) = delete;

  TTable& DataSet() const { return table_; }
  const FLDDesc& Desc() const { return desc_; }
  // The field's number (from 1), the argument of the field calls.
  uint16_t FieldNo() const { return desc_.iFldNum; }
  std::string FieldName() const;
  uint16_t DataType() const { return desc_.iFldType; }
  uint16_t SubType() const { return desc_.iSubType; }

  // True when the field's value in the record buffer is null (DbiGetField
  // without a destination).
  bool IsNull() const;

 protected:
  // The size of a value buffer of this field: max(iLen, 8).
  size_t ValueSize() const;

 private:
  TTable& table_;
  FLDDesc desc_;
};

// A NUL-terminated text field.
class TStringField : public TField {
 public:
  TStringField(TTable& table, const FLDDesc& desc);

  bool Transliterate() const { return transliterate_; }
  void SetTransliterate(bool on) { transliterate_ = on; }

  // Reads the value (one DbiGetField): false, |text| emptied, when it is
  // null; else true with the text (up to its terminator), transliterated
  // when the field transliterates.
  bool GetText(std::string& text) const;
  // The value; empty for a null value.
  std::string AsString() const;
  // Writes |text| (transliterated when the field transliterates; cut at a 0
  // byte and to the value buffer) with one DbiPutField, which also clears the
  // field's null flag; the engine keeps at most iLen - 1 characters.
  void SetAsString(std::string_view text);

 private:
  bool transliterate_ = true;
  // The value buffer of the field calls, kept between them.
  mutable std::vector<char> value_;
};

// A wide-character text field: its text is converted by the engine, never
// by this layer (no transliteration).
class TWideStringField : public TField {
 public:
  TWideStringField(TTable& table, const FLDDesc& desc);

  // As TStringField, without transliteration.
  bool GetText(std::string& text) const;
  std::string AsString() const;
  void SetAsString(std::string_view text);

 private:
  mutable std::vector<char> value_;
};

// A BLOB field (binary, formatted memo, graphic, ...): its bytes, unchanged
// unless Transliterate is set.
class TBlobField : public TField {
 public:
  TBlobField(TTable& table, const FLDDesc& desc);

  bool Transliterate() const { return transliterate_; }
  void SetTransliterate(bool on) { transliterate_ = on; }

  // Reads the whole value through a read stream (DbiOpenBlob,
  // DbiGetBlobSize, DbiGetBlob until every byte is read or a read gives none,
  // DbiFreeBlob when there were bytes). False, |text| emptied, when it has no
  // bytes: the field is null, or empty (and stays so).
  bool GetText(std::string& text) const;
  std::string AsString() const;
  // Writes |text| as the whole value through a write stream (blob_stream.h
  // says which calls it makes): the field then holds exactly |text|, as an
  // ordinary BLOB (a file BLOB becomes one).
  void SetAsString(std::string_view text);

  // A buffer for a stream or a rewrite of this field's value, lent to one
  // borrower at a time: a borrower while every kept buffer is lent gets an
  // empty one of its own. A buffer given back is kept (at most
  // kKeptBuffers of them) with its memory for the next borrower, so that
  // value after value allocates nothing.
  std::vector<char> BorrowBuffer() const;
  void GiveBackBuffer(std::vector<char> buffer) const noexcept;
  static constexpr size_t kKeptBuffers = 2;

 protected:
  TBlobField(TTable& table, const FLDDesc& desc, bool transliterate);

 private:
  bool transliterate_;
  mutable std::vector<std::vector<char>> kept_;
};

// A memo: a BLOB field of text, which transliterates when made.
class TMemoField : public TBlobField {
 public:
  TMemoField(TTable& table, const FLDDesc& desc);
};

// The field object for |desc| (the class as above).
std::unique_ptr<TField> qbMakeField(TTable& table, const FLDDesc& desc);

#endif  // QB_DATASET_FIELDS_H_
