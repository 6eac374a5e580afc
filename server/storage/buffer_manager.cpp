// The buffer manager: reads, changes, transactions, commits, the journal and
// savepoints (the commit path), over the page cache.
#include "server/storage/buffer_manager.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "foundation/exceptions.h"
#include "foundation/lock_guard.h"
#include "foundation/low_level.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "platform/files.h"
#include "platform/random_source.h"
#include "server/storage/file_routines.h"
#include "server/storage/open_files.h"

namespace {

// Server messages raised here (besides those of the file primitives).
constexpr int32_t kMsgNotATableFile = 48;
constexpr int32_t kMsgEncryptedFile = 50;

// ---- Stored forms --------------------------------------------------------------------

void StoreTag(uint8_t* p, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(tag[i]);
}

bool HasTag(const uint8_t* p, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) {
    if (p[i] != static_cast<uint8_t>(tag[i])) return false;
  }
  return true;
}

// Server 0 unless |file| is a live record (open or not).
void CheckRecord(const TqbFileInfo* file) {
  if (file == nullptr || file->tag != kqbFileInfoTag) qbbmRaiseInvalidRecord();
}

// Server 0 unless the file's block size is known.
void CheckBlockSize(const TqbFileInfo* file) {
  if (file->block_size <= 0) qbbmRaiseInvalidRecord();
}

// The last component of |path|.
std::string LastComponent(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Server 1 with error 183: an entry of the asked name exists.
bool NameTaken(const EqbException& e) {
  if (e.MessageNumber() != kqbMsgFileOpen) return false;
  const auto args = e.Arguments();
  return !args.empty() && args.back().kind() == TqbFormatArg::Kind::kInteger &&
         static_cast<int64_t>(args.back().bits()) == platform::kErrorAlreadyExists;
}

// A decimal journal number no process of the folder is likely to take too.
std::string RandomNumber() {
  uint32_t value = 0;
  if (!platform::FillRandom(&value, sizeof value)) {
    static std::atomic<uint32_t> counter{0};
    value = static_cast<uint32_t>(::getpid()) * 7919u + counter.fetch_add(1);
  }
  return std::to_string((value & 0x7FFFFFFFu) | 1u);
}

// Attempts at a journal name before a start gives up.
constexpr int32_t kJournalNameAttempts = 64;

// The record of a new journal made whole (head written, file and folder
// synced) and held: under |journal_path| with extension "QB$", or, when an
// entry of that name exists (another process's journal, one left for
// recovery), under another decimal name "<n>.QB$" of the same folder that
// no entry has, taken atomically: a journal is never replaced. Raises the
// file routines' errors; nothing is left behind then.
TqbFileInfo* MakeJournal(std::string_view journal_path) {
  uint8_t head[kqbJournalHeadSize];
  StoreTag(head, "JQBH");
  platform::StoreU32LE(head + 4, 0);
  const std::string_view bytes(reinterpret_cast<const char*>(head), sizeof head);
  for (int32_t attempt = 0;; ++attempt) {
    const std::string path =
        attempt == 0 ? std::string(journal_path)
                     : qbJoinPath(qbFileDirPart(qbFullPathName(journal_path)), RandomNumber());
    TqbFileInfo* journal = qbFileInfoCreate(path, kqbJournalExtension, nullptr);
    const std::string name(qbFileInfoName(journal));
    try {
      qbFileCreateWhole(journal, qbFileDirPart(name), LastComponent(name), bytes);
      return journal;
    } catch (const EqbException& e) {
      qbFileInfoFree(journal);
      if (!NameTaken(e) || attempt + 1 == kJournalNameAttempts) throw;
    }
  }
}

// Deletes the journal |journal| holds (by its name, while held), then
// closes it; failures change nothing more (a journal left is the next
// recovery's).
void DeleteJournal(TqbFileInfo* journal) noexcept {
  if (!qbFileIsOpen(journal)) return;
  const std::string name(qbFileInfoName(journal));
  try {
    qbDeleteHeldFile(journal, qbFileDirPart(name), LastComponent(name));
  } catch (const EqbException&) {
    // Its transaction has ended either way.
  }
  try {
    qbFileClose(journal);
  } catch (const EqbException&) {
  }
}

void AddDistinct(std::vector<TqbFileInfo*>& files, TqbFileInfo* file) {
  if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(file);
}

}  // namespace

// ---- Transactions --------------------------------------------------------------------

TqbTransactionItem::~TqbTransactionItem() {
  LeaveOwnerLists(true);
  qbFileInfoFree(journal);
}

TqbTransactionList::TqbTransactionList() {
  list_.SetCapacity(32);
}

TqbTransactionList::~TqbTransactionList() = default;

TqbTransactionItem* TqbTransactionList::Add(uint32_t key) {
  auto* item = new TqbTransactionItem(key);
  int32_t index;
  try {
    index = list_.InsertReturnIndex(item);
  } catch (...) {
    delete item;
    throw;
  }
  if (index < 0) {
    delete item;
    qbbmRaiseInvalidRecord();
  }
  return item;
}

