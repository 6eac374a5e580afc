// The conversion of one table.
#include "utility/conversion_run.h"

#include <algorithm>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/client_strings.h"
#include "dataset/db_error.h"
#include "dataset/fields.h"
#include "utility/safety_copy.h"

namespace {

// A field that the run converts: a text field or a memo (exactly one of the
// two set).
struct TextField {
  TStringField* text;
  TMemoField* memo;
};

// A field's value after the conversion: the field and its bytes.
struct NewValue {
  TextField field;
  std::string bytes;
};
using NewValues = std::vector<NewValue>;

// A record whose post met a key violation: its place, and the values it
// takes when a later pass posts it.
struct SetAside {
  TBookmark bookmark;
  NewValues values;
};

// Reads the value |field| holds into |stored|; true, with its converted form
// (OEM code page to ANSI) in |converted|, when that differs from it. A value
// that reads as null, or a memo without bytes, has nothing to convert.
template <class F>
bool Converted(F& field, std::string& stored, std::string& converted) {
  field.SetTransliterate(false);
  if (!field.GetText(stored)) return false;
  converted.assign(stored);
  field.DataSet().NativeToAnsi(converted.data(), converted.size());
  return converted != stored;
}

// The text and memo fields of the current record whose converted value
// differs from what they hold, with that value. The fields are looked up
// once, and the buffers the values are read into are kept from record to
// record: a run allocates nothing per record once they have grown to its
// largest values.
class RecordValues {
 public:
  // The text and memo fields of the open |table|.
  explicit RecordValues(TTable& table) {
    for (int i = 0; i < table.FieldCount(); ++i) {
      TField& field = table.Fields(i);
      if (auto* text = dynamic_cast<TStringField*>(&field)) {
        fields_.push_back({text, nullptr});
      } else if (auto* memo = dynamic_cast<TMemoField*>(&field)) {
        fields_.push_back({nullptr, memo});
      }
    }
    values_.resize(fields_.size());
  }

  // Reads the fields of the current record (see above).
  void Read() {
    count_ = 0;
    for (const TextField& field : fields_) {
      NewValue& value = values_[count_];
      const bool changes = field.text != nullptr ? Converted(*field.text, stored_, value.bytes)
                                                 : Converted(*field.memo, stored_, value.bytes);
      if (changes) {
        value.field = field;
        ++count_;
      }
    }
  }

  bool Empty() const { return count_ == 0; }
  // The values of the last Read, in field order.
  std::span<const NewValue> Values() const { return {values_.data(), count_}; }

