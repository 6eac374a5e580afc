// The data dictionary: what one table is made of, and its stream form.
//
// A TqbDataDictionary describes a table: its files (file 0 the data file, at
// most one BLOB file, index files), its fields with types, units, offsets
// and optional validity checks, the layout of its records, and its indexes
// (index 0, the sequential-access index over record references, and up to
// 255 more). The table storage builds files from a dictionary and keeps the
// dictionary's stream form in the data file; requests and replies carry the
// same bytes; the client finds field values in record buffers through it.
//
// Record layout: the fields lie one behind the other from offset 0 in
// definition order, without gaps; behind the last one a null bitmap of
// (field count + 7) div 8 bytes, bit i (bit i mod 8 of byte i div 8) set
// when field i is null. A blank record is zeros with every null bit set.
//
// Composite key layout: the key fields' values in index order, each at its
// full length (zeros when null), then a null bitmap of (key field count + 7)
// div 8 bytes with bit k set when key field k is null. Key length = sum of
// the field lengths + that bitmap.
//
// Every refusal raises EqbException with a QB_GENERAL_STRINGS message whose
// first argument is the table name (NameTable), except 101, 115 and 116,
// whose one argument is the offending number; too many indexes raise
// QB_SERVER_STRINGS 66. A define operation that raises leaves the dictionary
// as it was.
//
// The stream form is a sequence of component-stream values
// (platform/component_stream.h), without header or trailer:
//   Boolean encrypted; Integer F; F x {String description, String extension,
//   Integer block size, Integer kind}; Integer N; N x {String name, String
//   description, Integer units, decimals, offset, length, type, Boolean
//   required, Boolean has-validity [String picture, Boolean has-minimum,
//   has-maximum, has-default, then the set values as raw bytes, field length
//   each, in that order]}; Integer null-bitmap offset; Integer I (index 0
//   included); I - 1 x {String name, String description, Integer file
//   number, key length, field count C (-1 for a user-defined key), C x
//   Integer field number, Boolean allows duplicates, ascending,
//   case-insensitive}.
// A stream is untrusted input: the reader refuses every dictionary that the
// writer could not have produced (see ReadDictStream).
//
// Not thread-safe: the owner (a table, a cursor) serialises its use.
#ifndef QB_FOUNDATION_DATA_DICTIONARY_H_
#define QB_FOUNDATION_DATA_DICTIONARY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory_stream.h"

// ---- File kinds -----------------------------------------------------------------

inline constexpr uint8_t qbfileRecords = 0;  // the data file (always file 0)
inline constexpr uint8_t qbfileKeys = 1;     // an index file
inline constexpr uint8_t qbfileBlobs = 2;    // the BLOB file

// ---- Field types (code: length in the record) --------------------------------------

inline constexpr uint8_t qbfldBool = 0;          // 1
inline constexpr uint8_t qbfldAnsiChar = 1;      // 1
inline constexpr uint8_t qbfldWideChar = 2;      // 2
inline constexpr uint8_t qbfldUInt8 = 3;         // 1
inline constexpr uint8_t qbfldUInt16 = 4;        // 2
inline constexpr uint8_t qbfldUInt32 = 5;        // 4
inline constexpr uint8_t qbfldInt8 = 6;          // 1
inline constexpr uint8_t qbfldInt16 = 7;         // 2
inline constexpr uint8_t qbfldInt32 = 8;         // 4
inline constexpr uint8_t qbfldAutoNumber = 9;    // 4
inline constexpr uint8_t qbfldFloat4 = 10;       // 4
inline constexpr uint8_t qbfldFloat8 = 11;       // 8
inline constexpr uint8_t qbfldFloat10 = 12;      // 10 (foundation/extended_float.h)
inline constexpr uint8_t qbfldComp8 = 13;        // 8
inline constexpr uint8_t qbfldMoney8 = 14;       // 8
inline constexpr uint8_t qbfldDate4 = 15;        // 4, engine day number
inline constexpr uint8_t qbfldTime4 = 16;        // 4, seconds since midnight
inline constexpr uint8_t qbfldDateTime8 = 17;    // 8
inline constexpr uint8_t qbfldBlobBinary = 18;   // 4, BLOB number (18..24)
inline constexpr uint8_t qbfldBlobMemo = 19;
inline constexpr uint8_t qbfldBlobFmtMemo = 20;
inline constexpr uint8_t qbfldBlobOle = 21;
inline constexpr uint8_t qbfldBlobGraphic = 22;
inline constexpr uint8_t qbfldBlobDbOle = 23;
inline constexpr uint8_t qbfldBlobTyped = 24;
inline constexpr uint8_t qbfldBytes = 45;        // n
inline constexpr uint8_t qbfldLenStr = 46;       // n + 1: length byte, n characters
inline constexpr uint8_t qbfldLenStrLocale = 47; // n + 1
inline constexpr uint8_t qbfldZStr = 48;         // n + 1: n characters, 0 byte
inline constexpr uint8_t qbfldZStrLocale = 49;   // n + 1
inline constexpr uint8_t qbfldWideZStr = 50;     // 2n + 2: n UTF-16 units, 0 unit

