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

// A memo's value as the run wrote it.
struct MemoValue {
  TMemoField* memo;
  std::string bytes;
};
using MemoValues = std::vector<MemoValue>;

// A record whose post met a key violation: its place, and the memos the run
// wrote into it before the post (each stands converted: a memo's write
// takes effect at once, whatever becomes of the post).
struct SetAside {
  TBookmark bookmark;
  MemoValues written_memos;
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
//
// The values that a post writes are those read while the record is locked
// (after Edit): a memo holds only its BLOB's number, so the record's bytes
// cannot tell whether another cursor rewrote it since an earlier read.
// Reads without the lock only decide whether a record has anything to
// change: its texts first, which the record buffer holds, then, only when
// none changes, its memos.
class RecordValues {
 public:
  // The text and memo fields of the open |table|, in field order.
  explicit RecordValues(TTable& table) {
    for (int i = 0; i < table.FieldCount(); ++i) {
      TField& field = table.Fields(i);
      if (auto* text = dynamic_cast<TStringField*>(&field)) {
        slots_.push_back({{text, nullptr}, {}, false});
      } else if (auto* memo = dynamic_cast<TMemoField*>(&field)) {
        slots_.push_back({{nullptr, memo}, {}, false});
      }
    }
  }

  // Reads the text fields of the current record (see above); forgets what
  // was read before.
  void ReadTexts() {
    changes_ = 0;
    for (Slot& slot : slots_) {
      slot.changes = slot.field.text != nullptr && Converted(*slot.field.text, stored_, slot.bytes);
      changes_ += slot.changes ? 1 : 0;
    }
  }
  // Reads the memos of the current record after its texts. A memo that
  // holds what |written| says the run wrote into it is converted already:
  // it has nothing to change.
  void ReadMemos(std::span<const MemoValue> written = {}) {
    for (Slot& slot : slots_) {
      TMemoField* memo = slot.field.memo;
      if (memo == nullptr) continue;
      slot.changes = Converted(*memo, stored_, slot.bytes) &&
                     std::none_of(written.begin(), written.end(), [&](const MemoValue& mine) {
                       return mine.memo == memo && mine.bytes == stored_;
                     });
      changes_ += slot.changes ? 1 : 0;
    }
  }
  // Both.
  void ReadAll(std::span<const MemoValue> written = {}) {
    ReadTexts();
    ReadMemos(written);
  }

  bool Empty() const { return changes_ == 0; }

  // Writes the values that change into the record in edit mode, in field
  // order, as they stand (no transliteration).
  void Write() const {
    for (const Slot& slot : slots_) {
      if (!slot.changes) continue;
      if (TStringField* text = slot.field.text) {
        text->SetTransliterate(false);
        text->SetAsString(slot.bytes);
      } else {
        slot.field.memo->SetTransliterate(false);
        slot.field.memo->SetAsString(slot.bytes);
      }
    }
  }

  // The memos that Write wrote, and those of |before| that it did not
  // write again.
  MemoValues WrittenMemos(MemoValues before = {}) const {
    MemoValues memos;
    for (const Slot& slot : slots_) {
      if (slot.changes && slot.field.memo != nullptr) memos.push_back({slot.field.memo, slot.bytes});
    }
    for (MemoValue& earlier : before) {
      const bool again = std::any_of(memos.begin(), memos.end(), [&](const MemoValue& now) {
        return now.memo == earlier.memo;
      });
      if (!again) memos.push_back(std::move(earlier));
    }
    return memos;
  }

