// The conversion of one table.
#include "utility/conversion_run.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/client_strings.h"
#include "dataset/blob_stream.h"
#include "dataset/db_error.h"
#include "dataset/fields.h"
#include "dataset/spill_file.h"
#include "utility/safety_copy.h"

namespace {

// A field that the run converts: a text field or a memo (exactly one of the
// two set).
struct TextField {
  TStringField* text;
  TMemoField* memo;
};

// A memo's value as the run wrote it, kept in the run's spill file: |size|
// bytes at |at|.
struct WrittenMemo {
  TMemoField* memo;
  uint64_t at;
  uint32_t size;
};
using WrittenMemos = std::vector<WrittenMemo>;

// A record whose post met a key violation: its place, and the memos the run
// wrote into it before the post (each stands converted: a memo's write
// takes effect at once, whatever becomes of the post).
struct SetAside {
  TBookmark bookmark;
  WrittenMemos written_memos;
};

// Reads the text |field| holds into |stored|; true, with its converted form
// (OEM code page to ANSI) in |converted|, when that differs from it. A value
// that reads as null has nothing to convert.
bool Converted(TStringField& field, std::string& stored, std::string& converted) {
  field.SetTransliterate(false);
  if (!field.GetText(stored)) return false;
  converted.assign(stored);
  field.DataSet().NativeToAnsi(converted.data(), converted.size());
  return converted != stored;
}

// The text and memo fields of the current record whose converted value
// differs from what they hold. The fields are looked up once, and the
// buffers the values are read into are kept from record to record: a run
// allocates nothing per record once they have grown to its largest values.
//
// A memo never lies whole in memory: it is read, compared and converted in
// pieces (TBlobStream::kChunk bytes), and written by converting it in place
// piece by piece (qbRewriteBlobInPlace), so that a memo of any size takes a
// few pieces of memory. The read that finds whether a memo changes keeps
// its size and first piece, so that the write of a memo of one piece reads
// nothing again and asks nothing of its size.
//
// The values that a post writes are those read while the record is locked
// (after Edit): a memo holds only its BLOB's number, so the record's bytes
// cannot tell whether another cursor rewrote it since an earlier read.
// Reads without the lock only decide whether a record has anything to
// change: its texts first, which the record buffer holds, then, only when
// none changes, its memos (up to the first piece that changes).
class RecordValues {
 public:
  // The text and memo fields of the open |table|, in field order; the
  // memos the run wrote into records set aside go to |spill|.
  RecordValues(TTable& table, TSpillFile& spill) : table_(table), spill_(spill) {
    for (int i = 0; i < table.FieldCount(); ++i) {
      TField& field = table.Fields(i);
      if (auto* text = dynamic_cast<TStringField*>(&field)) {
        slots_.push_back(Slot{{text, nullptr}});
      } else if (auto* memo = dynamic_cast<TMemoField*>(&field)) {
        slots_.push_back(Slot{{nullptr, memo}});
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
  void ReadMemos(std::span<const WrittenMemo> written = {}) {
    for (Slot& slot : slots_) {
      TMemoField* memo = slot.field.memo;
      if (memo == nullptr) continue;
      const auto mine = std::find_if(written.begin(), written.end(),
                                     [&](const WrittenMemo& w) { return w.memo == memo; });
      slot.changes = MemoChanges(slot, mine == written.end() ? nullptr : &*mine);
      changes_ += slot.changes ? 1 : 0;
    }
  }
  // Both.
  void ReadAll(std::span<const WrittenMemo> written = {}) {
    ReadTexts();
    ReadMemos(written);
  }

  bool Empty() const { return changes_ == 0; }

  // Writes the values that change into the record in edit mode, in field
  // order, as they stand (no transliteration): a text through the record
  // buffer, a memo converted in place.
  void Write() const {
    const TBlobPieceMap convert = [this](char* bytes, size_t count) {
      table_.NativeToAnsi(bytes, count);
    };
    for (const Slot& slot : slots_) {
      if (!slot.changes) continue;
      if (TStringField* text = slot.field.text) {
        text->SetTransliterate(false);
        text->SetAsString(slot.bytes);
      } else {
        qbRewriteBlobInPlace(*slot.field.memo, slot.size, convert, slot.first);
      }
    }
  }

  // The memos that Write wrote, each read back as it stands now (the
  // record still locked) into the spill file, and those of |before| that it
  // did not write again.
  WrittenMemos Written(WrittenMemos before = {}) {
    WrittenMemos memos;
    for (const Slot& slot : slots_) {
      if (slot.changes && slot.field.memo != nullptr) memos.push_back(SpillMemo(*slot.field.memo));
    }
    for (const WrittenMemo& earlier : before) {
      const bool again = std::any_of(memos.begin(), memos.end(), [&](const WrittenMemo& now) {
        return now.memo == earlier.memo;
      });
      if (!again) memos.push_back(earlier);
    }
    return memos;
  }

 private:
  struct Slot {
    TextField field;
    std::string bytes = {};        // a text: its converted value
    std::vector<char> first = {};  // a memo: its first piece as stored
    uint32_t size = 0;             // a memo: its size
    bool changes = false;          // the last read found that it changes
  };

  // Reads |slot|'s memo piece by piece, keeping its size and first piece
  // in the slot: true when its conversion changes it and it does not hold
  // what |written| (when set) says the run wrote into it. Without |written|
  // the reads end at the first piece that changes.
  bool MemoChanges(Slot& slot, const WrittenMemo* written) {
    TMemoField& memo = *slot.field.memo;
    memo.SetTransliterate(false);
    TBlobStream stream(memo, TBlobStreamMode::bmRead);
    slot.size = stream.Size();
    slot.first.clear();
    bool changes = false;
    bool as_written = written != nullptr;
    uint32_t have = 0;
    while (have < slot.size && (!changes || as_written)) {
      std::vector<char>& piece = have == 0 ? slot.first : piece_;
      piece.resize(std::min(TBlobStream::kChunk, slot.size - have));
      const auto got = static_cast<uint32_t>(stream.Read(piece.data(), piece.size()));
      piece.resize(got);
      if (got == 0) break;
      converted_.assign(piece.begin(), piece.end());
      table_.NativeToAnsi(converted_.data(), got);
      changes = changes || converted_ != piece;
      if (as_written) {
        as_written = uint64_t{have} + got <= written->size;
        if (as_written) {
          kept_.resize(got);
          spill_.ReadAt(written->at + have, kept_.data(), got);
          as_written = kept_ == piece;
        }
      }
      have += got;
    }
    stream.Close();
    return changes && !(as_written && have == written->size);
  }

  // Reads |memo|'s value into the spill file: where it lies there.
  WrittenMemo SpillMemo(TMemoField& memo) {
    memo.SetTransliterate(false);
    TBlobStream stream(memo, TBlobStreamMode::bmRead);
    const uint64_t at = spill_.Size();
    piece_.resize(std::min(TBlobStream::kChunk, stream.Size()));
    while (const size_t got = stream.Read(piece_.data(), piece_.size())) {
      spill_.Append(piece_.data(), got);
    }
    stream.Close();
    return {&memo, at, static_cast<uint32_t>(spill_.Size() - at)};
  }

  TTable& table_;
  TSpillFile& spill_;
  std::vector<Slot> slots_;
  size_t changes_ = 0;
  std::string stored_;
  std::vector<char> piece_;      // a memo's piece read after its first
  std::vector<char> converted_;  // a piece's conversion
  std::vector<char> kept_;       // a piece of a written memo from the spill file
};

// Writes the record's changed |values| into it in edit mode and posts it:
// true when the post went through; false when it met a key violation, which
// is kept in |violation|, the record still in edit mode under its lock (the
// caller cancels it). Any other failure passes on.
bool PostValues(TTable& table, const RecordValues& values, std::exception_ptr& violation) {
  values.Write();
  try {
    table.Post();
    return true;
  } catch (const EDBEngineError& e) {
    if (e.ErrorCode() != kqbResKeyViolation) throw;
    violation = std::current_exception();
  }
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
  TSpillFile spill(table);  // made only when a record with a memo written is set aside

  RecordValues values(table, spill);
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
        aside.push_back({table.GetBookmark(), values.Written()});
        table.Cancel();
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
        record.written_memos = values.Written(std::move(record.written_memos));
        table.Cancel();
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
