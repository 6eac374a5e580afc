// The safety copy of a table during a run.
#include "utility/safety_copy.h"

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

platform::FileOpenMode Exclusive(bool read_write) {
  platform::FileOpenMode mode;
  mode.read_write = read_write;
  return mode;
}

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

int TqbSafetyCopyFiles::OpenFile(std::string_view name, const platform::FileOpenMode& mode,
                                 platform::FileHandle& handle) {
  return platform::OpenFile(name, mode, handle);
}
int TqbSafetyCopyFiles::OpenHeldFile(std::string_view name, platform::FileHandle& handle) {
  return platform::OpenHeldFile(name, handle);
}
int TqbSafetyCopyFiles::CopyFilePermissions(platform::FileHandle source,
                                            platform::FileHandle target) {
  return platform::CopyFilePermissions(source, target);
}
int TqbSafetyCopyFiles::CopyFileBytes(platform::FileHandle source, platform::FileHandle target) {
  return platform::CopyFileBytes(source, target);
}
int TqbSafetyCopyFiles::FlushFile(platform::FileHandle handle) {
  return platform::FlushFile(handle);
}
int TqbSafetyCopyFiles::CloseFile(platform::FileHandle handle) {
  return platform::CloseFile(handle);
}
int TqbSafetyCopyFiles::MoveFile(std::string_view from, std::string_view to) {
  return platform::MoveFile(from, to);
}
int TqbSafetyCopyFiles::DeleteFile(std::string_view name) {
  return platform::DeleteFile(name);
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

TqbSafetyCopy::TqbSafetyCopy(std::string folder, std::string_view file, TqbSafetyCopyFiles& files)
    : folder_(std::move(folder)),
      table_(qbTableNameOf(file)),
      data_file_(DataFileName(file)),
      files_(files) {}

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

void TqbSafetyCopy::DeleteQuietly(const std::vector<std::string>& names) {
  if (names.empty()) return;
  for (const std::string& name : names) files_.DeleteFile(PathOf(name));
  files_.SyncFolder(folder_);
}

void TqbSafetyCopy::PutBack() {
  const Leftovers left = Scan();
  if (left.Empty()) {
    made_ = false;
    return;
  }
  Held data(files_);
  if (int err = files_.OpenFile(PathOf(data_file_), Exclusive(true), data.handle); err != 0) {
    // A partial copy without its mark belongs to whoever holds the table.
    if (left.mark.empty()) return;
    if (err == platform::kErrorSharingViolation) Raise(kqbSafetyCopyTableInUse, data_file_);
    Raise(kqbSafetyCopyPutBackError, err, data_file_);
  }
  std::vector<std::string> clear = left.temporaries;
  if (left.mark.empty()) {
    // What an interrupted copy left.
    clear.insert(clear.end(), left.copies.begin(), left.copies.end());
  } else {
    // Every copy and every file it belongs to is opened before anything is
    // written.
    std::vector<Held> sources;
    std::vector<Held> targets;
    for (size_t i = 0; i <= left.copies.size(); ++i) {
      const bool mark = i == left.copies.size();
      const std::string& file = mark ? data_file_ : left.files[i];
      targets.emplace_back(files_);
      if (!mark) {
        if (int err = files_.OpenFile(PathOf(file), Exclusive(true), targets.back().handle)) {
          Raise(kqbSafetyCopyPutBackError, err, file);
        }
      }
      sources.emplace_back(files_);
      const std::string& copy = mark ? left.mark : left.copies[i];
      if (int err = files_.OpenFile(PathOf(copy), Exclusive(false), sources.back().handle)) {
        Raise(kqbSafetyCopyPutBackError, err, file);
      }
    }
    for (size_t i = 0; i < sources.size(); ++i) {
      const bool mark = i == left.copies.size();
      const platform::FileHandle target = mark ? data.handle : targets[i].handle;
      if (int err = files_.CopyFileBytes(sources[i].handle, target)) {
        Raise(kqbSafetyCopyPutBackError, err, mark ? data_file_ : left.files[i]);
      }
    }
    for (Held& source : sources) source.Close();
    if (int err = files_.DeleteFile(PathOf(left.mark))) {
      Raise(kqbSafetyCopyPutBackError, err, data_file_);
    }
    // The mark's deletion reaches the device before any other copy goes.
    files_.SyncFolder(folder_);
    clear.insert(clear.end(), left.copies.begin(), left.copies.end());
  }
  made_ = false;
  DeleteQuietly(clear);
}

void TqbSafetyCopy::ListFiles() {
  listed_.clear();
  try {
    listed_ = qbListTableFiles(folder_, table_);
  } catch (const EqbException&) {
    listed_.clear();
  }
}

int TqbSafetyCopy::CopyOne(const std::string& file, bool& temporary) {
  const std::string temporary_name = "." + file + std::string(kTemporarySuffix);
  Held source(files_);
  if (int err = files_.OpenHeldFile(PathOf(file), source.handle)) return err;
  platform::FileOpenMode create = Exclusive(true);
  create.create = true;
  Held target(files_);
  if (int err = files_.OpenFile(PathOf(temporary_name), create, target.handle)) return err;
  temporary = true;
  // The copy is no more readable than the file it copies, before it holds
  // a byte.
  if (int err = files_.CopyFilePermissions(source.handle, target.handle)) return err;
  if (int err = files_.CopyFileBytes(source.handle, target.handle)) return err;
  if (int err = target.Close()) return err;
  source.Close();
  if (int err = files_.MoveFile(PathOf(temporary_name), PathOf(qbSafetyCopyName(file)))) {
    return err;
  }
  temporary = false;
  return platform::kErrorSuccess;
}

void TqbSafetyCopy::Make() {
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

  // The copies renamed into place so far, the latest first.
  std::vector<std::string> made;
  auto fail = [&](int err, const std::string& file, bool temporary) {
    std::vector<std::string> names = made;
    if (temporary) names.push_back("." + file + std::string(kTemporarySuffix));
    DeleteQuietly(names);
    Raise(kqbSafetyCopyMakeError, err, file);
  };
  for (const std::string& file : order) {
    // The other copies reach the device before the mark is renamed.
    if (file == data && !made.empty()) {
      if (int err = files_.SyncFolder(folder_)) fail(err, file, false);
    }
    bool temporary = false;
    if (int err = CopyOne(file, temporary)) fail(err, file, temporary);
    made.insert(made.begin(), qbSafetyCopyName(file));
  }
  if (int err = files_.SyncFolder(folder_)) fail(err, data, false);
  made_ = true;
}

void TqbSafetyCopy::Discard() {
  Held data(files_);
  if (int err = files_.OpenFile(PathOf(data_file_), Exclusive(false), data.handle)) {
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
    int err = files_.OpenFile(PathOf(file), Exclusive(false), other.handle);
    if (err == 0) err = files_.FlushFile(other.handle);
    if (err != 0) Raise(kqbSafetyCopyDeleteError, err, file);
  }
  if (int err = files_.FlushFile(data.handle)) Raise(kqbSafetyCopyDeleteError, err, data_file_);
  if (int err = files_.DeleteFile(PathOf(mark.empty() ? qbSafetyCopyName(data_file_) : mark))) {
    Raise(kqbSafetyCopyDeleteError, err, data_file_);
  }
  made_ = false;
  // The mark's deletion reaches the device before any other copy goes (and
  // before the run says "complete").
  files_.SyncFolder(folder_);
  DeleteQuietly(others);
}