TqbTransactionItem* TqbTransactionList::Find(uint32_t key) const {
  const int32_t k = qbIdKey(key);
  return static_cast<TqbTransactionItem*>(list_.ItemAtNoLock(list_.FindKeyNoLock(&k)));
}

void TqbTransactionList::Remove(uint32_t key) {
  const int32_t k = qbIdKey(key);
  list_.RemoveByKey(&k);
}

// ---- The buffer manager --------------------------------------------------------------

TqbBufferManager::TqbBufferManager(TqbPadLock* padlock)
    : padlock_(padlock != nullptr ? *padlock : own_padlock_) {}

TqbBufferManager::~TqbBufferManager() = default;

void TqbBufferManager::BeginUse() {
  padlock_.Lock();  // held until EndUse
  cache_.BeginUse();
}

void TqbBufferManager::EndUse() {
  TqbLockGuard guard(padlock_);
  cache_.EndUse();
  padlock_.Unlock();  // BeginUse's hold (none when this thread holds none)
}

void TqbBufferManager::SizeFromFilesInUse(int64_t ceiling_bytes) {
  TqbLockGuard guard(padlock_);
  cache_.SizeFromFilesInUse(ceiling_bytes);
}

int32_t TqbBufferManager::PageLimit() const {
  TqbLockGuard guard(padlock_);
  return cache_.PageLimit();
}

int64_t TqbBufferManager::CacheCeiling() const {
  TqbLockGuard guard(padlock_);
  return cache_.CacheCeiling();
}

int32_t TqbBufferManager::ProbationShare() const {
  TqbLockGuard guard(padlock_);
  return cache_.ProbationShare();
}

uint32_t TqbBufferManager::ReuseDistance() const {
  TqbLockGuard guard(padlock_);
  return cache_.ReuseDistance();
}

int32_t TqbBufferManager::HotShare() const {
  TqbLockGuard guard(padlock_);
  return cache_.HotShare();
}

uint32_t TqbBufferManager::StampCounter() const {
  TqbLockGuard guard(padlock_);
  return cache_.StampCounter();
}

uint32_t TqbBufferManager::InUseBound() const {
  TqbLockGuard guard(padlock_);
  return cache_.InUseBound();
}

uint64_t TqbBufferManager::RecycleSteps() const {
  TqbLockGuard guard(padlock_);
  return cache_.RecycleSteps();
}

size_t TqbBufferManager::PageIndexBytes() const {
  TqbLockGuard guard(padlock_);
  return cache_.PageIndexBytes();
}

void TqbBufferManager::SetReadAheadBytes(int32_t bytes) {
  TqbLockGuard guard(padlock_);
  read_ahead_bytes_ = bytes;
}

void TqbBufferManager::SetStampCounter(uint32_t value) {
  TqbLockGuard guard(padlock_);
  cache_.SetStampCounter(value);
}

int32_t TqbBufferManager::PageCount() const {
  TqbLockGuard guard(padlock_);
  return cache_.PageCount();
}

bool TqbBufferManager::HasTransaction(uint32_t key) const {
  TqbLockGuard guard(padlock_);
  return transactions_.Find(key) != nullptr;
}

bool TqbBufferManager::NeedsFile(uint32_t key, const TqbFileInfo* file) const {
  if (file == nullptr) return false;
  TqbLockGuard guard(padlock_);
  const TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr) return false;
  if (std::find(item->commit_files.begin(), item->commit_files.end(), file) !=
      item->commit_files.end()) {
    return true;
  }
  return std::any_of(item->dirty_pages.begin(), item->dirty_pages.end(),
                     [&](const TqbbmRAMPage* page) {
                       return page->IsDirtyFor(key) && page->Serial() == file->serial;
                     });
}

TqbbmPageState TqbBufferManager::PageState(const TqbFileInfo* file, uint32_t block) const {
  TqbLockGuard guard(padlock_);
  TqbbmPageState state;
  if (file == nullptr) return state;
  const TqbbmRAMPage* page = cache_.FindPage(file, block);
  if (page == nullptr) return state;
  state.cached = true;
  state.dirty = page->dirty;
  state.owner = page->owner;
  state.stamp = cache_.StampOf(page);
  state.buffer_size = page->buffer_size;
  state.hot = cache_.IsHot(page);
  return state;
}

// ---- Reads and changes -------------------------------------------------------------

void TqbBufferManager::LoadPage(TqbbmRAMPage* page) {
  TqbFileInfo* file = page->file;
  page->zeroed = false;
  if (const std::vector<uint8_t>* repair = FindRepair(file, page->Block());
      repair != nullptr && static_cast<int32_t>(repair->size()) == page->buffer_size) {
    std::memcpy(page->buffer, repair->data(), repair->size());
    return;
  }
  qbFileReadAt(file, static_cast<int64_t>(page->Block()) * page->buffer_size, page->buffer_size,
               page->buffer);
}