// ---- Limits ---------------------------------------------------------------------

inline constexpr int32_t kqbMaxIndexes = 256;       // index 0 included
inline constexpr int32_t kqbMaxKeyFields = 16;      // fields of a composite index
inline constexpr int32_t kqbMaxKeyLength = 1024;
inline constexpr int32_t kqbValidityValueSize = 256;
inline constexpr size_t kqbPictureMax = 175;
// A record is at most the block size of file 0 minus this.
inline constexpr int32_t kqbRecordReserve = 36;
// The largest record any block size allows (32768 - 36 = 32732 bytes).
inline constexpr int32_t kqbMaxRecordLength = 32768 - kqbRecordReserve;
// Units of a variable-length field (types 45..50): 0..this.
inline constexpr int32_t kqbMaxFieldUnits = 32767;
// The user-defined key field count.
inline constexpr int32_t kqbUserKeyFieldCount = -1;
// Size of an index descriptor's byte form.
inline constexpr size_t kqbIndexDescBytes = 179;

// ---- Descriptor records -----------------------------------------------------------
// Numbers are list positions: files and fields from 0, indexes from 0 (index
// 0 fixed). Texts are Windows-1252 bytes, at most the width noted.

struct TqbFileDescRec {
  int32_t number = 0;
  std::string description;  // 63
  std::string extension;    // 3
  int32_t block_size = 0;
  uint8_t kind = qbfileRecords;
};

struct TqbValidityRec {
  bool has_minimum = false;
  bool has_maximum = false;
  bool has_default = false;
  // Values in the field's record form; the field's length of bytes is used.
  std::array<uint8_t, kqbValidityValueSize> minimum{};
  std::array<uint8_t, kqbValidityValueSize> maximum{};
  std::array<uint8_t, kqbValidityValueSize> default_value{};
  std::string picture;  // 175
};

struct TqbFieldDescRec {
  int32_t number = 0;
  std::string name;         // 31
  std::string description;  // 63
  int32_t units = 0;
  int32_t decimals = 0;
  int32_t offset = 0;
  int32_t length = 0;
  std::unique_ptr<TqbValidityRec> validity;  // null: no checks
  uint8_t type = 0;
  bool required = false;
};

struct TqbIndexDescRec {
  int32_t number = 0;
  std::string name;         // 31
  std::string description;  // 63
  int32_t file_number = 0;
  int32_t key_length = 0;
  // -1 for a user-defined key; else 1..16, the used entries of field_numbers.
  int32_t field_count = 0;
  std::array<int32_t, kqbMaxKeyFields> field_numbers{};
  bool allows_duplicates = false;
  bool ascending = false;
  bool case_insensitive = false;
};

class TqbDataDictionary {
 public:
  // A dictionary with file 0 ("Data/DataDict File", extension QBD, data file,
  // |block_size|) and index 0 ("Seq. Access Index", user-defined key of 4
  // bytes, file 0, no duplicates, ascending, case-insensitive); no fields.
  // Raises 115 unless the block size is 4096, 8192, 16384 or 32768.
  explicit TqbDataDictionary(int32_t block_size);
  virtual ~TqbDataDictionary();
  TqbDataDictionary(const TqbDataDictionary&) = delete;
  TqbDataDictionary& operator=(const TqbDataDictionary&) = delete;

  // ---- Definition -----------------------------------------------------------------

