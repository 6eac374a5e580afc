// The safety copy of a table during a run.
#include "utility/safety_copy.h"

#include <algorithm>
#include <utility>

#include "foundation/exceptions.h"
#include "foundation/format.h"
#include "foundation/low_level.h"
#include "platform/file_names.h"
#include "platform/file_search.h"
#include "server/storage/table_file.h"

namespace {

constexpr std::string_view kCopySuffix = ".prep";
constexpr std::string_view kTemporarySuffix = ".prep.tmp";

// A handle opened through the seam (kInvalidFileHandle: none), closed when
// it goes.
class Held {
 public:
  explicit Held(TqbSafetyCopyFiles& files) : files_(&files) {}
  Held(Held&& other) noexcept : handle(other.handle), files_(other.files_) {
    other.handle = platform::kInvalidFileHandle;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held& operator=(Held&&) = delete;
  ~Held() { Close(); }

  // Closes the handle (once); the close's error.
  int Close() {
    if (handle == platform::kInvalidFileHandle) return platform::kErrorSuccess;
    const int err = files_->CloseFile(handle);
    handle = platform::kInvalidFileHandle;
    return err;
  }

  platform::FileHandle handle = platform::kInvalidFileHandle;

 private:
  TqbSafetyCopyFiles* files_;
};

// The data file's name for the user's |file|: as given when it has the data
// file's extension (in any case), else the table's name with it.
std::string DataFileName(std::string_view file) {
  const std::string table = qbTableNameOf(file);
  return table.size() < file.size() ? std::string(file) : table + "." + kqbDataFileExt;
}

// The text that says a failure for want of disk space, by the text that
// says it with the error's number.
struct NoSpaceText {
  const char* with_number;
  const char* no_space;
};
constexpr NoSpaceText kNoSpaceTexts[] = {
    {kqbSafetyCopyMakeError, kqbSafetyCopyMakeNoSpace},
    {kqbSafetyCopyDeleteError, kqbSafetyCopyDeleteNoSpace},
    {kqbSafetyCopyPutBackError, kqbSafetyCopyPutBackNoSpace},
};

const char* NoSpaceTextOf(const char* text) {
  for (const NoSpaceText& entry : kNoSpaceTexts) {
    if (entry.with_number == text) return entry.no_space;
  }
  return nullptr;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

// ---- The seam -------------------------------------------------------------------

int TqbSafetyCopyFiles::OpenFile(std::string_view folder, std::string_view name,
                                 platform::FileHandle& handle) {
  return platform::OpenFileInside(folder, name, handle, true);
}
int TqbSafetyCopyFiles::OpenHeldFile(std::string_view folder, std::string_view name,
                                     platform::FileHandle& handle) {
  return platform::OpenHeldFile(folder, name, handle);
}
int TqbSafetyCopyFiles::CreateFile(std::string_view folder, std::string_view name,
                                   platform::FileHandle& handle) {
  platform::FileOpenMode mode;
  mode.read_write = true;
  mode.create = true;
  mode.create_new = true;
  return platform::OpenFile(qbJoinPath(folder, name), mode, handle);
}
int TqbSafetyCopyFiles::FileSize(platform::FileHandle handle, int64_t& size) {
  return platform::SeekFile(handle, 0, platform::SeekOrigin::kEnd, size);
}
int TqbSafetyCopyFiles::CopyFilePermissions(platform::FileHandle source,
                                            platform::FileHandle target) {
  return platform::CopyFilePermissions(source, target);
}
int TqbSafetyCopyFiles::CopyFileBytes(platform::FileHandle source, platform::FileHandle target,
                                      const platform::PieceDone& between) {
  return platform::CopyFileBytes(source, target, between);
}
int TqbSafetyCopyFiles::FlushFile(platform::FileHandle handle,
                                  const platform::PieceDone& between) {
  return platform::FlushFileInPieces(handle, between);
}
int TqbSafetyCopyFiles::FreeDeletedFile(platform::FileHandle handle,
                                        const platform::PieceDone& between) {
  return platform::FreeDeletedFile(handle, between);
}
int TqbSafetyCopyFiles::CloseFile(platform::FileHandle handle) {
  return platform::CloseFile(handle);
}
int TqbSafetyCopyFiles::MoveFile(std::string_view folder, std::string_view from,
                                 std::string_view to, platform::FileHandle held) {
  return platform::MoveFileInside(folder, from, to, held);
}
int TqbSafetyCopyFiles::DeleteFile(std::string_view folder, std::string_view name,
                                   platform::FileHandle held) {
  return platform::DeleteFileInside(folder, name, held);
}
int TqbSafetyCopyFiles::SyncFolder(std::string_view folder) {
  return platform::SyncFolder(folder);
}

TqbSafetyCopyFiles& qbPlatformSafetyCopyFiles() {
  static TqbSafetyCopyFiles files;
  return files;
}

std::string qbSafetyCopyName(std::string_view file) {
  return "." + std::string(file) + std::string(kCopySuffix);
}

// ---- The copy -------------------------------------------------------------------

// What stands beside the table: the data file's copy (the set's mark), the
// other copies with the files they belong to, and temporary files.
struct TqbSafetyCopy::Leftovers {
  std::string mark;
  std::vector<std::string> copies;
  std::vector<std::string> files;
  std::vector<std::string> temporaries;
  bool Empty() const { return mark.empty() && copies.empty() && temporaries.empty(); }
};

// A file of the folder by its name, held open.
struct TqbSafetyCopy::NamedHeld {
  explicit NamedHeld(TqbSafetyCopyFiles& files) : held(files) {}
  std::string name;
  Held held;
};

TqbSafetyCopy::TqbSafetyCopy(std::string folder, std::string_view file, TqbSafetyCopyFiles& files)
    : folder_(std::move(folder)),
      table_(qbTableNameOf(file)),
      data_file_(DataFileName(file)),
      files_(files) {}

TqbSafetyCopy::~TqbSafetyCopy() {
  LetGoOfMark();
}

std::string TqbSafetyCopy::PathOf(std::string_view name) const {
  return qbJoinPath(folder_, name);
}

void TqbSafetyCopy::Raise(const char* text, int error, std::string_view name) const {
  if (error == platform::kErrorDiskFull) {
    if (const char* no_space = NoSpaceTextOf(text)) Raise(no_space, name);
  }
  throw EqbSafetyCopyError(Format(text, {error, PathOf(name)}));
}

void TqbSafetyCopy::Raise(const char* text, std::string_view name) const {
  throw EqbSafetyCopyError(Format(text, {PathOf(name)}));
}

void TqbSafetyCopy::RaiseNotAFile(const char* text, std::string_view name) const {
  throw EqbSafetyCopyError(Format(text, {PathOf(data_file_), PathOf(name)}));
}

void TqbSafetyCopy::LetGoOfMark() {
  if (mark_ == platform::kInvalidFileHandle) return;
  files_.CloseFile(mark_);
  mark_ = platform::kInvalidFileHandle;
  mark_name_.clear();
}

TqbSafetyCopy::Leftovers TqbSafetyCopy::Scan() const {
  Leftovers left;
  // A name that no table can have has no copy (and must not be searched as
  // a pattern).
  if (!qbValidTableName(table_) || platform::HasWildcard(table_)) return left;
  const std::string head = "." + table_ + ".";
  platform::DirectorySearch search;
  platform::FindData entry;
  for (int status = search.First(PathOf(head + "*"), entry); status == platform::kErrorSuccess;
       status = search.Next(entry)) {
    const std::string& name = entry.name;
    if ((entry.attributes & platform::kAttrDirectory) != 0 || name.size() <= head.size() ||
        !platform::EqualsNoCase(std::string_view(name).substr(0, head.size()), head)) {
      continue;
    }
    std::string_view extension = std::string_view(name).substr(head.size());
    const bool temporary = EndsWith(extension, kTemporarySuffix);
    if (!temporary && !EndsWith(extension, kCopySuffix)) continue;
    extension.remove_suffix(temporary ? kTemporarySuffix.size() : kCopySuffix.size());
    if (!qbValidExtension(extension)) continue;
    if (temporary) {
      left.temporaries.push_back(name);
    } else if (left.mark.empty() && platform::EqualsNoCase(extension, kqbDataFileExt)) {
      left.mark = name;
    } else {
      left.copies.push_back(name);
      left.files.push_back(name.substr(1, name.size() - 1 - kCopySuffix.size()));
    }
  }
  return left;
}

namespace {

// A platform callback that runs |between|.
platform::PieceDone Pieces(const TqbBetweenPieces& between) {
  if (!between) return {};
  return [&between](int64_t) { between(); };
}

}  // namespace

void TqbSafetyCopy::DeleteQuietly(std::vector<NamedHeld>& held, const TqbBetweenPieces& between) {
  bool any = false;
  for (auto file = held.rbegin(); file != held.rend(); ++file) {
    if (file->held.handle == platform::kInvalidFileHandle) continue;
    if (files_.DeleteFile(folder_, file->name, file->held.handle) == platform::kErrorSuccess) {
      files_.FreeDeletedFile(file->held.handle, Pieces(between));
    }
    file->held.Close();
    any = true;
  }
  if (any) files_.SyncFolder(folder_);
}

int TqbSafetyCopy::DeleteMark(const std::string& name, platform::FileHandle handle,
                              const TqbBetweenPieces& between) {
  if (int err = files_.DeleteFile(folder_, name, handle)) return err;
  made_ = false;
  // The mark's deletion reaches the device before any other copy goes (and
  // before its blocks are freed, and the run says "complete").
  files_.SyncFolder(folder_);
  files_.FreeDeletedFile(handle, Pieces(between));
  return platform::kErrorSuccess;
}

bool TqbSafetyCopy::HoldForPutBack(const std::string& name, bool needed, std::string_view owner,
                                   NamedHeld& held) {
  held.name = name;
  const int err = files_.OpenFile(folder_, name, held.held.handle);
  if (err == platform::kErrorSuccess) return true;
  if (err == platform::kErrorAccessDenied) RaiseNotAFile(kqbSafetyCopyPutBackNotAFile, name);
  if (err == platform::kErrorFileNotFound && !needed) return false;
  if (needed) Raise(kqbSafetyCopyPutBackError, err, owner);
  return false;
}

void TqbSafetyCopy::PutBack(const TqbBetweenPieces& between) {
  // Whatever happens, the copy is no run's once the put-back ends.
  struct LetGo {
    TqbSafetyCopy* copy;
    ~LetGo() { copy->LetGoOfMark(); }
  } let_go{this};
  Leftovers left = Scan();
  if (left.Empty()) {
    made_ = false;
    return;
  }
  // The mark: this object's own, or held here, before anything else, so
  // that a run that holds it is never disturbed.
  NamedHeld mark(files_);
  platform::FileHandle mark_handle = mark_;
  if (!left.mark.empty() && mark_handle == platform::kInvalidFileHandle) {
    mark.name = left.mark;
    const int err = files_.OpenFile(folder_, left.mark, mark.held.handle);
    if (err == platform::kErrorSharingViolation) Raise(kqbSafetyCopyConverting, data_file_);
    if (err == platform::kErrorAccessDenied) {
      RaiseNotAFile(kqbSafetyCopyPutBackNotAFile, left.mark);
    }
    if (err == platform::kErrorFileNotFound) {
      // Deleted since the scan by the run that held it: what is left are
      // copies without their mark.
      left.mark.clear();
    } else if (err != platform::kErrorSuccess) {
      Raise(kqbSafetyCopyPutBackError, err, data_file_);
    }
    mark_handle = mark.held.handle;
  }
  Held data(files_);
  if (int err = files_.OpenFile(folder_, data_file_, data.handle); err != 0) {
    // A partial copy without its mark belongs to whoever holds the table.
    if (left.mark.empty()) return;
    if (err == platform::kErrorSharingViolation) Raise(kqbSafetyCopyTableInUse, data_file_);
    if (err == platform::kErrorAccessDenied)
      RaiseNotAFile(kqbSafetyCopyPutBackNotAFile, data_file_);
    Raise(kqbSafetyCopyPutBackError, err, data_file_);
  }

  // Every file of the set is held before any is written or deleted.
  std::vector<NamedHeld> targets;
  std::vector<NamedHeld> sources;
  std::vector<NamedHeld> clear;
  if (left.mark.empty()) {
    // What an interrupted copy left.
    left.temporaries.insert(left.temporaries.end(), left.copies.begin(), left.copies.end());
  } else {
    for (size_t i = 0; i < left.copies.size(); ++i) {
      targets.emplace_back(files_);
      HoldForPutBack(left.files[i], true, left.files[i], targets.back());
      sources.emplace_back(files_);
      HoldForPutBack(left.copies[i], true, left.files[i], sources.back());
    }
  }
  for (const std::string& name : left.temporaries) {
    clear.emplace_back(files_);
    if (!HoldForPutBack(name, false, name, clear.back())) clear.pop_back();
  }

  if (!left.mark.empty()) {
    for (size_t i = 0; i <= sources.size(); ++i) {
      const bool last = i == sources.size();
      const platform::FileHandle from = last ? mark_handle : sources[i].held.handle;
      const platform::FileHandle into = last ? data.handle : targets[i].held.handle;
      if (int err = files_.CopyFileBytes(from, into, Pieces(between))) {
        Raise(kqbSafetyCopyPutBackError, err, last ? data_file_ : left.files[i]);
      }
    }
    if (int err = DeleteMark(left.mark, mark_handle, between)) {
      Raise(kqbSafetyCopyPutBackError, err, data_file_);
    }
    for (NamedHeld& source : sources) clear.push_back(std::move(source));
  }
  made_ = false;
  DeleteQuietly(clear, between);
}

void TqbSafetyCopy::ListFiles() {
  listed_.clear();
  try {
    listed_ = qbListTableFiles(folder_, table_);
  } catch (const EqbException&) {
    listed_.clear();
  }
}

void TqbSafetyCopy::Make(const TqbCopyProgress& progress) {
  LetGoOfMark();
  made_ = false;
  std::vector<std::string> order;
  std::string data;
  for (const std::string& file : listed_) {
    if (data.empty() && platform::EqualsNoCase(file, data_file_)) {
      data = file;
    } else {
      order.push_back(file);
    }
  }
  if (data.empty()) Raise(kqbSafetyCopyNotListed, data_file_);
  order.push_back(data);

  // Every file is opened (the engine holds it: no lock is taken) and
  // measured before the first copy.
  std::vector<Held> sources;
  std::vector<int64_t> sizes;
  uint64_t total = 0;
  for (const std::string& file : order) {
    sources.emplace_back(files_);
    int err = files_.OpenHeldFile(folder_, file, sources.back().handle);
    if (err == platform::kErrorAccessDenied) RaiseNotAFile(kqbSafetyCopyMakeNotAFile, file);
    int64_t size = 0;
    if (err == 0) err = files_.FileSize(sources.back().handle, size);
    if (err != 0) Raise(kqbSafetyCopyMakeError, err, file);
    sizes.push_back(size);
    total += static_cast<uint64_t>(size);
  }

  // The copies made so far, and the one in the making under its temporary
  // name: each held until the copy is whole, so that a failure deletes
  // exactly them (the latest first).
  std::vector<NamedHeld> made;
  try {
    uint64_t before = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      const std::string& file = order[i];
      // The other copies reach the device before the mark is renamed.
      if (file == data && i > 0) {
        if (int err = files_.SyncFolder(folder_)) Raise(kqbSafetyCopyMakeError, err, file);
      }
      made.emplace_back(files_);
      NamedHeld& copy = made.back();
      const std::string temporary = "." + file + std::string(kTemporarySuffix);
      if (int err = files_.CreateFile(folder_, temporary, copy.held.handle)) {
        Raise(kqbSafetyCopyMakeError, err, file);
      }
      copy.name = temporary;
      const platform::FileHandle source = sources[i].handle;
      const platform::FileHandle target = copy.held.handle;
      // The copy is no more readable than the file it copies, before it holds
      // a byte.
      int err = files_.CopyFilePermissions(source, target);
      if (err == 0) {
        err = files_.CopyFileBytes(source, target, [&](int64_t copied) {
          if (progress) progress(std::min(before + static_cast<uint64_t>(copied), total), total);
        });
      }
      if (err == 0) err = files_.MoveFile(folder_, temporary, qbSafetyCopyName(file), target);
      if (err != 0) Raise(kqbSafetyCopyMakeError, err, file);
      copy.name = qbSafetyCopyName(file);
      sources[i].Close();
      before += static_cast<uint64_t>(sizes[i]);
    }
    if (int err = files_.SyncFolder(folder_)) Raise(kqbSafetyCopyMakeError, err, data);
  } catch (...) {
    DeleteQuietly(made);
    throw;
  }
  // The mark stays held; the others' bytes were synced by their copy.
  mark_ = made.back().held.handle;
  made.back().held.handle = platform::kInvalidFileHandle;
  mark_name_ = made.back().name;
  made_ = true;
}

void TqbSafetyCopy::Discard(const TqbBetweenPieces& between) {
  Held data(files_);
  if (int err = files_.OpenFile(folder_, data_file_, data.handle)) {
    Raise(kqbSafetyCopyDeleteError, err, data_file_);
  }
  // The run's changes reach the device before the copy that could undo them
  // goes.
  std::vector<std::string> others;
  std::string mark;
  for (const std::string& file : listed_) {
    if (mark.empty() && platform::EqualsNoCase(file, data_file_)) {
      mark = qbSafetyCopyName(file);
      continue;
    }
    others.push_back(qbSafetyCopyName(file));
    Held other(files_);
    int err = files_.OpenFile(folder_, file, other.handle);
    if (err == 0) err = files_.FlushFile(other.handle, Pieces(between));
    if (err != 0) Raise(kqbSafetyCopyDeleteError, err, file);
  }
  if (int err = files_.FlushFile(data.handle, Pieces(between))) {
    Raise(kqbSafetyCopyDeleteError, err, data_file_);
  }
  if (mark_ == platform::kInvalidFileHandle) {
    mark_name_ = mark.empty() ? qbSafetyCopyName(data_file_) : mark;
    if (int err = files_.OpenFile(folder_, mark_name_, mark_)) {
      mark_ = platform::kInvalidFileHandle;
      Raise(kqbSafetyCopyDeleteError, err, data_file_);
    }
  }
  if (int err = DeleteMark(mark_name_, mark_, between)) {
    Raise(kqbSafetyCopyDeleteError, err, data_file_);
  }
  LetGoOfMark();
  std::vector<NamedHeld> clear;
  for (const std::string& name : others) {
    clear.emplace_back(files_);
    clear.back().name = name;
    if (files_.OpenFile(folder_, name, clear.back().held.handle) != 0) clear.pop_back();
  }
  DeleteQuietly(clear, between);
}