void TqbBufferManager::LoadPageReadingAhead(TqbbmRAMPage* page) {
  TqbFileInfo* file = page->file;
  const uint32_t block = page->Block();
  const int32_t size = page->buffer_size;
  // The blocks from |block| on that this read brings in (after |block|: not
  // cached, owing no repair), and where the pass goes on after them: past a
  // cached block that stops them.
  uint32_t count = 1;
  uint32_t next = block + 1;
  if (block == file->read_ahead_next && FindRepair(file, block) == nullptr) {
    const uint32_t most = static_cast<uint32_t>(std::max(read_ahead_bytes_ / size, 1));
    while (count < most && block + count != 0 && FindRepair(file, block + count) == nullptr) {
      if (cache_.Find(qbbmPageKey(file->serial, block + count)) != nullptr) {
        next = block + count + 1;
        break;
      }
      next = block + ++count;
    }
  }
  file->read_ahead_next = next;
  if (count > 1) {
    try {
      transfer_.resize(static_cast<size_t>(count) * static_cast<size_t>(size));
      cache_.ReserveReadAhead(count);
    } catch (const std::bad_alloc&) {
      count = 1;
    }
  }
  if (count == 1) {
    LoadPage(page);
    return;
  }
  page->zeroed = false;
  qbFileSeek(file, static_cast<int64_t>(block) * size);
  const int32_t got = qbFileRead(file, static_cast<int32_t>(count) * size, transfer_.data());
  if (got < size) {
    file->read_ahead_next = block + 1;
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileReadShort,
                                         {qbFileInfoName(file), size});
  }
  std::memcpy(page->buffer, transfer_.data(), static_cast<size_t>(size));
  // Whole blocks only: the file may end within the read.
  const auto whole = static_cast<uint32_t>(got / size);
  for (uint32_t i = 1; i < whole; ++i) {
    TqbbmRAMPage* ahead = cache_.TakeReadAheadPage(file, block + i, static_cast<int32_t>(i));
    if (ahead == nullptr) {
      file->read_ahead_next = block + i;
      return;
    }
    std::memcpy(ahead->buffer, transfer_.data() + static_cast<size_t>(i) * size,
                static_cast<size_t>(size));
    ahead->zeroed = false;
  }
  if (whole < count) file->read_ahead_next = block + whole;
}

void TqbBufferManager::AppendJournalImage(TqbFileInfo* journal, const TqbbmRAMPage* page,
                                          uint32_t kind) {
  uint8_t head[kqbJournalRecordHeadSize] = {};
  StoreTag(head, "JFRH");
  platform::StoreU32LE(head + 4, page->Block());
  platform::StoreI32LE(head + 8, page->buffer_size);
  platform::StoreU32LE(head + 12, kind);
  const std::string_view name = qbFileInfoName(page->file);
  const size_t n = std::min<size_t>(name.size(), kqbJournalNameSize - 1);
  for (size_t i = 0; i < n; ++i) head[16 + i] = static_cast<uint8_t>(name[i]);
  qbFileSeekEnd(journal);
  qbFileWriteExact(journal, kqbJournalRecordHeadSize, head);
  qbFileWriteExact(journal, page->buffer_size, page->buffer);
}

void TqbBufferManager::PrepareForUpdate(TqbbmRAMPage* page, TqbFileInfo* file) {
  const uint32_t key = file->transaction;
  if (savepoints_ > 0) KeepForSavepoint(page, key);
  if (page->IsDirtyFor(key)) return;
  // No change starts on a file whose disk still owes a repair.
  if (!repairs_.empty()) WriteRepairs(file);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item != nullptr && item->mode == kqbbmModeFailSafe) {
    AppendJournalImage(item->journal, page, kqbJournalImageBefore);
  }
  if (item != nullptr && !page->dirty) page->KeepImage();
  if (!page->dirty) {
    cache_.Unlink(page);
    page->dirty = true;
    page->owner = key;
    if (item != nullptr) item->dirty_pages.push_back(page);
  }
}