  // Adds a file; returns its number. Checks, in order: built (104); the
  // extension, cut to 3 characters, of 1..3 name characters (110); block size
  // (115); a second data file (112); an extension equal to an existing one
  // without ASCII case (111); a second BLOB file (106). A BLOB file's number
  // becomes the BLOB file number. The description is cut to 63.
  int32_t DefineFile(std::string_view description, std::string_view extension,
                     int32_t block_size, uint8_t kind);
  // Adds a field behind the last one; returns its number. Checks: built
  // (104); a name equal to an existing field's without ASCII case (117); the
  // type (101); a variable-length type with units outside 0..32767 (114, the
  // units); a record that would grow beyond 32768 - 36 bytes (102). Units,
  // decimals and length follow the type table (BuildFieldRec); an
  // auto-number field is never required. Name cut to 31, description to 63.
  int32_t DefineField(std::string_view name, std::string_view description, int32_t type,
                      int32_t units, int32_t decimals, bool required);
  // Adds an index over |field_numbers| (in key order); returns its number.
  // Allowed on a built dictionary. Checks: a name equal to an existing
  // index's without ASCII case, index 0 included (118); the file number
  // (108); 1..16 field numbers (114, the count); every field number exists
  // (100, the number). The key length is computed from the fields.
  int32_t DefineCompositeIndex(std::string_view name, std::string_view description,
                               int32_t file_number, std::span<const int32_t> field_numbers,
                               bool allows_duplicates, bool ascending, bool case_insensitive);
  // Adds an index whose key an index routine builds; returns its number.
  // Checks: built (104); the file number (108); key length 1..1024 (116).
  // Its name is checked for duplicates by VerifyLayout only.
  int32_t DefineUserKeyIndex(std::string_view name, std::string_view description,
                             int32_t file_number, int32_t key_length,
                             bool allows_duplicates, bool ascending, bool case_insensitive);
  // Attaches a copy of |validity| to field |i| (null removes the checks).
  // Raises 96 for no such field, 104 when built, 114 (the field number) when
  // a value is set on a field longer than 256 bytes. Picture cut to 175.
  void SetValidityOfField(int32_t i, const TqbValidityRec* validity);
  // The table name used in messages (cut to 31).
  void NameTable(std::string_view name);
  // Sets the encrypted flag; 104 when built.
  void MarkEncrypted(bool flag);
  // Replaces this dictionary's content by a copy of |source|'s, built
  // through the define operations: files, fields (with their validity
  // checks) and indexes from 1 on; the encrypted flag is copied, the table
  // name and the built flag are not. Raises 104 when built, 98 when |source|
  // is null (no dictionary); a source that is this dictionary changes
  // nothing. When a define operation raises, the dictionary is emptied
  // (ResetToBase) and the exception goes on.
  void Assign(const TqbDataDictionary* source);
  // Removes every file, every field and every index but index 0; null-bitmap
  // offset and BLOB file number 0.
  void ResetToBase();
  // Removes index |i| and renumbers those behind it; an |i| outside
  // 1..index count - 1 does nothing (index 0 is never removed).
  void DropIndexRec(int32_t i);
  // Fills |rec|'s units, decimals and length from the type table for
  // |type|, |units| and |decimals|. Raises 101 for an unknown type, 114 for
  // variable-length units outside 0..32767.
  void BuildFieldRec(TqbFieldDescRec& rec, int32_t type, int32_t units, int32_t decimals) const;

  // ---- Checks ---------------------------------------------------------------------

  // Checks, in order: file 0 exists (108, file 0) and is the data file (114,
  // its kind), so that every table has its data file at number 0; a field
  // (99); record length at most the base block
  // size - 36 (102); at most 256 indexes (QB_SERVER_STRINGS 66); for each
  // composite index from 1 on: a field count of 0 (113) or above 16 (114),
  // every field number exists (100), and its key length is recomputed and
  // stored; field names unique (117); index names unique, index 0 included
  // (118); no validity value on a field longer than 256 bytes (114).
  void VerifyLayout();
  // True when |rec| names something, its file exists, and either it has a
  // user-defined key (field count -1) with a key length above 0, or 1..16
  // existing fields whose composite key is at most 1024 bytes.
  bool IndexRecIsSound(const TqbIndexDescRec& rec) const;
  // The longest key of the indexes from 1 on: a user-defined key's stored
  // length, a composite key's computed from its fields (those with a field
  // count or a field number that VerifyLayout refuses are passed over); 0
  // when there is none. A table whose longest key exceeds kqbMaxKeyLength
  // cannot be served to a client, whose key buffers hold that many bytes.
  int32_t LongestKeyLength() const;
  // False for a null record or when a required field is null in it.
  bool RequiredFieldsPresent(const uint8_t* record) const;

  // ---- Counts and state -----------------------------------------------------------

