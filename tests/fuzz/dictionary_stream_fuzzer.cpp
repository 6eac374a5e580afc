// Fuzz target: the dictionary stream reader (TqbDataDictionary::ReadDictStream).
//
// Any input either is refused with an engine exception (EqbException) or a
// stream error (platform::EStreamError), leaving the dictionary empty, or
// gives a dictionary that passes VerifyLayout, writes back, reads back to the
// same stream form, copies (Assign) to the same form, has its data file at
// number 0, and whose records and composite keys can be built. The bytes
// behind the dictionary are read as an index descriptor (qbIndexDescFromBytes)
// to add to it.
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/data_dictionary.h"
#include "foundation/exceptions.h"
#include "platform/memory_stream.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using qbfuzz::Fail;

std::vector<uint8_t> StreamForm(TqbDataDictionary& dictionary) {
  platform::MemoryStream out;
  dictionary.WriteDictStream(out);
  return std::vector<uint8_t>(out.Bytes().begin(), out.Bytes().end());
}

void ExpectEmpty(const TqbDataDictionary& dictionary) {
  if (dictionary.FileCount() != 0 || dictionary.FieldCount() != 0 ||
      dictionary.IndexCount() != 1 || dictionary.NullBitmapOffset() != 0 ||
      dictionary.BlobFileNumber() != 0 || dictionary.Encrypted()) {
    Fail("a refused stream left a dictionary behind");
  }
}

// What every table relies on: file 0 is the data file and the only one,
// the BLOB file number names the BLOB file, every index lies in a file.
void CheckFiles(const TqbDataDictionary& dictionary) {
  int32_t data_files = 0;
  for (int32_t i = 0; i < dictionary.FileCount(); ++i) {
    data_files += dictionary.FileRec(i).kind == qbfileRecords ? 1 : 0;
  }
  if (dictionary.FileCount() == 0 || dictionary.FileRec(0).kind != qbfileRecords ||
      data_files != 1) {
    Fail("file 0 is not the one data file");
  }
  const int32_t blob = dictionary.BlobFileNumber();
  if (blob != 0 && dictionary.FileRec(blob).kind != qbfileBlobs) Fail("the BLOB file is not one");
  for (int32_t i = 0; i < dictionary.IndexCount(); ++i) {
    const int32_t file = dictionary.FileOfIndex(i);
    if (file < 0 || file >= dictionary.FileCount()) Fail("an index lies in no file");
  }
}

// Builds a blank record and, from it and from a record of 0xFF bytes, the
// key of every composite index.
void UseLayout(const TqbDataDictionary& dictionary) {
  std::vector<uint8_t> record(static_cast<size_t>(dictionary.RecordByteCount()));
  dictionary.BlankRecord(record.data());
  for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
    if (!dictionary.FieldValueIsNull(f, record.data())) Fail("a blank record has a value");
  }
  if (dictionary.RequiredFieldsPresent(record.data())) {
    for (int32_t f = 0; f < dictionary.FieldCount(); ++f) {
      if (dictionary.FieldIsRequired(f)) Fail("a required null field passed");
    }
  }
  std::vector<uint8_t> full(record.size(), 0xFF);
  for (int32_t i = 1; i < dictionary.IndexCount(); ++i) {
    if (dictionary.IndexHasUserKey(i)) continue;
    std::vector<uint8_t> key(static_cast<size_t>(dictionary.KeyLengthOfIndex(i)));
    dictionary.MakeCompositeKey(i, record.data(), key.data());
    dictionary.MakeCompositeKey(i, full.data(), key.data());
  }
}

// The bytes behind the dictionary as an index descriptor (the add-index
// request's form): one that reads writes back to the same fields, and one that
// IndexRecIsSound accepts can be added to |dictionary|, or is refused with
// an engine exception.
void UseIndexDescriptor(const uint8_t* data, size_t size, TqbDataDictionary& dictionary) {
  if (size < kqbIndexDescBytes) return;
  TqbIndexDescRec rec;
  if (!qbIndexDescFromBytes(data, rec)) return;
  std::vector<uint8_t> bytes(kqbIndexDescBytes);
  qbIndexDescToBytes(rec, bytes.data());
  TqbIndexDescRec again;
  if (!qbIndexDescFromBytes(bytes.data(), again) || again.name != rec.name ||
      again.description != rec.description || again.field_count != rec.field_count ||
      again.field_numbers != rec.field_numbers || again.key_length != rec.key_length) {
    Fail("an index descriptor does not write back");
  }
  if (!dictionary.IndexRecIsSound(rec) || rec.field_count == kqbUserKeyFieldCount) return;
  try {
    dictionary.DefineCompositeIndex(
        rec.name, rec.description, rec.file_number,
        std::span<const int32_t>(rec.field_numbers.data(), static_cast<size_t>(rec.field_count)),
        rec.allows_duplicates, rec.ascending, rec.case_insensitive);
    StreamForm(dictionary);
  } catch (const EqbException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::MemoryStream stream(std::span<const uint8_t>(data, size));
  TqbDataDictionary dictionary(4096);
  dictionary.NameTable("fuzz");
  try {
    dictionary.ReadDictStream(stream);
  } catch (const EqbException& e) {
    ExpectEmpty(dictionary);
    if (qbfuzz::SoundInputsExpected()) Fail("a sound stream was refused", e.what());
    return 0;
  } catch (const platform::EStreamError& e) {
    ExpectEmpty(dictionary);
    if (qbfuzz::SoundInputsExpected()) Fail("a sound stream was refused", e.what());
    return 0;
  }
  if (stream.Position() > size) Fail("the reader left the position beyond the stream");
  const size_t end = stream.Position();

  // What the reader accepts, the writer can write; and what it writes reads
  // back to the same form.
  std::vector<uint8_t> form;
  try {
    dictionary.VerifyLayout();
    form = StreamForm(dictionary);
  } catch (const EqbException& e) {
    Fail("an accepted dictionary fails its layout check", e.what());
  }
  try {
    platform::MemoryStream again(form);
    TqbDataDictionary copy(4096);
    copy.ReadDictStream(again);
    if (again.Remaining() != 0) Fail("the written form is not read to its end");
    if (StreamForm(copy) != form) Fail("the written form does not read back to itself");

    TqbDataDictionary assigned(8192);
    assigned.Assign(&dictionary);
    if (StreamForm(assigned) != form) Fail("an assigned copy writes another form");

    CheckFiles(dictionary);
    UseLayout(dictionary);
    UseIndexDescriptor(data + end, size - end, dictionary);
  } catch (const EqbException& e) {
    Fail("an accepted dictionary cannot be used", e.what());
  } catch (const platform::EStreamError& e) {
    Fail("the written form does not read back", e.what());
  }
  return 0;
}