uint8_t* TqbBufferManager::ReadHeaderBlock(TqbFileInfo* file, bool for_update) {
  CheckRecord(file);
  TqbLockGuard guard(padlock_);
  if (!for_update && file->block_size != 0) {
    if (TqbPageCache::Entry* entry = cache_.FindEntry(file->serial, 0)) {
      cache_.StampEntry(entry);
      return entry->buffer;
    }
  }
  TqbbmRAMPage* page = cache_.FindPage(file, 0);
  const std::vector<uint8_t>* repair = page == nullptr ? FindRepair(file, 0) : nullptr;
  if (repair != nullptr) {
    // The header a failed commit took back and the disk still owes.
    page = cache_.GetPage(file, 0);
    const auto block_size = static_cast<int32_t>(repair->size());
    if (page->buffer_size != block_size) {
      page->Resize(block_size);
      cache_.RefreshIndex(page);
    }
    std::memcpy(page->buffer, repair->data(), repair->size());
    page->zeroed = false;
    file->block_size = block_size;
    file->encrypted = 0;
  } else if (page == nullptr) {
    page = cache_.GetPage(file, 0);
    try {
      // The block header first: the checked words decide whether the file is
      // a table file at all and give its block size.
      uint8_t head[kqbBlockHeaderSize];
      qbFileSeek(file, 0);
      const int32_t got = qbFileRead(file, kqbBlockHeaderSize, head);
      const uint32_t size = got == kqbBlockHeaderSize ? platform::LoadU32LE(head + 12) : 0;
      if (got != kqbBlockHeaderSize || !HasTag(head, "QBFH") ||
          platform::LoadU32LE(head + 4) != 0xFFFFFFFFu || platform::LoadU32LE(head + 8) != 0 ||
          !qbIsValidBlockSize(size)) {
        qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgNotATableFile,
                                             {qbFileInfoName(file)});
      }
      if (platform::LoadU32LE(head + 16) == 1) {
        qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgEncryptedFile,
                                             {qbFileInfoName(file)});
      }
      const auto block_size = static_cast<int32_t>(size);
      if (page->buffer_size != block_size) {
        page->Resize(block_size);
        cache_.RefreshIndex(page);
      }
      qbFileSeek(file, 0);
      page->zeroed = false;
      if (qbFileRead(file, block_size, page->buffer) != block_size) {
        // A header block cut short is a damaged header, not a table file.
        qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kMsgNotATableFile,
                                             {qbFileInfoName(file)});
      }
      file->block_size = block_size;
      file->encrypted = 0;
    } catch (...) {
      cache_.DropPage(page);
      throw;
    }
    // One more file in use: the soft limit may grow, and the shares with it.
    cache_.HeaderBroughtIn();
  } else if (file->block_size == 0) {
    file->block_size = page->buffer_size;
  }
  if (for_update) PrepareForUpdate(page, file);
  cache_.Stamp(page);
  return page->buffer;
}

uint8_t* TqbBufferManager::ReadBlock(TqbFileInfo* file, uint32_t block, bool for_update) {
  CheckRecord(file);
  TqbLockGuard guard(padlock_);
  if (!for_update) {
    // A cached block read as it is: its bytes without a look at the page.
    if (TqbPageCache::Entry* entry = cache_.FindEntry(file->serial, block)) {
      cache_.StampEntry(entry);
      return entry->buffer;
    }
  }
  TqbbmRAMPage* page = cache_.FindPage(file, block);
  if (page == nullptr) {
    CheckBlockSize(file);
    page = cache_.GetPage(file, block);
    try {
      LoadPageReadingAhead(page);
    } catch (...) {
      cache_.DropPage(page);
      cache_.LinkReadAhead();
      throw;
    }
  }
  // A block page just brought in that stays clean joins the recycling order
  // once stamped: its fresh stamp is the newest, so its place is found at the
  // end. (A wrap of the counter while stamping it has linked it already.)
  // When the step for update fails, it joins with the stamp it has.
  const auto join_order = [this, page] {
    if (page->Block() != 0 && !page->dirty && !page->recyclable) cache_.LinkByStamp(page);
    cache_.LinkReadAhead();  // after |page|: the pass comes to them later
  };
  if (for_update) {
    try {
      PrepareForUpdate(page, file);
    } catch (...) {
      join_order();
      throw;
    }
  }
  cache_.Stamp(page);
  join_order();
  return page->buffer;
}

uint8_t* TqbBufferManager::AddBlock(TqbFileInfo* file, uint32_t block) {
  CheckRecord(file);
  TqbLockGuard guard(padlock_);
  TqbbmRAMPage* page = cache_.FindPage(file, block);
  if (page == nullptr) {
    CheckBlockSize(file);
    page = cache_.GetPage(file, block);
  }
  if (!page->dirty) {
    TqbTransactionItem* item = transactions_.Find(file->transaction);
    if (item != nullptr && item->savepoint) item->savepoint_added.push_back(page->IndexKey());
    // A recycled buffer must not carry another block's bytes into the file.
    if (!page->zeroed) std::memset(page->buffer, 0, static_cast<size_t>(page->buffer_size));
    page->zeroed = false;
    cache_.Unlink(page);
    page->dirty = true;
    page->owner = file->transaction;
    if (item != nullptr) item->dirty_pages.push_back(page);
  } else if (savepoints_ > 0) {
    KeepForSavepoint(page, file->transaction);
  }
  cache_.Stamp(page);
  return page->buffer;
}

void TqbBufferManager::MarkDirty(TqbFileInfo* file, uint32_t block) {
  CheckRecord(file);
  TqbLockGuard guard(padlock_);
  TqbbmRAMPage* page = cache_.FindPage(file, block);
  if (page == nullptr) return;
  PrepareForUpdate(page, file);
  cache_.Stamp(page);
}

void TqbBufferManager::ReleaseFile(const TqbFileInfo* file) {
  if (file == nullptr) return;
  TqbLockGuard guard(padlock_);
  if (!repairs_.empty()) {
    try {
      WriteRepairs(file);
    } catch (const EqbException&) {
      // The file goes: what its disk still owes cannot be written any more.
    }
    for (auto it = repairs_.begin(); it != repairs_.end();) {
      it = it->second.file == file ? repairs_.erase(it) : std::next(it);
    }
  }
  cache_.DropPagesOfFile(file);
  // A fail-safe commit in progress no longer syncs the file: its record may
  // be freed now.
  transactions_.ForEach([file](TqbTransactionItem* item) {
    auto& files = item->commit_files;
    files.erase(std::remove(files.begin(), files.end(), file), files.end());
  });
}