  int32_t FileCount() const { return static_cast<int32_t>(files_.size()); }
  int32_t FieldCount() const { return static_cast<int32_t>(fields_.size()); }
  int32_t IndexCount() const { return static_cast<int32_t>(indexes_.size()); }
  // The BLOB file's number, 0 when there is none.
  int32_t BlobFileNumber() const { return blob_file_number_; }
  int32_t NullBitmapOffset() const { return null_bitmap_offset_; }
  const std::string& TableName() const { return table_name_; }
  bool Encrypted() const { return encrypted_; }
  // Set by the table storage while the dictionary belongs to an existing
  // table file; most changes are refused meanwhile (104).
  bool Built() const { return built_; }
  void SetBuilt(bool built) { built_ = built; }

  // ---- Accessors: each raises 96 (table name, number) for a number out of range ----

  const TqbFileDescRec& FileRec(int32_t i) const;
  int32_t BlockSizeOfFile(int32_t i) const { return FileRec(i).block_size; }
  const std::string& ExtensionOfFile(int32_t i) const { return FileRec(i).extension; }
  const TqbFieldDescRec& FieldRec(int32_t i) const {
    if (i < 0 || i >= FieldCount()) RaiseNoSuchItem(i);
    return *fields_[static_cast<size_t>(i)];
  }
  int32_t LengthOfField(int32_t i) const { return FieldRec(i).length; }
  int32_t OffsetOfField(int32_t i) const { return FieldRec(i).offset; }
  bool FieldIsRequired(int32_t i) const { return FieldRec(i).required; }
  uint8_t TypeOfField(int32_t i) const { return FieldRec(i).type; }
  // Null when the field has no checks.
  const TqbValidityRec* ValidityOfField(int32_t i) const { return FieldRec(i).validity.get(); }
  const TqbIndexDescRec& IndexRec(int32_t i) const {
    if (i < 0 || i >= IndexCount()) RaiseNoSuchItem(i);
    return *indexes_[static_cast<size_t>(i)];
  }
  int32_t FileOfIndex(int32_t i) const { return IndexRec(i).file_number; }
  int32_t KeyLengthOfIndex(int32_t i) const { return IndexRec(i).key_length; }
  bool IndexKeepsDuplicates(int32_t i) const { return IndexRec(i).allows_duplicates; }
  bool IndexRunsAscending(int32_t i) const { return IndexRec(i).ascending; }
  bool IndexIgnoresCase(int32_t i) const { return IndexRec(i).case_insensitive; }
  bool IndexHasUserKey(int32_t i) const { return IndexRec(i).field_count == kqbUserKeyFieldCount; }

  // ---- Look-ups without range errors ------------------------------------------------

  // The first field / index whose name equals |name| without ASCII case, or -1.
  int32_t FindFieldNumber(std::string_view name) const;
  int32_t FindIndexNumber(std::string_view name) const;
  // File 0's block size, 4096 when there is no file.
  int32_t BaseBlockSize() const;
  // Null-bitmap offset + (field count + 7) div 8.
  int32_t RecordByteCount() const;
  // True and the number of the first auto-number field, or False.
  bool LocateAutoIncField(int32_t& number) const;

  // ---- Records and keys -------------------------------------------------------------
  // A record is RecordByteCount() bytes; a key of index i KeyLengthOfIndex(i).

  // Zeros the record and sets every bit of its null bitmap (spare bits of the
  // last byte too); nothing for a null record or a dictionary without fields.
  void BlankRecord(uint8_t* record) const;
  // True when field |i| is null in |record|; a null record is all null.
  bool FieldValueIsNull(int32_t i, const uint8_t* record) const;
  // |is_null| := FieldValueIsNull; when the field is not null and |buffer| is
  // given, copies the field's length of bytes into it.
  void ReadFieldValue(int32_t i, const uint8_t* record, uint8_t* buffer, bool& is_null) const;
  // With |value|: clears the field's null bit and copies its length of bytes
  // from |value|. Without: sets the null bit and zeros the field.
  void WriteFieldValue(int32_t i, uint8_t* record, const uint8_t* value) const;
  // Builds the composite key of index |i| from |record| into |key| (see the
  // key layout above). Raises 96 for no such index, 114 (the index number)
  // for an index with a user-defined key.
  void MakeCompositeKey(int32_t i, const uint8_t* record, uint8_t* key) const;

  // ---- Stream form ------------------------------------------------------------------

