// Writable shared mappings of files: how the file layer writes whole pages
// of a file without a system call per write.
//
// A FileMapping maps an open file (MAP_SHARED): a copy into it lands in the
// file's page cache exactly as a pwrite of the same bytes would, visible at
// once to every read of the file, safe against a crash of the program, and
// forced to the device by the file's fdatasync (on Linux the page cache is
// one: pages changed through a mapping are written back and synchronised
// with the descriptor's). A copy costs no system call once its pages are
// mapped; the first copy into a page faults it in. The mapping may reach
// beyond the file's end (so that it need not follow every growth of the
// file); the caller copies only within the end, into blocks the file has.
//
// Memory: the first copy into a page faults in the page-cache folio that
// holds it, and the whole folio (4 KB up to one page table's reach, 2 MB on
// x86-64, as the page cache happens to hold the file) stays mapped, counted
// in the process's resident size, until it is given back. Copy bounds that
// with the real measure: after a copy into a page not copied into since the
// last give-back, it reads the process's resident pages of files and shared
// memory (/proc/self/statm), and once they exceed what they were after the
// last give-back by kResidentBudget, it gives back every page copied into
// since then (madvise MADV_DONTNEED over their range: the process's mapping
// of them goes; their data stays in the page cache, marked dirty as the
// mapping goes, and reaches the file as a pwrite's would). A mapping thus
// keeps at most kResidentBudget and the folios of one copy resident,
// whatever the size of the file and of its folios; a page copied into again
// after a give-back is faulted in again. Where the measure cannot be read
// (no /proc), no mapping is made: Reserve fails. A file that the page cache
// holds in large folios (made by another reader or writer of the file)
// would have each give-back fault them in again whole, and copies spread
// over more pages than a budget holds fault each page in again and again:
// either costs more than the pwrite calls the copies save. So once the
// copies between two give-backs have brought in more than kLargeFault per
// page newly copied into, or were fewer than kLeastCopiesPerPage per such
// page, Wasteful() says so, and the caller writes by pwrite. (Over a whole
// budget, what else of the process comes in meanwhile, such as its code
// run for the first time, weighs nothing beside folios of one page.)
//
// The risks of a writable mapping, and what guards against each:
//  - A stray write (a wild pointer anywhere in the process) reaching the
//    file. The mapping carries a memory protection key that denies every
//    thread every access to it; only Copy lifts the key, for the calling
//    thread and only while it copies. A stray write faults (SIGSEGV) instead
//    of changing the file. Where protection keys do not work (processor or
//    kernel) no guarded mapping is made: Supported() is false, Reserve
//    fails, and the caller writes with pwrite. A mapping set to
//    Guard::kNoneForTesting carries no key and is made on any machine: for
//    tests and benchmarks of the mapped writes where keys are missing, never
//    for the program.
//  - SIGBUS: a mapped page that cannot be had (the file shortened behind the
//    engine's back, no space for a page of a sparse file, an I/O error)
//    faults in the copy. A handler installed with the first mapping turns a
//    fault inside a Copy into Copy's false (the caller then unmaps and writes
//    with pwrite, which reports the real error); any other SIGBUS goes to the
//    handler that was there before, or to the default action.
//  - A full disk: the caller copies only into blocks the file has already
//    (files.cpp), which need no room; where a file system needs new blocks
//    even to overwrite (copy on write), the SIGBUS guard catches the fault.
//  - Children: the mapping is not inherited by a forked process, and one
//    made before a fork is not used after it in the child.
// The caller drops the mapping (Unmap, or the destructor) before it closes
// the file.
//
// Not thread-safe: one mapping is used by one thread at a time (the file
// layer's callers hold their locks); Copy may run on any thread.
#ifndef QB_PLATFORM_FILE_MAPPING_H_
#define QB_PLATFORM_FILE_MAPPING_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

class FileMapping {
 public:
  // What keeps a stray write of the process out of the mapping.
  enum class Guard {
    kProtectionKey,   // a protection key (where the machine has them)
    kNoneForTesting,  // nothing: tests and benchmarks only
  };
  // Growth of the process's resident file pages after which the pages
  // copied into are given back (see above).
  static constexpr size_t kResidentBudget = size_t{8} << 20;
  // Growth of the process's resident file pages per page newly copied into
  // above which the mapping is wasteful (see above).
  static constexpr size_t kLargeFault = size_t{256} << 10;
  // Copies per page newly copied into below which the mapping is wasteful:
  // a fault costs several pwrite calls (see above).
  static constexpr size_t kLeastCopiesPerPage = 4;

  FileMapping() = default;
  ~FileMapping() { Unmap(); }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // True when mappings guarded by a protection key can be made in this
  // process (memory protection keys work).
  static bool Supported();
  // The system's page size.
  static size_t PageSize();

  // Drops the mapping; the next Reserve maps with |guard| (made with
  // kProtectionKey).
  void SetGuard(Guard guard);
  Guard guard() const { return guard_; }

  // Makes the mapping of the open file |fd| reach at least |length| bytes
  // from the file's start (growing it to twice that, so that a growing file
  // is followed in few steps). False, with nothing mapped, when that cannot
  // be done (or the guard or the measure of memory cannot be had).
  bool Reserve(int fd, size_t length);
  // Copies |count| bytes of |data| to offset |offset| of the file, which
  // must lie within the mapping and the file; gives back the pages copied
  // into when the budget is reached. False when the copy faulted (SIGBUS):
  // some of the bytes may have reached the file.
  bool Copy(size_t offset, const void* data, size_t count);
  // True once the copies between two give-backs brought in more than
  // kLargeFault, or were fewer than kLeastCopiesPerPage, per page newly
  // copied into (see above).
  bool Wasteful() const { return wasteful_; }
  // Drops the mapping (the file keeps what was copied).
  void Unmap();
  // Bytes mapped (0: none).
  size_t length() const;
  // Where the mapping lies (null: none). Every access through it but Copy's
  // faults.
  const uint8_t* Address() const { return length() == 0 ? nullptr : base_; }

 private:
  // Marks the pages of [offset, offset + count) copied into; the number of
  // them that were not marked yet.
  size_t MarkCopied(size_t offset, size_t count);
  // Gives back the pages copied into since the last give-back, and notes
  // the resident size that the next give-back is measured from.
  void GiveBack();
  // Counts no page as copied into.
  void ForgetCopied();

  uint8_t* base_ = nullptr;
  size_t length_ = 0;
  uint64_t generation_ = 0;  // the fork generation it was made in
  Guard guard_ = Guard::kProtectionKey;
  // The pages copied into since the last give-back: a bit per page of the
  // mapping, their number, the range of page numbers they lie in (low >=
  // high: none), and the copies made into them.
  std::vector<uint64_t> copied_;
  size_t copied_count_ = 0;
  size_t copies_ = 0;
  size_t copied_low_ = SIZE_MAX;
  size_t copied_high_ = 0;
  // The process's resident bytes of files and shared memory after the last
  // give-back (or when the mapping was made).
  size_t resident_base_ = 0;
  bool wasteful_ = false;
};

}  // namespace platform

#endif  // QB_PLATFORM_FILE_MAPPING_H_