// ---- Commits and rollbacks -----------------------------------------------------------

void TqbBufferManager::StartTransaction(uint32_t key, bool fail_safe,
                                        std::string_view journal_path) {
  TqbLockGuard guard(padlock_);
  if (transactions_.Find(key) != nullptr) return;
  TqbTransactionItem* item = transactions_.Add(key);
  if (!fail_safe) {
    item->mode = kqbbmModePlain;
    return;
  }
  try {
    item->journal = MakeJournal(journal_path);
    item->mode = kqbbmModeFailSafe;
  } catch (...) {
    transactions_.Remove(key);
    throw;
  }
}

void TqbBufferManager::WritePage(TqbbmRAMPage* page, std::vector<TqbFileInfo*>& files,
                                 std::vector<TqbbmRAMPage*>& cleaned, ByteSpan changed) {
  if (page->Block() != 0) cleaned.push_back(page);
  AddDistinct(files, page->file);
  // The file routines hear which bytes the file does not hold yet.
  TqbFileInfo* file = page->file;
  struct ChangedBytes {
    TqbFileInfo* file;
    ~ChangedBytes() { file->changed_buffer = nullptr; }
  } hint{file};
  if (changed.end > 0) {
    file->changed_buffer = page->buffer;
    file->changed_first = changed.first;
    file->changed_end = changed.end;
  }
  qbFileWriteAt(file, static_cast<int64_t>(page->Block()) * page->buffer_size, page->buffer_size,
                page->buffer);
  page->dirty = false;
  page->owner = 0;
}