 private:
  struct Slot {
    TextField field;
    std::string bytes;  // the converted value
    bool changes;       // the last read found that it changes
  };
  std::vector<Slot> slots_;
  size_t changes_ = 0;
  std::string stored_;
};

// Writes the record's changed |values| into it in edit mode and posts it:
// true when the post went through; false when it met a key violation, which
// is kept in |violation|, the edit cancelled. Any other failure passes on.
bool PostValues(TTable& table, const RecordValues& values, std::exception_ptr& violation) {
  values.Write();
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

// The meter at |done| of |count| of the part of a run that spans |from| to
// |to| percent (0 <= from <= to <= 100): |to| only once |done| reaches
// |count|; |from| for a count of 0.
int MeterWithin(int from, int to, uint64_t done, uint64_t count) {
  if (count == 0 || to <= from) return from;
  if (done >= count) return to;
  const int span = to - from;
  if (done <= UINT64_MAX / 100) return from + static_cast<int>(done * span / count);
  // done < count: a long double holds both exactly.
  const long double part = static_cast<long double>(done) * span / static_cast<long double>(count);
  return from + std::min(static_cast<int>(part), span - 1);
}

// The meter after a record is done: |done| of |count|, below 100 while
// |waiting| records are still to be posted (a count lower than the table's
// records cannot end the meter early then).
void Progress(const TqbConversionCallbacks& callbacks, uint64_t done, uint64_t count,
              uint64_t waiting) {
  if (count == 0 || !callbacks.progress) return;
  const int share = MeterWithin(kqbCopyMeterShare, 100, done, count);
  callbacks.progress(waiting > 0 ? std::min(share, 99) : share);
}

// Converts every record of the open |table| (see the header).
void ConvertRecords(TTable& table, const TqbConversionCallbacks& callbacks) {
  const uint64_t count = table.RecordCount();
  uint64_t done = 0;
  std::vector<SetAside> aside;
  std::exception_ptr violation;

  RecordValues values(table);
  table.First();
  while (!table.Eof()) {
    Pump(callbacks);
    // Browsing reads take no lock; only a record that changes is edited,
    // and its values are read again under the lock.
    values.ReadTexts();
    if (values.Empty()) values.ReadMemos();
    bool posted = true;
    if (!values.Empty()) {
      table.Edit();
      values.ReadAll();
      if (values.Empty()) {
        table.Cancel();
      } else if (!PostValues(table, values, violation)) {
        aside.push_back({table.GetBookmark(), values.WrittenMemos()});
        posted = false;
      }
    }
    if (posted) Progress(callbacks, ++done, count, aside.size());
    Pump(callbacks);
    table.Next();
  }

  // A key violation may be a key that another record still holds but
  // gives up later: each pass posts the records set aside in their order,
  // as long as a pass posts one of them. Each post writes the values read
  // under its lock then; a memo that still holds what the run wrote into it
  // before a post that failed stands converted, never converted twice.
  while (!aside.empty()) {
    std::vector<SetAside> again;
    uint64_t waiting = aside.size();
    for (SetAside& record : aside) {
      Pump(callbacks);
      table.GotoBookmark(record.bookmark);
      table.Edit();
      values.ReadAll(record.written_memos);
      bool posted = true;
      if (values.Empty()) {
        table.Cancel();
      } else if (!PostValues(table, values, violation)) {
        record.written_memos = values.WrittenMemos(std::move(record.written_memos));
        again.push_back(std::move(record));
        posted = false;
      }
      if (posted) Progress(callbacks, ++done, count, --waiting);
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
  // Between two pieces of a long step of the safety copy: the window's
  // messages, and, while the copy is made, the meter.
  const TqbBetweenPieces pump = [&] { Pump(callbacks); };
  const TqbCopyProgress copying = [&](uint64_t done, uint64_t total) {
    if (callbacks.progress) callbacks.progress(MeterWithin(0, kqbCopyMeterShare, done, total));
    Pump(callbacks);
  };
  copy.PutBack(pump);
  copy.ListFiles();
  try {
    table.Open();
    copy.Make(copying);
    ConvertRecords(table, callbacks);
    table.Close();
    copy.Discard(pump);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      table.Close();
    } catch (...) {  // the first failure is the one reported
    }
    if (copy.Made()) {
      try {
        copy.PutBack(pump);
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