 private:
  std::vector<TextField> fields_;
  std::vector<NewValue> values_;  // the first count_ hold the record's values
  size_t count_ = 0;
  std::string stored_;
};

// Writes |values| into the record in edit mode, as they stand (no
// transliteration).
void WriteValues(std::span<const NewValue> values) {
  for (const NewValue& value : values) {
    if (TStringField* text = value.field.text) {
      text->SetTransliterate(false);
      text->SetAsString(value.bytes);
    } else {
      value.field.memo->SetTransliterate(false);
      value.field.memo->SetAsString(value.bytes);
    }
  }
}

// Writes |values| into the record in edit mode and posts it: true when the
// post went through; false when it met a key violation, which is kept in
// |violation|, the edit cancelled. Any other failure passes on.
bool PostValues(TTable& table, std::span<const NewValue> values, std::exception_ptr& violation) {
  WriteValues(values);
  try {
    table.Post();
    return true;
  } catch (const EDBEngineError& e) {
    if (e.ErrorCode() != kqbResKeyViolation) throw;
    violation = std::current_exception();
  }
  table.Cancel();
  return false;
}

void Pump(const TqbConversionCallbacks& callbacks) {
  if (callbacks.process_messages) callbacks.process_messages();
}

// The meter after a record is done: |done| of |count|, below 100 while
// |waiting| records are still to be posted (a count lower than the table's
// records cannot end the meter early then).
void Progress(const TqbConversionCallbacks& callbacks, uint64_t done, uint64_t count,
              uint64_t waiting) {
  if (count == 0 || !callbacks.progress) return;
  const int share = qbMeterShare(done, count);
  callbacks.progress(waiting > 0 ? std::min(share, 99) : share);
}

// Converts every record of the open |table| (see the header).
void ConvertRecords(TTable& table, const TqbConversionCallbacks& callbacks) {
  const uint64_t count = table.RecordCount();
  uint64_t done = 0;
  std::vector<SetAside> aside;
  std::exception_ptr violation;

  RecordValues values(table);
  std::vector<uint8_t> browsed;
  table.First();
  while (!table.Eof()) {
    Pump(callbacks);
    // Browsing reads take no lock; only a record that changes is edited.
    values.Read();
    bool posted = true;
    if (!values.Empty()) {
      browsed.assign(table.RecordBytes().begin(), table.RecordBytes().end());
      table.Edit();
      // Another cursor changed the record meanwhile: its values as locked.
      if (table.RecordBytes() != browsed) values.Read();
      if (values.Empty()) {
        table.Cancel();
      } else if (!PostValues(table, values.Values(), violation)) {
        aside.push_back(
            {table.GetBookmark(), NewValues(values.Values().begin(), values.Values().end())});
        posted = false;
      }
    }
    if (posted) Progress(callbacks, ++done, count, aside.size());
    Pump(callbacks);
    table.Next();
  }

  // A key violation may be a key that another record still holds but
  // gives up later: each pass posts the records set aside in their order,
  // as long as a pass posts one of them. A memo written before a post that
  // failed stands converted, so a record takes the values it was first
  // given, never converted twice.
  while (!aside.empty()) {
    std::vector<SetAside> again;
    uint64_t waiting = aside.size();
    for (SetAside& record : aside) {
      Pump(callbacks);
      table.GotoBookmark(record.bookmark);
      table.Edit();
      if (PostValues(table, record.values, violation)) {
        Progress(callbacks, ++done, count, --waiting);
      } else {
        again.push_back(std::move(record));
      }
      Pump(callbacks);
    }
    // No record could be posted: the keys collide in the converted table.
    if (again.size() == aside.size()) std::rethrow_exception(violation);
    aside = std::move(again);
  }
}

}  // namespace

int qbMeterShare(uint64_t done, uint64_t count) {
  if (count == 0) return 0;
  if (done >= count) return 100;
  if (done <= UINT64_MAX / 100) return static_cast<int>(done * 100 / count);
  // done < count: the share is below 100; a long double holds both exactly.
  const long double share = static_cast<long double>(done) * 100 / static_cast<long double>(count);
  return std::min(static_cast<int>(share), 99);
}

void qbConvertTable(TTable& table, const TqbTablePath& path,
                    const TqbConversionCallbacks& callbacks, TqbSafetyCopyFiles& copy_files) {
  table.Close();
  table.SetDatabaseName(path.folder);
  table.SetTableName(path.file);
  TqbSafetyCopy copy(path.folder, path.file, copy_files);
  copy.PutBack();
  copy.ListFiles();
  try {
    table.Open();
    copy.Make();
    ConvertRecords(table, callbacks);
    table.Close();
    copy.Discard();
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      table.Close();
    } catch (...) {  // the first failure is the one reported
    }
    if (copy.Made()) {
      try {
        copy.PutBack();
      } catch (...) {
        throw EqbSafetyCopyError(qbFailureText(failure) + "  " +
                                 qbFailureText(std::current_exception()));
      }
      throw EqbRunPutBack(failure);
    }
    std::rethrow_exception(failure);
  }
}

namespace {

// |text|, a full stop when it ends in none, two blanks, |then|.
std::string Followed(std::string text, std::string_view then) {
  if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') {
    text += '.';
  }
  return text + "  " + std::string(then);
}

}  // namespace

EqbRunPutBack::EqbRunPutBack(std::exception_ptr failure)
    : std::runtime_error(Followed(qbFailureText(failure), kqbRunPutBackNote)),
      failure_(std::move(failure)) {}

std::string qbFailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EDBEngineError& e) {
    return e.what();
  } catch (const std::bad_alloc&) {
    return qbErrorText(kqbResNoMemory);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return qbErrorText(kqbResSrUnexpectedException);
  }
}