bool TqbBufferManager::WriteAdjacentPages(const std::vector<TqbbmRAMPage*>& pages,
                                          const std::vector<ByteSpan>& spans, size_t begin,
                                          size_t end, std::vector<TqbFileInfo*>& files,
                                          std::vector<TqbbmRAMPage*>& cleaned) {
  // Listed from the highest block down: |end - 1| is the lowest.
  TqbbmRAMPage* const lowest = pages[end - 1];
  const auto size = static_cast<size_t>(lowest->buffer_size);
  const size_t count = end - begin;
  try {
    transfer_.resize(count * size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The run's bytes from the first changed one of its lowest block to the
  // last changed one of its highest; those between are the pages' own,
  // which the file holds already.
  const size_t first = static_cast<size_t>(spans[end - 1].first);
  const size_t last = (count - 1) * size + static_cast<size_t>(spans[begin].end);
  for (size_t k = 0; k < count; ++k) {
    const size_t from = k == 0 ? first : 0;
    const size_t to = k + 1 == count ? static_cast<size_t>(spans[begin].end) : size;
    std::memcpy(transfer_.data() + k * size + from, pages[end - 1 - k]->buffer + from, to - from);
  }
  TqbFileInfo* file = lowest->file;
  for (size_t k = begin; k < end; ++k) {
    if (pages[k]->Block() != 0) cleaned.push_back(pages[k]);
  }
  AddDistinct(files, file);
  struct ChangedBytes {
    TqbFileInfo* file;
    ~ChangedBytes() { file->changed_buffer = nullptr; }
  } hint{file};
  file->changed_buffer = transfer_.data();
  file->changed_first = static_cast<int32_t>(first);
  file->changed_end = static_cast<int32_t>(last);
  qbFileWriteAt(file, static_cast<int64_t>(lowest->Block()) * lowest->buffer_size,
                static_cast<int32_t>(count * size), transfer_.data());
  for (size_t k = begin; k < end; ++k) {
    pages[k]->dirty = false;
    pages[k]->owner = 0;
  }
  return true;
}

TqbBufferManager::ByteSpan TqbBufferManager::ChangedSpan(const TqbbmRAMPage* page) {
  const int32_t size = page->buffer_size;
  if (page->image == nullptr) return {0, size};  // no bytes on disk to compare with
  const uint8_t* now = page->buffer;
  const uint8_t* disk = page->image;
  // Equal runs are passed in large steps first (memcmp is quick over them),
  // then in lines, then byte by byte; from the start and from the end.
  constexpr int32_t kSteps[2] = {512, 64};
  int32_t first = 0;
  for (const int32_t step : kSteps) {
    while (first + step <= size &&
           std::memcmp(now + first, disk + first, static_cast<size_t>(step)) == 0) {
      first += step;
    }
  }
  while (first < size && now[first] == disk[first]) ++first;
  if (first == size) return {};
  int32_t end = size;
  for (const int32_t step : kSteps) {
    while (end - step >= first &&
           std::memcmp(now + end - step, disk + end - step, static_cast<size_t>(step)) == 0) {
      end -= step;
    }
  }
  while (now[end - 1] == disk[end - 1]) --end;
  return {first, end};
}

void TqbBufferManager::WritePages(uint32_t key) {
  if (!repairs_.empty()) WriteRepairs(nullptr);
  TqbTransactionItem* item = transactions_.Find(key);
  // A fail-safe transaction's before-images reach the device before the
  // pages they undo: a crash during this partial commit is rolled back from
  // them.
  if (item != nullptr && item->mode == kqbbmModeFailSafe && !item->journal_complete) {
    qbFileFlush(item->journal);
  }
  std::vector<TqbFileInfo*> files;
  // Pages written become candidates for reuse, also when a write fails.
  std::vector<TqbbmRAMPage*> cleaned;
  // Pages written or being written: what a failure takes back.
  std::vector<TqbbmRAMPage*> touched;
  // Pages whose bytes are those on disk: clean without a write once the
  // commit has succeeded (dirty as before when it fails).
  std::vector<TqbbmRAMPage*> unchanged;
  try {
    // The pages to write and their changed bytes.
    std::vector<TqbbmRAMPage*> changed;
    std::vector<ByteSpan> spans;
    for (TqbbmRAMPage* page : DirtyPagesOf(key, item)) {
      const ByteSpan span = ChangedSpan(page);
      if (span.end == 0) {
        unchanged.push_back(page);
        continue;
      }
      changed.push_back(page);
      spans.push_back(span);
    }
    touched.reserve(changed.size());
    // In that order; block pages of adjacent blocks of a file (listed from
    // the highest down) go in one write, of at most kqbbmWriteRunBytes.
    for (size_t i = 0; i < changed.size();) {
      size_t end = i + 1;
      if (changed[i]->Block() != 0) {
        const auto most = static_cast<size_t>(
            std::max(kqbbmWriteRunBytes / changed[i]->buffer_size, 1));
        while (end < changed.size() && end - i < most && changed[end]->file == changed[i]->file &&
               changed[end]->buffer_size == changed[i]->buffer_size &&
               changed[end]->Block() + 1 == changed[end - 1]->Block()) {
          ++end;
        }
      }
      // Pages being written join |touched| (reserved: no throw) before
      // their write: what a failure takes back.
      const size_t before = touched.size();
      touched.insert(touched.end(), changed.begin() + static_cast<ptrdiff_t>(i),
                     changed.begin() + static_cast<ptrdiff_t>(end));
      if (end - i == 1 || !WriteAdjacentPages(changed, spans, i, end, files, cleaned)) {
        touched.resize(before);
        for (size_t k = i; k < end; ++k) {
          touched.push_back(changed[k]);
          WritePage(changed[k], files, cleaned, spans[k]);
        }
      }
      i = end;
    }
    for (TqbFileInfo* file : files) qbFileReopen(file);
    cleaned.reserve(cleaned.size() + unchanged.size());
  } catch (...) {
    if (item != nullptr && item->mode == kqbbmModePlain) TakeBack(item, touched);
    cache_.LinkCleaned(cleaned);
    throw;
  }
  for (TqbbmRAMPage* page : unchanged) {
    page->dirty = false;
    page->owner = 0;
    if (page->Block() != 0) cleaned.push_back(page);  // reserved: no throw
  }
  // What is on disk now is the bytes before any later change.
  for (TqbbmRAMPage* page : touched) page->DropImage();
  for (TqbbmRAMPage* page : unchanged) page->DropImage();
  cache_.LinkCleaned(cleaned);
  if (item != nullptr) item->dirty_pages.clear();
}

std::vector<TqbbmRAMPage*> TqbBufferManager::DirtyPagesOf(uint32_t key,
                                                          const TqbTransactionItem* item) const {
  std::vector<TqbbmRAMPage*> pages;
  if (item == nullptr) {
    for (int32_t i = cache_.HeaderPageCount() - 1; i >= 0; --i) {
      auto* page = cache_.HeaderPageAt(i);
      if (page->IsDirtyFor(key)) pages.push_back(page);
    }
    const std::vector<TqbbmRAMPage*> blocks =
        cache_.BlockPagesByKey([key](const TqbbmRAMPage* page) { return page->IsDirtyFor(key); });
    pages.insert(pages.end(), blocks.rbegin(), blocks.rend());
    return pages;
  }
  // The order of the lists walked from their ends: headers first, then the
  // block pages from the highest page key down; sorted by copies of the
  // keys, each page read once.
  struct Entry {
    bool block_page;
    uint64_t key;
    TqbbmRAMPage* page;
  };
  std::vector<Entry> order;
  order.reserve(item->dirty_pages.size());
  for (TqbbmRAMPage* page : item->dirty_pages) {
    if (page->IsDirtyFor(key)) order.push_back({page->Block() != 0, page->IndexKey(), page});
  }
  std::sort(order.begin(), order.end(), [](const Entry& a, const Entry& b) {
    if (a.block_page != b.block_page) return b.block_page;
    return a.key > b.key;
  });
  // A page listed twice (made dirty, dropped, dirty again) is written once.
  order.erase(std::unique(order.begin(), order.end(),
                          [](const Entry& a, const Entry& b) { return a.page == b.page; }),
              order.end());
  pages.reserve(order.size());
  for (const Entry& entry : order) pages.push_back(entry.page);
  return pages;
}

void TqbBufferManager::TakeBack(TqbTransactionItem* item,
                                const std::vector<TqbbmRAMPage*>& touched) noexcept {
  const uint32_t key = item->TransactionKey();
  for (TqbbmRAMPage* page : touched) {
    if (!page->dirty) {
      // Written: the transaction's change is unwritten again.
      cache_.Unlink(page);
      page->dirty = true;
      page->owner = key;
    }
    if (page->image == nullptr) continue;  // added at the end of its file
    try {
      Repair repair{page->file, page->Block(),
                    std::vector<uint8_t>(page->image, page->image + page->buffer_size)};
      repairs_.insert_or_assign(page->IndexKey(), std::move(repair));
    } catch (const std::bad_alloc&) {
      // Nothing to take back with: the page stays as written.
    }
  }
  try {
    WriteRepairs(nullptr);
  } catch (...) {
    // The disk refuses still: the repairs wait for the next write.
  }
}

void TqbBufferManager::WriteRepairs(const TqbFileInfo* file) {
  for (auto it = repairs_.begin(); it != repairs_.end();) {
    Repair& repair = it->second;
    if (file != nullptr && repair.file != file) {
      ++it;
      continue;
    }
    qbFileWriteAt(repair.file, static_cast<int64_t>(repair.block) * repair.bytes.size(),
                  static_cast<int32_t>(repair.bytes.size()), repair.bytes.data());
    it = repairs_.erase(it);
  }
}

const std::vector<uint8_t>* TqbBufferManager::FindRepair(const TqbFileInfo* file,
                                                         uint32_t block) const {
  if (repairs_.empty()) return nullptr;
  const auto it = repairs_.find(qbbmPageKey(file->serial, block));
  return it == repairs_.end() ? nullptr : &it->second.bytes;
}

void TqbBufferManager::WriteJournalPages(TqbTransactionItem* item) {
  const uint32_t key = item->TransactionKey();
  if (!item->journal_complete) {
    // Pages whose bytes are those on disk are clean as they stand: neither
    // journalled nor written. With none left, the commit is done.
    std::vector<TqbbmRAMPage*> unchanged;
    bool changed = false;
    for (TqbbmRAMPage* page : DirtyPagesOf(key, item)) {
      if (ChangedSpan(page).end == 0) {
        unchanged.push_back(page);
      } else {
        changed = true;
      }
    }
    for (TqbbmRAMPage* page : unchanged) {
      page->dirty = false;
      page->owner = 0;
      page->DropImage();
    }
    unchanged.erase(std::remove_if(unchanged.begin(), unchanged.end(),
                                   [](const TqbbmRAMPage* page) { return page->Block() == 0; }),
                    unchanged.end());
    cache_.LinkCleaned(unchanged);
    if (!changed) {
      DeleteJournal(item->journal);  // nothing of this transaction waits on it
      return;
    }
    // Every after-image goes to the journal, and the journal is marked
    // complete and on the device, before any table file is touched.
    item->commit_files.clear();
    auto journal_image = [&](TqbbmRAMPage* page) {
      AddDistinct(item->commit_files, page->file);
      AppendJournalImage(item->journal, page, kqbJournalImageAfter);
    };
    for (int32_t i = 0, n = cache_.HeaderPageCount(); i < n; ++i) {
      auto* page = cache_.HeaderPageAt(i);
      if (page->IsDirtyFor(key)) journal_image(page);
    }
    for (TqbbmRAMPage* page :
         cache_.BlockPagesByKey([key](const TqbbmRAMPage* p) { return p->IsDirtyFor(key); })) {
      journal_image(page);
    }
    // The images are on the device before the flag that makes them count:
    // a device may reorder the writes of one sync.
    qbFileFlush(item->journal);
    uint8_t head[kqbJournalHeadSize];
    StoreTag(head, "JQBH");
    platform::StoreU32LE(head + 4, 1);
    qbFileWriteAt(item->journal, 0, kqbJournalHeadSize, head);
    qbFileFlush(item->journal);
    item->journal_complete = true;
  }
  std::vector<TqbFileInfo*>& files = item->commit_files;
  std::vector<TqbbmRAMPage*> cleaned;
  try {
    const auto write = [&](TqbbmRAMPage* page) {
      WritePage(page, files, cleaned, ChangedSpan(page));
      page->DropImage();
    };
    for (int32_t i = 0, n = cache_.HeaderPageCount(); i < n; ++i) {
      auto* page = cache_.HeaderPageAt(i);
      if (page->IsDirtyFor(key)) write(page);
    }
    const std::vector<TqbbmRAMPage*> blocks =
        cache_.BlockPagesByKey([key](const TqbbmRAMPage* p) { return p->IsDirtyFor(key); });
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      if ((*it)->IsDirtyFor(key)) write(*it);
    }
  } catch (...) {
    cache_.LinkCleaned(cleaned);
    throw;
  }
  cache_.LinkCleaned(cleaned);
  // The table files reach the device before the journal that could redo them
  // goes. Until then the journal stays open (and locked), so that no
  // recovery of another engine takes it for a crash's.
  for (TqbFileInfo* file : files) {
    qbFileFlush(file);
    qbFileReopen(file);
  }
  DeleteJournal(item->journal);
}

void TqbBufferManager::Commit(uint32_t key) {
  TqbLockGuard guard(padlock_);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr) return;
  if (!repairs_.empty()) WriteRepairs(nullptr);
  EndSavepoint(item);
  if (item->mode == kqbbmModeFailSafe) {
    WriteJournalPages(item);
  } else {
    WritePages(key);
  }
  transactions_.Remove(key);
}