  // Runs VerifyLayout (whose refusals write nothing), then writes the stream
  // form at |stream|'s position, leaving the position behind it.
  void WriteDictStream(platform::MemoryStream& stream);
  // Empties the dictionary (ResetToBase) and reads the stream form from
  // |stream|'s position, leaving the position just behind the dictionary.
  // Strings are cut to their widths. The stream is untrusted: besides the
  // stream errors (platform::EReadError "Invalid property value" for a
  // wrong tag, "Stream read error" for a stream that ends early or a length
  // beyond its end), everything the writer guarantees is checked, with the
  // messages of the define operations and VerifyLayout: kinds 0..2 (114),
  // file 0 present (108) and the data file (114),
  // extensions (110, 111), block sizes (115), one data and one BLOB file
  // (112, 106), field types (101), units, decimals and length as the type
  // table makes them (114), auto-number fields not required (114), offsets
  // contiguous and the null bitmap behind the last field (114), a field
  // (99), record length within the base block (102), validity values only
  // on fields of up to 256 bytes (114), counts not negative (114), 1..256
  // indexes (114, QB_SERVER_STRINGS 66), index files (108), user key lengths
  // (116), composite field counts 1..16 (114) of existing fields (100) with
  // the key length they make (114), unique field and index names (117, 118).
  // On any failure the dictionary is left empty (as ResetToBase leaves it),
  // the stream at an unspecified position, and the exception goes on. The
  // built flag and the table name are not changed.
  void ReadDictStream(platform::MemoryStream& stream);

 private:
  [[noreturn]] void Raise(int32_t id, int32_t number) const;
  [[noreturn]] void Raise(int32_t id, std::string_view text) const;
  [[noreturn]] void Raise(int32_t id) const;
  // Message 96 (no such field, index or file) with the number.
  [[noreturn]] void RaiseNoSuchItem(int32_t i) const;
  void CheckNotBuilt() const;
  void CheckFileNumber(int32_t file_number) const;
  // The define operations' file checks for a file about to be added.
  void CheckNewFile(const std::string& extension, int32_t block_size, int32_t kind) const;
  // Raises 108 (file 0) without files, 114 (the kind) when file 0 is not the
  // data file.
  void CheckDataFileFirst() const;
  int32_t CompositeKeyLength(const TqbIndexDescRec& rec) const;
  void AddIndex0();

  std::string table_name_;
  int32_t blob_file_number_ = 0;
  int32_t null_bitmap_offset_ = 0;
  bool encrypted_ = false;
  bool built_ = false;
  std::vector<std::unique_ptr<TqbFileDescRec>> files_;
  std::vector<std::unique_ptr<TqbFieldDescRec>> fields_;
  std::vector<std::unique_ptr<TqbIndexDescRec>> indexes_;
};

// ---- Key null bitmap ----------------------------------------------------------------
// The bitmap is the last (field count + 7) div 8 bytes of a key of
// |key_length| bytes; bit i stands for key field i.

// Zeros the key and marks every key field null.
void qbKeyInitNulls(uint8_t* key, int32_t key_length, int32_t field_count);
// True when key field |i| is null; a null key counts as null.
bool qbKeyFieldIsNull(const uint8_t* key, int32_t key_length, int32_t field_count, int32_t i);
void qbKeyFieldSetNotNull(uint8_t* key, int32_t key_length, int32_t field_count, int32_t i);

// ---- Index descriptor byte form (179 bytes, little-endian) --------------------------
//   0   4   number                 100  4  file number
//   4   32  name: length byte, up   104  4  key length
//           to 31 characters        108  4  field count (-1: user-defined key)
//   36  64  description: length     112 64  16 field numbers
//           byte, up to 63          176  1  allows duplicates (0/1)
//                                   177  1  ascending (0/1)
//                                   178  1  case-insensitive (0/1)

// Writes |rec| into the 179 bytes at |out|; bytes behind each text and the
// field numbers beyond the field count are written as stored (0 for unused).
void qbIndexDescToBytes(const TqbIndexDescRec& rec, uint8_t* out);
// Reads 179 bytes into |rec|. False (|rec| unspecified) when a text's length
// byte exceeds its area or the field count is neither -1 nor 0..16; whether
// the descriptor suits a dictionary is IndexRecIsSound's question. A nonzero
// flag byte reads as true.
bool qbIndexDescFromBytes(const uint8_t* in, TqbIndexDescRec& rec);

#endif  // QB_FOUNDATION_DATA_DICTIONARY_H_
