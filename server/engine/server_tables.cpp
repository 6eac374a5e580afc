// The server table, its list and the table-open share rules.
#include "server/engine/server_tables.h"

#include <algorithm>
#include <utility>

#include "foundation/exceptions.h"
#include "foundation/lock_guard.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/file_names.h"
#include "server/engine/folders.h"
#include "server/engine/server_cursors.h"
#include "server/engine/server_databases.h"
#include "server/storage/btree_index.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/index_header.h"
#include "server/storage/rebuild_leftovers.h"
#include "server/storage/record_storage.h"
#include "server/storage/server_log.h"

namespace {

// Raised with this message id: a slot without a file record, files opened while records are still
// held, and a table that the list does not accept.
constexpr int32_t kMsgFileInfoInvalid = 0;
constexpr int32_t kGeneralInvalidParameter = 114;

[[noreturn]] void RaiseServer(int32_t id, std::initializer_list<TqbFormatArg> args) {
  qbRaiseFormatted<EqbServerException>(qbServerStringTable(), id, args);
}

[[noreturn]] void RaiseInvalidParameter(std::string_view routine, int32_t parameter) {
  qbRaiseFormatted<EqbServerException>(qbGeneralStringTable(), kGeneralInvalidParameter,
                                       {routine, parameter});
}

// Drops the pages of |record|, closes its file and frees it.
void ReleaseRecord(TqbFileInfoPtr& record) {
  // An empty slot is skipped, so callers may run this over all slots, whichever of them were
  // filled before a failure.
  if (record == nullptr) return;
  // The buffer manager finds the pages by the address of the record, so they have to go while the
  // record still exists.
  if (record->buffer_manager != nullptr) record->buffer_manager->ReleaseFile(record.get());
  record.reset();  // closes the file quietly
}

// The compare routine of every user-key index: the index's own routine,
// reached through the compare information that the cursor owns.
int32_t CompareUserKeys(const uint8_t* a, const uint8_t* b, const TqbCompareInfo* info) {
  // The downcast holds because MakeIndexAccess pairs this routine with a TqbSrCompareInfo and with
  // no other kind of compare information.
  const auto* own = static_cast<const TqbSrCompareInfo*>(info);
  // The pointer is null when the access was made while no compare routine was loaded for the
  // index. The first comparison then raises, not the making of the access.
  if (own->user_compare == nullptr) RaiseServer(kqbMsgUserRoutinesMissing, {});
  const int32_t r = own->user_compare(a, b, info);
  // A routine may return a number of any size; it is reduced to its sign, so -7 becomes -1 and 300
  // becomes 1.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // namespace

// The name becomes part of a file path, so a wildcard is refused on top of the ordinary name
// rules. OpenFiles, BuildFiles and OpenCursor all ask here before they touch a file.
bool qbIsUsableTableName(std::string_view name) {
  return qbValidTableName(name) && !platform::HasWildcard(name);
}

// ---- Pooled buffers --------------------------------------------------------------

TqbPooledBuffer::TqbPooledBuffer(size_t size) : size_(size) {
  // A buffer of size zero takes nothing from the pool, and the destructor then has nothing to give
  // back.
  if (size == 0) return;
  data_ = static_cast<uint8_t*>(qbPoolAlloc(size));
  std::fill_n(data_, size, uint8_t{0});
}

TqbPooledBuffer::~TqbPooledBuffer() {
  // The pool needs the size again with the block, which is why data_ and size_ move together in
  // the move operations below.
  if (data_ != nullptr) qbPoolFree(data_, size_);
}

// The source is left with a null pointer and size 0, so its destructor frees nothing and the block
// keeps one owner.
TqbPooledBuffer::TqbPooledBuffer(TqbPooledBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

TqbPooledBuffer& TqbPooledBuffer::operator=(TqbPooledBuffer&& other) noexcept {
  // Without this test, moving a buffer onto itself would free the block it is meant to keep.
  if (this != &other) {
    if (data_ != nullptr) qbPoolFree(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// ---- Cursor list -------------------------------------------------------------------

TqbSrCursor* TqbSrCursorList::CursorAt(int32_t index) const {
  return static_cast<TqbSrCursor*>(ItemAt(index));
}

TqbSrCursor* TqbSrCursorList::CursorById(uint32_t id) const {
  const int32_t key = qbIdKey(id);
  // One hold of the list's padlock for the search and the item.
  TqbLockGuard guard(Padlock());
  return static_cast<TqbSrCursor*>(ItemAtNoLock(FindKeyNoLock(&key)));
}

// ---- The table ---------------------------------------------------------------------

TqbSrTable::TqbSrTable(std::string_view name, bool shared, TqbBufferManager* buffer_manager,
                       const TqbSrFolder& folder, TqbServerConfiguration* configuration,
                       uint8_t caller_byte)
    : buffer_manager_(buffer_manager),
      configuration_(configuration),
      cursors_(new TqbSrCursorList),
      dictionary_(std::make_unique<TqbServerDataDict>(4096)),
      folder_id_(folder.Id()),
      folder_path_(folder.Path()),
      shared_(shared),
      caller_byte_(caller_byte),
      locks_(new TqbLockContainer) {
  SetLeaveAllLists(true);
  files_.reserve(8);
  dictionary_->NameTable(name);
  // The table owns this heap copy of the name; the destructor gives it back as its last step.
  name_ = qbHeapShortStrNew(name);
}

// The table leaves its lists before it is taken apart. The user routines are released in the body,
// while the dictionary and the configuration pointer that this needs are still there.
TqbSrTable::~TqbSrTable() {
  LeaveOwnerLists(true);
  // The cursors go first: each releases its record locks in this table.
  cursors_->Clear();
  CloseFiles();
  ReleaseUserRoutines();
  qbHeapShortStrFree(name_);
}

// ---- Files ---------------------------------------------------------------------------

TqbFileInfo* TqbSrTable::FileInfo(int32_t i) const {
  // Null stands both for a number out of range and for a slot that is still empty. DataFile and
  // IndexFile turn either into an exception.
  if (i < 0 || i >= FileCount()) return nullptr;
  return files_[static_cast<size_t>(i)].get();
}

// Takes over the record. What the slot held before is released first, with its pages, so a pointer
// got earlier from FileInfo for this slot is no longer valid.
void TqbSrTable::SetFile(int32_t i, TqbFileInfoPtr record) {
  if (i < 0 || i >= FileCount()) RaiseInvalidParameter("TqbSrTable.SetFile", 1);
  TqbFileInfoPtr& slot = files_[static_cast<size_t>(i)];
  ReleaseRecord(slot);
  slot = std::move(record);
}

// Shrinking releases from the end and growing adds empty slots. With three files, a count of 1
// releases slots 2 and 1 and keeps slot 0, while a count of 5 adds two empty slots. A negative
// count works as 0.
void TqbSrTable::SetFileCount(int32_t n) {
  n = std::max(n, 0);
  // Resizing alone would destroy the surplus records without dropping their pages from the buffer
  // manager, so they go one at a time through ReleaseRecord.
  while (FileCount() > n) {
    ReleaseRecord(files_.back());
    files_.pop_back();
  }
  files_.resize(static_cast<size_t>(n));
}

// Slot 0 is the data file, which also holds the stored dictionary.
TqbFileInfo* TqbSrTable::DataFile() const {
  TqbFileInfo* file = FileInfo(0);
  if (file == nullptr) RaiseServer(kMsgFileInfoInvalid, {});
  return file;
}

// Makes the record only; opening or creating the file is left to OpenFiles and BuildFile. At most
// three characters of the extension are used, and the record starts with the table's current
// transaction and caller byte.
TqbFileInfoPtr TqbSrTable::NewFileRecord(std::string_view extension) const {
  TqbFileInfoPtr record(qbFileInfoCreate(qbJoinPath(folder_path_, TableName()),
                                         extension.substr(0, 3), buffer_manager_));
  record->transaction = transaction_;
  record->caller_byte = caller_byte_;
  return record;
}

// The data file has to be opened first, because the dictionary read from it tells how many other
// files there are and what their extensions are. The table must hold no file records on entry, so
// a reopening caller runs CloseFiles before this.
void TqbSrTable::OpenFiles() {
  if (!qbIsUsableTableName(TableName())) RaiseInvalidParameter("TqbSrTable.OpenFiles", 1);
  if (!files_.empty()) RaiseServer(kMsgFileInfoInvalid, {});
  int32_t stage = 0;
  // The hook is called inside the try block, so an exception thrown by it takes the same undo path
  // as a failure of the stage itself.
  const auto enter_stage = [this, &stage](int32_t value) {
    stage = value;
    if (open_stage_hook_ != nullptr) open_stage_hook_(value);
  };
  try {
    enter_stage(0);
    files_.push_back(NewFileRecord(kqbDataFileExtension));
    enter_stage(25);
    qbFileOpen(files_[0].get(), true, false, true, false);
    enter_stage(50);
    dictionary_->ReadFromFile(files_[0].get());
    qbCheckOpenedTableFile(files_[0].get(), *dictionary_, 0);
    // Slot 0 keeps the open data file; the new slots stay empty until the loop after stage 100
    // fills them.
    files_.resize(static_cast<size_t>(dictionary_->FileCount()));
    enter_stage(100);
    for (int32_t i = 1; i < FileCount(); ++i) {
      files_[static_cast<size_t>(i)] = NewFileRecord(dictionary_->ExtensionOfFile(i));
    }
    enter_stage(200);
    for (int32_t i = 1; i < FileCount(); ++i) {
      TqbFileInfo* file = files_[static_cast<size_t>(i)].get();
      qbFileOpen(file, true, false, true, false);
      qbCheckOpenedTableFile(file, *dictionary_, i);
    }
    // A file number from the dictionary may lie outside the table's slots. FileInfo answers null
    // for it, and the open fails here, not at the first use of the index.
    for (int32_t i = 0; i < dictionary_->IndexCount(); ++i) {
      TqbFileInfo* file = FileInfo(dictionary_->FileOfIndex(i));
      if (file == nullptr) RaiseServer(kMsgFileInfoInvalid, {});
      qbCheckIndexEntry(file, *dictionary_, i);
    }
  } catch (...) {
    // Undo in reverse: from stage 200 the files above 0 are open (closed,
    // their pages dropped), from 100 they have records (freed); from 50 file
    // 0 is open, from 25 it has a record. Releasing every slot that holds a
    // record, last first, does each of these for exactly the steps reached.
    for (int32_t i = FileCount() - 1; i >= 0; --i) ReleaseRecord(files_[static_cast<size_t>(i)]);
    files_.clear();
    dictionary_->ClearBuilt();
    throw;
  }
}

// False means that the attempt failed, and the failure is logged, not thrown. True also covers the
// cases with nothing to do. OpenCursor answers false by marking the folder for recovery and goes
// on with the open.
bool TqbSrTable::FreeRebuildLeftovers() noexcept {
  try {
    // Index numbers run from 0 to the count less one. A count above kqbRebuildEntry therefore
    // makes that entry one of the table's own indexes, which must not be cleared as a leftover.
    if (buffer_manager_ == nullptr || dictionary_->IndexCount() > kqbRebuildEntry) return true;
    std::vector<TqbFileInfo*> files;
    bool in_use = false;
    for (int32_t i = 0; i < FileCount(); ++i) {
      files.push_back(FileInfo(i));
      // After the first hit the other files are not tested, but they still go into the list,
      // because the clean-up is given all files of the table.
      if (!in_use && qbRebuildEntryInUse(FileInfo(i))) in_use = true;
    }
    if (!in_use) return true;
    const TqbLeftoverReport report =
        qbFreeRebuildLeftovers(*buffer_manager_, files, *dictionary_, folder_path_, false);
    if (report.entries_cleared + report.blocks_freed > 0) {
      qbLogWriteLine("Freed " + std::to_string(report.blocks_freed) + " blocks and " +
                     std::to_string(report.entries_cleared) +
                     " rebuild entries that a reindex left in " + std::string(TableName()));
    }
    return true;
  } catch (...) {
    qbLogDroppedFailure("Freeing what a reindex left in " + std::string(TableName()),
                        std::current_exception());
    return false;
  }
}

// File 0 must already have its record, which BuildFiles puts there; the other files get a new one
// here. When creation fails, a slot above 0 is emptied again, while file 0 keeps its record until
// the caller closes the files.
void TqbSrTable::BuildFile(int32_t file_number, std::string_view extension,
                           uint32_t transaction) {
  if (file_number < 0 || file_number >= FileCount()) {
    RaiseInvalidParameter("TqbSrTable.BuildFile", 1);
  }
  TqbFileInfoPtr& slot = files_[static_cast<size_t>(file_number)];
  if (file_number > 0) {
    ReleaseRecord(slot);
    slot = NewFileRecord(extension);
    // The other files follow the encryption of file 0, so that flag has to be set before they are
    // built.
    slot->encrypted = files_[0] != nullptr ? files_[0]->encrypted : 0;
  }
  if (slot == nullptr) RaiseServer(kMsgFileInfoInvalid, {});
  // Replaces the table's own transaction, which NewFileRecord filled in, with the one the caller
  // builds under.
  slot->transaction = transaction;
  try {
    // Creates the file, fills its header block and gives it its index
    // header; on failure its pages are dropped and the file closed.
    qbCreateTableFile(slot.get(), *dictionary_, file_number);
  } catch (...) {
    if (file_number > 0) ReleaseRecord(slot);
    throw;
  }
}

// Replaces the table's files and dictionary with new ones for the given layout. The files are
// created first, then the dictionary is written into file 0, and then each index gets its entry.
// On success the files stay open; on failure they are all closed before the exception goes on.
void TqbSrTable::BuildFiles(uint32_t transaction, const TqbDataDictionary& dictionary) {
  if (!qbIsUsableTableName(TableName())) RaiseInvalidParameter("TqbSrTable.BuildFiles", 1);
  // Closing empties the slot list, so the record added next becomes slot 0.
  CloseFiles();
  try {
    files_.push_back(NewFileRecord(kqbDataFileExtension));
    files_[0]->transaction = transaction;
    const bool use_encryption =
        configuration_ != nullptr && configuration_->GeneralInfo().use_encryption;
    // Encryption needs both the server setting and the layout's own flag. Without a configuration
    // it stays off, whatever the layout asks for.
    files_[0]->encrypted = use_encryption && dictionary.Encrypted() ? 1 : 0;
    // The new layout is checked on a copy, so that a refusal leaves the
    // caller's dictionary and this table's as they were.
    TqbServerDataDict checked(4096);
    checked.Assign(&dictionary);
    checked.NameTable(TableName());
    checked.VerifyLayout();
    dictionary_->ClearBuilt();
    dictionary_->ResetToBase();
    dictionary_->Assign(&checked);
    SetFileCount(dictionary_->FileCount());
    for (int32_t i = 0; i < FileCount(); ++i) {
      BuildFile(i, i == 0 ? kqbDataFileExtension : std::string_view(dictionary_->ExtensionOfFile(i)),
                transaction);
    }
    dictionary_->WriteToFile(files_[0].get());
    for (int32_t i = 0; i < dictionary_->IndexCount(); ++i) {
      QBTblAddIndex(IndexFile(i), i, dictionary_->KeyLengthOfIndex(i),
                    dictionary_->IndexKeepsDuplicates(i), false);
    }
    // The dictionary counts as built only after its stream and all index entries have been
    // written.
    dictionary_->SetBuilt(true);
  } catch (...) {
    CloseFiles();
    dictionary_->ClearBuilt();
    throw;
  }
}

// Leaves a file count of 0, which OpenFiles requires, and does nothing on a table that is already
// closed.
void TqbSrTable::CloseFiles() {
  for (int32_t i = FileCount() - 1; i >= 0; --i) ReleaseRecord(files_[static_cast<size_t>(i)]);
  files_.clear();
}

// A cursor keeps a file record pointer in its index access, and closing the files leaves that
// pointer stale. Call this after the table's records have been replaced.
void TqbSrTable::RefreshCursors(bool forget_positions) noexcept {
  for (int32_t i = 0, n = cursors_->Count(); i < n; ++i) {
    cursors_->CursorAt(i)->RefreshIndexAccess(forget_positions);
  }
}

// Builds the files anew from the present layout and opens them again. An unknown transaction is
// refused before anything is touched. After a failure the table has no open files, and the
// exception goes on to the caller.
TqbResult TqbSrTable::Empty(uint32_t transaction) {
  if (buffer_manager_ == nullptr || !buffer_manager_->HasTransaction(transaction)) {
    return kqbResNoTransaction;
  }
  TqbServerDataDict copy(4096);
  copy.Assign(dictionary_.get());
  // Whatever happens from here, no cursor may keep a file record or a key
  // path of the files being replaced.
  struct CursorRefresh {
    TqbSrTable* table;
    // The destructor runs on return and on an exception alike, after the last CloseFiles or
    // OpenFiles, so the cursors are refreshed against the records that the table ends up with.
    ~CursorRefresh() { table->RefreshCursors(true); }
  } refresh{this};
  CloseFiles();
  try {
    BuildFiles(transaction, copy);
    // The new files must reach the disk before they are opened again; the
    // transaction itself stays for the caller to end.
    buffer_manager_->CommitPartial(transaction);
  } catch (...) {
    buffer_manager_->RollbackPartial(transaction);
    // When BuildFiles was the step that failed, it has closed the files itself and this call finds
    // none. It matters when the partial commit fails.
    CloseFiles();
    throw;
  }
  CloseFiles();
  OpenFiles();
  return kqbResSuccess;
}

// ---- Indexes ---------------------------------------------------------------------------

TqbFileInfo* TqbSrTable::IndexFile(int32_t index) const {
  TqbFileInfo* file = FileInfo(dictionary_->FileOfIndex(index));
  if (file == nullptr) RaiseServer(kMsgFileInfoInvalid, {});
  return file;
}

// The new index takes the old count as its number: with indexes 0 to 2 it becomes 3. When writing
// fails, its dictionary record is dropped again, so the dictionary does not name an index that was
// not finished.
void TqbSrTable::AddIndex(const TqbIndexDescRec& desc) {
  TqbFileInfo* data_file = DataFile();
  if (desc.field_count < 1 || desc.field_count > kqbMaxKeyFields) {
    RaiseInvalidParameter("TqbSrTable.AddIndex", 1);
  }
  const int32_t n = dictionary_->IndexCount();
  dictionary_->DefineCompositeIndex(
      desc.name, desc.description, desc.file_number,
      std::span<const int32_t>(desc.field_numbers.data(), static_cast<size_t>(desc.field_count)),
      desc.allows_duplicates, desc.ascending, desc.case_insensitive);
  try {
    dictionary_->WriteToFile(data_file);
    QBTblAddIndex(IndexFile(n), n, dictionary_->KeyLengthOfIndex(n),
                  dictionary_->IndexKeepsDuplicates(n), false);
  } catch (...) {
    dictionary_->DropIndexRec(n);
    throw;
  }
  // The routine lists are read by index number, so an index without user routines still needs its
  // null place in both.
  if (routines_loaded_) {
    build_key_routines_.push_back(nullptr);
    compare_routines_.push_back(nullptr);
  }
}

void TqbSrTable::DropIndex(int32_t i) {
  // Index 0, the reference index, cannot be dropped.
  if (i < 1 || i >= dictionary_->IndexCount()) RaiseServer(kqbMsgIndexNumber, {});
  TqbFileInfo* data_file = DataFile();
  // A copy to come back to when the stream cannot be written.
  TqbServerDataDict before(4096);
  before.Assign(dictionary_.get());
  dictionary_->DropIndexRec(i);
  try {
    dictionary_->WriteToFile(data_file);
    // The call goes to all files of the table, not just to the one that holds the index.
    for (const TqbFileInfoPtr& file : files_) QBTblDeleteIndex(file.get(), i);
  } catch (...) {
    // The files come back with the transaction's rollback; the dictionary
    // comes back here.
    dictionary_->ClearBuilt();
    dictionary_->Assign(&before);
    dictionary_->SetBuilt(true);
    throw;
  }
  // Both lists close the gap, so that position and index number still agree. When index 2 of 0 to
  // 4 goes, the routines of 3 and 4 move to 2 and 3.
  if (routines_loaded_ && static_cast<size_t>(i) < build_key_routines_.size()) {
    build_key_routines_.erase(build_key_routines_.begin() + i);
    compare_routines_.erase(compare_routines_.begin() + i);
  }
}

void TqbSrTable::MakeIndexAccess(int32_t i, TqbIndexAccess& access,
                                 TqbSrCompareInfo& info) const {
  // The access ends up pointing at the caller's info, and info at this table's dictionary. Info
  // must therefore stay in place for as long as the access is used, and both must be made again
  // when the table's files or index numbers change.
  const TqbIndexDescRec& rec = dictionary_->IndexRec(i);
  access = TqbIndexAccess{};
  access.file = FileInfo(rec.file_number);
  access.index = i;
  info = TqbSrCompareInfo{};
  info.key_length = rec.key_length;
  info.dictionary = dictionary_.get();
  info.index_number = i;
  info.field_count = 0;
  info.partial_length = 0;
  info.ascending = rec.ascending;
  info.ignore_case = rec.case_insensitive;
  // Index 0 compares record references, an index whose field count is kqbUserKeyFieldCount uses
  // its own routine, and the rest compare field by field. The first two share one routine kind, so
  // the kind alone does not tell them apart.
  if (i == 0) {
    access.compare = qbCompareRefKeys;
    access.routine_kind = kqbRoutineReferenceOrUser;
  } else if (rec.field_count == kqbUserKeyFieldCount) {
    access.compare = CompareUserKeys;
    access.routine_kind = kqbRoutineReferenceOrUser;
    info.user_compare = CompareRoutine(i);
  } else {
    access.compare = qbCompareCompositeKeys;
    access.routine_kind = kqbRoutineComposite;
  }
  access.compare_info = &info;
}

// ---- Keys ------------------------------------------------------------------------------

TqbResult TqbSrTable::BuildKey(int32_t index, const uint8_t* record, int32_t field_count,
                               int32_t partial_length, uint8_t* key) const {
  const TqbIndexDescRec& rec = dictionary_->IndexRec(index);
  // The keys of index 0 are record references and cannot be built from the fields of a record.
  if (index == 0) return kqbResInvalidIndexType;
  if (rec.field_count != kqbUserKeyFieldCount) {
    // The two counts change places in this call: BuildCompositeKey takes the partial length before
    // the field count.
    return BuildCompositeKey(index, record, partial_length, field_count, key);
  }
  const TqbUserBuildKeyProc routine = BuildKeyRoutine(index);
  if (routine == nullptr) return kqbResInvalidIndexType;
  // The routine is never told more than the key holds.
  const int32_t length = field_count == 0 && partial_length == 0
                             ? rec.key_length
                             : std::clamp(partial_length, 0, rec.key_length);
  // With both counts 0 the routine gets the full key length. With a key length of 20, a partial
  // length of 5 passes 5 and one of 50 passes 20, while a field count of 2 without a partial
  // length passes 0. A zero answer is reported as a key violation.
  return routine(index, record, key, length) != 0 ? kqbResSuccess : kqbResKeyViolation;
}

// Lays the index's fields one after another in the key: first the whole fields, then at most one
// field in part, as a search on the start of a key needs. Both counts at 0 give the complete key.
TqbResult TqbSrTable::BuildCompositeKey(int32_t index, const uint8_t* record,
                                        int32_t partial_length, int32_t field_count,
                                        uint8_t* key) const {
  const TqbDataDictionary& dictionary = *dictionary_;
  const TqbIndexDescRec& rec = dictionary.IndexRec(index);
  const int32_t c = rec.field_count;
  if (c < 1 || c > kqbMaxKeyFields) return kqbResInvalidIndexType;
  // All fields start out marked null, and a mark is lifted only after the field's value has been
  // copied.
  qbKeyInitNulls(key, rec.key_length, c);
  const int32_t p = std::max(partial_length, 0);
  int32_t whole;
  // With three fields, a count of 2 takes two whole fields, and a partial length adds part of the
  // third. A count of 3 with a partial length is cut to 2, because the part needs a field left in
  // the index. A partial length alone takes part of the first field.
  if (field_count > 0) {
    whole = std::min(field_count, p > 0 ? c - 1 : c);
  } else {
    whole = p > 0 ? 0 : c;
  }

  int32_t offset = 0;
  for (int32_t k = 0; k < whole; ++k) {
    const int32_t number = rec.field_numbers[static_cast<size_t>(k)];
    const TqbFieldDescRec& field = dictionary.FieldRec(number);
    if (!dictionary.FieldValueIsNull(number, record)) {
      std::copy_n(record + field.offset, field.length, key + offset);
      qbKeyFieldSetNotNull(key, rec.key_length, c, k);
    }
    // A null field still takes up its room. With lengths 4, 10 and 2 the third field starts at 14,
    // whether or not the others are null.
    offset += field.length;
  }
  if (p == 0) return kqbResSuccess;

  const int32_t number = rec.field_numbers[static_cast<size_t>(whole)];
  const TqbFieldDescRec& field = dictionary.FieldRec(number);
  // A null value has no leading part to copy, so the field keeps its null mark and the call still
  // succeeds.
  if (dictionary.FieldValueIsNull(number, record)) return kqbResSuccess;
  // Field types numbered below qbfldLenStr cannot be taken in part. The test rests on the order of
  // the type constants.
  if (field.type < qbfldLenStr) return kqbResInvalidFieldType;
  const uint8_t* value = record + field.offset;
  uint8_t* target = key + offset;
  switch (field.type) {
    case qbfldWideZStr:
      // The partial length counts characters of two bytes. A length of 5 copies 10 bytes, and 30
      // in a field of 40 bytes copies 40. The product is formed in 64 bits so that a large length
      // cannot overflow.
      std::copy_n(value, std::min<int64_t>(int64_t{2} * p, field.length), target);
      break;
    case qbfldLenStr:
    case qbfldLenStrLocale: {
      // The length byte and at most the characters the field holds; the
      // length byte names the characters taken, never more than stored.
      const int32_t chars = std::min(p, std::max(field.length - 1, 0));
      std::copy_n(value, chars + 1, target);
      // For a field of 11 bytes and a partial length of 4, five bytes are copied. A stored length
      // of 7 becomes 4, while a stored length of 2 stays 2.
      target[0] = static_cast<uint8_t>(std::min<int32_t>(chars, value[0]));
      break;
    }
    default:
      std::copy_n(value, std::min(p, field.length), target);
      break;
  }
  qbKeyFieldSetNotNull(key, rec.key_length, c, whole);
  return kqbResSuccess;
}

// Builds a complete key in a buffer sized for the index. The caller's key is replaced in either
// case: when the build is refused it ends up empty and does not keep its former value.
TqbResult TqbSrTable::BuildKeyAlloc(int32_t index, const uint8_t* record,
                                    TqbPooledBuffer& key) const {
  TqbPooledBuffer buffer(static_cast<size_t>(dictionary_->KeyLengthOfIndex(index)));
  const TqbResult result = BuildKey(index, record, 0, 0, buffer.Data());
  key = result == kqbResSuccess ? std::move(buffer) : TqbPooledBuffer();
  return result;
}

int32_t TqbSrTable::CompareKeys(const TqbIndexAccess& access, const uint8_t* key1,
                                const uint8_t* key2) const {
  if (access.compare == nullptr) RaiseServer(kqbMsgIndexNumber, {});
  return access.compare(key1, key2, access.compare_info);
}

// Null covers an index without a routine, a number out of range and a table whose routines are not
// loaded.
TqbUserBuildKeyProc TqbSrTable::BuildKeyRoutine(int32_t i) const {
  if (i < 0 || static_cast<size_t>(i) >= build_key_routines_.size()) return nullptr;
  return build_key_routines_[static_cast<size_t>(i)];
}

TqbUserCompareProc TqbSrTable::CompareRoutine(int32_t i) const {
  if (i < 0 || static_cast<size_t>(i) >= compare_routines_.size()) return nullptr;
  return compare_routines_[static_cast<size_t>(i)];
}

bool TqbSrTable::FindKey(TqbIndexAccess& access, TqbRecordRef& reference, int32_t kind,
                         TqbKeyPath& path, uint8_t* key) const {
  return QBTblFindKey(access, reference, key, kind, path);
}

TqbResult TqbSrTable::NextKey(TqbIndexAccess& access, TqbRecordRef& reference, TqbKeyPath& path,
                              uint8_t* key) const {
  return QBTblNextKey(access, reference, key, path) ? kqbResSuccess : kqbResEndOfTable;
}

// ---- Records ---------------------------------------------------------------------------

void TqbSrTable::ReadRecord(TqbRecordRef reference, std::span<uint8_t> buffer) const {
  QBTblReadRecord(DataFile(), reference, buffer);
}

// The record is read before its lock is tried. When the lock is refused the buffer already holds
// the record, and the result alone tells the caller that it is not locked.
TqbResult TqbSrTable::GetRecord(uint32_t owner, uint32_t cursor, uint8_t lock_type,
                                std::span<uint8_t> buffer, TqbRecordRef reference) {
  ReadRecord(reference, buffer);
  return LockRecordIfAsked(owner, cursor, lock_type, reference) ? kqbResSuccess
                                                                : kqbResRecordLocked;
}

// The index position moves before the record is read and locked. After kqbResRecordLocked the
// path, key and reference already stand on the next record, so a second call would go past it.
TqbResult TqbSrTable::GetNextRecord(uint32_t owner, uint32_t cursor, uint8_t lock_type,
                                    std::span<uint8_t> buffer, TqbKeyPath& path, uint8_t* key,
                                    TqbRecordRef& reference, TqbIndexAccess& access) {
  if (!QBTblNextKey(access, reference, key, path)) return kqbResEndOfTable;
  return GetRecord(owner, cursor, lock_type, buffer, reference);
}

TqbResult TqbSrTable::GetPriorRecord(uint32_t owner, uint32_t cursor, uint8_t lock_type,
                                     std::span<uint8_t> buffer, TqbKeyPath& path, uint8_t* key,
                                     TqbRecordRef& reference, TqbIndexAccess& access) {
  if (!QBTblPrevKey(access, reference, key, path)) return kqbResBeginOfTable;
  return GetRecord(owner, cursor, lock_type, buffer, reference);
}

// The caller's reference changes only after the read has returned, so an exception leaves it where
// it was.
void TqbSrTable::NextPhysicalRecord(TqbRecordRef& reference, std::span<uint8_t> buffer) const {
  TqbRecordRef next = 0;
  QBTblNextRecord(DataFile(), reference, next, buffer);
  reference = next;
}

int32_t TqbSrTable::RecordCount() const { return QBTblGetRecordInfo(DataFile()).record_count; }

// ---- Locks -----------------------------------------------------------------------------

TqbResult TqbSrTable::AcquireTableLock(uint32_t owner, uint8_t lock_type) {
  // A lock type other than read or write asks for nothing and succeeds without touching the lock
  // container.
  switch (lock_type) {
    case kqbLockRead:
      return locks_->AddReadLock(owner) ? kqbResSuccess : kqbResRecordLocked;
    case kqbLockWrite:
      return locks_->AddWriteLock(owner) ? kqbResSuccess : kqbResRecordLocked;
    default:
      return kqbResSuccess;
  }
}

TqbResult TqbSrTable::ReleaseTableLock(uint32_t owner, uint32_t cursor, uint8_t lock_type,
                                       bool all) {
  if (all) {
    // The write lock first: its holder cannot give up a read lock while it
    // holds it.
    locks_->RemoveWriteLock(owner);
    // The answers are ignored, so releasing everything succeeds even when nothing was held. Table
    // locks go by owner but record locks by cursor, so the record locks of the owner's other
    // cursors stay.
    locks_->RemoveReadLock(owner);
    locks_->RemoveCursorLocks(cursor);
    return kqbResSuccess;
  }
  switch (lock_type) {
    case kqbLockRead:
      return locks_->RemoveReadLock(owner) ? kqbResSuccess : kqbResUnlockFailed;
    case kqbLockWrite:
      return locks_->RemoveWriteLock(owner) ? kqbResSuccess : kqbResUnlockFailed;
    default:
      return kqbResSuccess;
  }
}

// Only a lock held by this owner counts; one held by somebody else gives false. Asking for no lock
// is always met.
bool TqbSrTable::TableLockHeld(uint32_t owner, uint8_t lock_type) const {
  switch (lock_type) {
    case kqbLockNone:
      return true;
    case kqbLockRead:
      return locks_->TestReadLock(owner) == TqbLockContainer::kLockedByHolder;
    case kqbLockWrite:
      return locks_->TestWriteLock(owner) == TqbLockContainer::kLockedByHolder;
    default:
      return true;
  }
}

int32_t TqbSrTable::ReadLockState(uint32_t owner) const { return locks_->TestReadLock(owner); }

int32_t TqbSrTable::WriteLockState(uint32_t owner) const { return locks_->TestWriteLock(owner); }

int32_t TqbSrTable::RecordLockState(uint32_t cursor, TqbRecordRef reference) const {
  return locks_->TestRecordLock(cursor, reference);
}

bool TqbSrTable::LockRecordIfAsked(uint32_t owner, uint32_t cursor, uint8_t lock_type,
                                   TqbRecordRef reference) {
  // With no lock asked for, the container is not consulted, so a record that another cursor has
  // locked can still be read.
  if (lock_type == kqbLockNone) return true;
  return locks_->AddRecordLock(owner, cursor, reference);
}

void TqbSrTable::ReleaseRecordLocks(uint32_t cursor, TqbRecordRef reference) {
  // Reference 0 stands for all record locks of the cursor.
  if (reference == 0) {
    locks_->RemoveCursorLocks(cursor);
  } else {
    locks_->RemoveRecordLock(cursor, reference);
  }
}

// ---- User routines and transactions ------------------------------------------------

void TqbSrTable::LoadUserRoutines() {
  // Routines from an earlier call are unloaded first, so that a repeated call does not load them
  // twice.
  ReleaseUserRoutines();
  // Set before the first load, because ReleaseUserRoutines unloads nothing while the flag is
  // false, and the catch block below relies on it.
  routines_loaded_ = true;
  try {
    // Index 0 has no user routines. Its null place makes list position and index number the same.
    build_key_routines_.push_back(nullptr);
    compare_routines_.push_back(nullptr);
    for (int32_t i = 1; i < dictionary_->IndexCount(); ++i) {
      if (!dictionary_->IndexHasUserKey(i)) {
        build_key_routines_.push_back(nullptr);
        compare_routines_.push_back(nullptr);
        continue;
      }
      if (configuration_ == nullptr) RaiseServer(kqbMsgUserRoutinesMissing, {});
      TqbKeyProcList& procs = configuration_->KeyProcList();
      // The list stays locked from the search until the item's routines have been copied, so the
      // item cannot be removed in between.
      TqbLockGuard hold(procs);
      const int32_t position = procs.Find(folder_path_, TableName(), i);
      TqbKeyProcItem* item = procs.Item(position);
      if (item == nullptr || !item->Load(configuration_->DataFolder())) {
        RaiseServer(kqbMsgUserRoutinesMissing, {});
      }
      build_key_routines_.push_back(item->BuildKeyRoutine());
      compare_routines_.push_back(item->CompareRoutine());
    }
  } catch (...) {
    ReleaseUserRoutines();
    throw;
  }
}

void TqbSrTable::ReleaseUserRoutines() {
  build_key_routines_.clear();
  compare_routines_.clear();
  if (!routines_loaded_) return;
  routines_loaded_ = false;
  if (configuration_ == nullptr) return;
  TqbKeyProcList& procs = configuration_->KeyProcList();
  TqbLockGuard hold(procs);
  for (int32_t i = 1; i < dictionary_->IndexCount(); ++i) {
    if (!dictionary_->IndexHasUserKey(i)) continue;
    // The table keeps no pointers to the items, so each is searched again by folder, table name
    // and index number. An item that has left the list is passed over.
    if (TqbKeyProcItem* item = procs.Item(procs.Find(folder_path_, TableName(), i))) {
      item->Unload();
    }
  }
}

// Stamps the records that exist now; the stored number reaches those that NewFileRecord makes
// later. Zero means no transaction.
void TqbSrTable::StampTransaction(uint32_t transaction) {
  transaction_ = transaction;
  for (const TqbFileInfoPtr& file : files_) {
    if (file != nullptr) file->transaction = transaction;
  }
}

bool TqbSrTable::HoldsUnwrittenChanges() const {
  if (transaction_ == 0 || buffer_manager_ == nullptr) return false;
  return std::any_of(files_.begin(), files_.end(), [this](const TqbFileInfoPtr& file) {
    return buffer_manager_->NeedsFile(transaction_, file.get());
  });
}

// The caller's wish comes in through shared and may be changed. A table opened exclusively lets in
// just the session that owns it and turns shared to false. A table opened shared accepts further
// shared openings but answers kqbResNeedExclusive to an exclusive one.
TqbResult TqbSrTable::CheckShare(uint32_t session, bool& shared) const {
  if (!shared_) {
    if (exclusive_owner_ != session) return kqbResRecordLocked;
    shared = false;
    return kqbResSuccess;
  }
  return shared ? kqbResSuccess : kqbResNeedExclusive;
}

// ---- The table list --------------------------------------------------------------------

TqbSrTable* TqbSrTableList::TableAt(int32_t index) const {
  return static_cast<TqbSrTable*>(ItemAt(index));
}

TqbSrTable* TqbSrTableList::TableById(uint32_t id) const {
  const int32_t key = qbIdKey(id);
  TqbLockGuard hold(*this);
  return static_cast<TqbSrTable*>(ItemAtNoLock(FindKeyNoLock(&key)));
}

// Tables match on folder and name, and the case of the name is ignored, so "orders" finds a table
// opened as "Orders". The same name in another folder is a different table.
TqbSrTable* TqbSrTableList::FindOpenTable(uint32_t folder_id, std::string_view name) const {
  for (int32_t i = 0, n = Count(); i < n; ++i) {
    TqbSrTable* table = TableAt(i);
    if (table->FolderId() == folder_id && platform::EqualsNoCase(table->TableName(), name)) {
      return table;
    }
  }
  return nullptr;
}

void TqbSrTableList::FreeUnused() {
  // One hold of the list's padlock for the whole walk.
  TqbLockGuard hold(*this);
  // Walking from the end keeps the positions still to be visited unchanged when an item is
  // removed.
  for (int32_t i = CountNoLock() - 1; i >= 0; --i) {
    TqbSrTable* table = static_cast<TqbSrTable*>(ItemAtNoLock(i));
    // A table whose changes a running transaction has not written stays
    // until the transaction ends: closing its files would drop them.
    if (table != nullptr && table->Cursors().Count() == 0 && !table->HoldsUnwrittenChanges()) {
      RemoveAtNoLock(i);
    }
  }
}

// Finds the table among the open ones or opens it from its files, settles the index, and then
// makes the cursor. A new table enters the list only at the end, so any refusal or exception
// before that frees it and leaves the list as it was.
TqbResult TqbSrTableList::OpenCursor(TqbSrDatabase& database, std::string_view name,
                                     std::string_view index_name, int32_t index_number,
                                     bool read_write, bool shared,
                                     TqbBufferManager* buffer_manager,
                                     TqbServerConfiguration* configuration, uint8_t caller_byte,
                                     TqbSrCursor*& cursor) {
  cursor = nullptr;
  if (read_write && !database.ReadWrite()) return kqbResReadOnlyDatabase;
  // Done before CheckShare, which has to judge the mode really wanted: a database opened
  // exclusively opens its tables exclusively too.
  if (!database.Shared()) shared = false;
  const uint32_t session = database.Session().Id();

  std::unique_ptr<TqbSrTable> made;
  TqbSrTable* table = FindOpenTable(database.FolderId(), name);
  if (table != nullptr) {
    if (const TqbResult result = table->CheckShare(session, shared); result != kqbResSuccess) {
      return result;
    }
  } else {
    // A table found in the list passed this test when it was opened, so the name is checked only
    // for a new one.
    if (!qbIsUsableTableName(name)) return kqbResInvalidTableName;
    const std::string data_file =
        qbTableFileName(database.Folder().Path(), name, kqbDataFileExtension);
    if (!qbIsExistingFile(data_file)) return kqbResNoSuchTable;
    made = std::make_unique<TqbSrTable>(name, shared, buffer_manager, database.Folder(),
                                        configuration, caller_byte);
    made->OpenFiles();
    if (!made->FreeRebuildLeftovers()) database.Folder().SetNeedsRecovery(true);
    // Must follow OpenFiles, because the dictionary read there tells which indexes have user keys.
    made->LoadUserRoutines();
    table = made.get();
  }

  int32_t index = index_number;
  if (!index_name.empty()) {
    // A given name takes precedence over the number, and its first 31 characters are used. The
    // answer goes through the same range test as a number given by the caller.
    index = table->Dictionary().FindIndexNumber(index_name.substr(0, 31));
  }
  if (index < 0 || index >= table->Dictionary().IndexCount()) return kqbResNoSuchIndex;

  // Declared after made, so on an exception the cursor is destroyed before the table it refers to.
  std::unique_ptr<TqbSrCursor> opened(new TqbSrCursor(*table, read_write, index, &database));
  if (made != nullptr) {
    if (!shared) made->SetExclusiveOwner(session);
    // The folder's transaction, whichever database runs it: a change made
    // through any database of the folder belongs to it.
    if (const uint32_t running = database.Folder().Transaction(); running != 0) {
      made->StampTransaction(running);
    }
    // The table stays owned by made until the list has accepted it. If Insert refuses, the
    // exception frees the cursor and then the table.
    if (!Insert(made.get())) RaiseServer(kMsgFileInfoInvalid, {});
    made.release();
  }
  cursor = opened.release();
  return kqbResSuccess;
}