void TqbBufferManager::CommitPartial(uint32_t key) {
  TqbLockGuard guard(padlock_);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr) return;
  EndSavepoint(item);
  WritePages(key);
}

void TqbBufferManager::DropPagesOf(uint32_t key) {
  const std::vector<TqbbmRAMPage*> blocks =
      cache_.BlockPagesByKey([key](const TqbbmRAMPage* page) { return page->IsDirtyFor(key); });
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) cache_.DropPage(*it);
  for (int32_t i = cache_.HeaderPageCount() - 1; i >= 0; --i) {
    auto* page = cache_.HeaderPageAt(i);
    if (page->IsDirtyFor(key)) cache_.DropPage(page);
  }
}

void TqbBufferManager::Rollback(uint32_t key) {
  TqbLockGuard guard(padlock_);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr) return;
  EndSavepoint(item);
  if (item->mode == kqbbmModeFailSafe && item->journal_complete) {
    // Past its commit point (the journal complete on the device) the
    // transaction can only be finished: the next open of the folder would
    // roll the journal forward anyway. What the failed commit left is
    // written now; when that fails again, the pages go, the journal stays for
    // that open and the failure passes on.
    try {
      WriteJournalPages(item);
    } catch (...) {
      DropPagesOf(key);
      transactions_.Remove(key);
      throw;
    }
    transactions_.Remove(key);
    return;
  }
  if (item->mode == kqbbmModeFailSafe) DeleteJournal(item->journal);
  DropPagesOf(key);
  transactions_.Remove(key);
}

void TqbBufferManager::RollbackPartial(uint32_t key) {
  TqbLockGuard guard(padlock_);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr) return;
  EndSavepoint(item);
  DropPagesOf(key);
  item->dirty_pages.clear();
}

// ---- Savepoints ----------------------------------------------------------------------

void TqbBufferManager::SetSavepoint(uint32_t key) {
  TqbLockGuard guard(padlock_);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr) return;
  if (item->savepoint) qbbmRaiseInvalidRecord();
  item->savepoint = true;
  ++savepoints_;
}

void TqbBufferManager::KeepForSavepoint(const TqbbmRAMPage* page, uint32_t key) {
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr || !item->savepoint) return;
  const auto [image, added] = item->savepoint_images.try_emplace(page->IndexKey());
  if (!added) return;
  try {
    image->second.assign(page->buffer, page->buffer + page->buffer_size);
  } catch (...) {
    item->savepoint_images.erase(image);
    throw;  // before the change: nothing is lost
  }
}

void TqbBufferManager::RollbackToSavepoint(uint32_t key) noexcept {
  TqbLockGuard guard(padlock_);
  TqbTransactionItem* item = transactions_.Find(key);
  if (item == nullptr || !item->savepoint) return;
  for (const auto& [page_key, bytes] : item->savepoint_images) {
    TqbbmRAMPage* page = cache_.Find(page_key);
    if (page == nullptr || page->buffer_size != static_cast<int32_t>(bytes.size())) continue;
    std::memcpy(page->buffer, bytes.data(), bytes.size());
  }
  // Pages added since the savepoint lie beyond the restored headers' block
  // counts: nothing refers to them.
  for (const uint64_t page_key : item->savepoint_added) {
    TqbbmRAMPage* page = cache_.Find(page_key);
    if (page != nullptr && page->IsDirtyFor(key) &&
        item->savepoint_images.find(page_key) == item->savepoint_images.end()) {
      cache_.DropPage(page);
    }
  }
  EndSavepoint(item);
}

void TqbBufferManager::ReleaseSavepoint(uint32_t key) noexcept {
  TqbLockGuard guard(padlock_);
  if (TqbTransactionItem* item = transactions_.Find(key)) EndSavepoint(item);
}

void TqbBufferManager::EndSavepoint(TqbTransactionItem* item) noexcept {
  if (!item->savepoint) return;
  item->savepoint = false;
  item->savepoint_images.clear();
  item->savepoint_added.clear();
  --savepoints_;
}

TqbSavepointGuard::TqbSavepointGuard(TqbBufferManager* manager, uint32_t key)
    : manager_(manager), key_(key) {
  if (manager_ != nullptr) manager_->SetSavepoint(key_);
}

TqbSavepointGuard::~TqbSavepointGuard() {
  if (manager_ != nullptr) manager_->RollbackToSavepoint(key_);
}

void TqbSavepointGuard::Keep() noexcept {
  if (manager_ != nullptr) manager_->ReleaseSavepoint(key_);
  manager_ = nullptr;
}
