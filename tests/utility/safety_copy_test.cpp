// The safety copy over real files in a scratch folder: the copy made while
// the table's files are held, deleted, written back, put back at Start; a
// held file that refuses the put-back; a failure at every step; and a kill at
// every step (a child process that stops dead there), after which the next
// Start leaves the table as it was before the run or wholly converted.
#include "utility/safety_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "foundation/format.h"
#include "tests/support/scratch_folder.h"
#include "tests/utility/step_files.h"
#include "tests/utility/table_files.h"

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

using qbtest::StepFiles;

// Holds files open exclusively, as the engine holds an open table's files
// (or another program a file), until it goes.
class Holder {
 public:
  explicit Holder(const std::vector<fs::path>& paths) {
    platform::FileOpenMode mode;
    mode.read_write = true;
    for (const fs::path& path : paths) {
      platform::FileHandle handle = platform::kInvalidFileHandle;
      EXPECT_EQ(platform::OpenFile(path.string(), mode, handle), 0) << path;
      handles_.push_back(handle);
    }
  }
  ~Holder() { Release(); }
  void Release() {
    for (platform::FileHandle handle : handles_) platform::CloseFile(handle);
    handles_.clear();
  }

 private:
  std::vector<platform::FileHandle> handles_;
};

class SafetyCopyTest : public testing::Test {
 protected:
  SafetyCopyTest() {
    // The table "cards": its data file, a BLOB file and an index file.
    original_["cards.QBD"] = qbtest::TableFileBytes(3, 1);
    original_["cards.QBB"] = qbtest::TableFileBytes(2, 2);
    original_["cards.QBI"] = qbtest::TableFileBytes(1, 3);
    converted_ = original_;
    converted_["cards.QBD"].replace(4096 + 100, 5, "ANSI!");
    converted_["cards.QBB"] += qbtest::TableFileBytes(2, 4);  // grown
    converted_["cards.QBI"].resize(4096);                     // cut
    // Beside it: no table files of "cards", and another table.
    others_["cards.txt"] = "notes";
    others_[".cards.QBD.swp"] = "an editor's";
    others_["other.QBD"] = qbtest::TableFileBytes(1, 5);
    others_[".other.QBD.prep"] = qbtest::TableFileBytes(1, 6);
    PutTable(original_);
    for (const auto& [name, bytes] : others_) qbtest::PutFile(folder_ / name, bytes);
  }

  std::string Folder() const { return folder_.string() + "/"; }
  std::vector<fs::path> TablePaths() const {
    return {folder_ / "cards.QBD", folder_ / "cards.QBB", folder_ / "cards.QBI"};
  }
  void PutTable(const Files& table) {
    // In place, as the engine writes.
    for (const auto& [name, bytes] : table) {
      fs::resize_file(folder_ / name, 0, ignored_);
      qbtest::PutFile(folder_ / name, bytes);
    }
  }
  // The table's files.
  Files Table() const {
    Files table;
    for (const auto& [name, bytes] : original_) table[name] = qbtest::FileBytes(folder_ / name);
    return table;
  }
  // The files beside the table's that the copy made.
  Files Copies() const {
    Files copies = qbtest::FolderFiles(folder_);
    for (const auto& [name, bytes] : original_) copies.erase(name);
    for (const auto& [name, bytes] : others_) {
      EXPECT_EQ(copies[name], bytes) << name;  // never touched
      copies.erase(name);
    }
    return copies;
  }
  Files CopiesOf(const Files& table) const {
    Files copies;
    for (const auto& [name, bytes] : table) copies["." + name + ".prep"] = bytes;
    return copies;
  }
  // A run up to its first write: the files listed, then held, then copied.
  void MakeHeld(TqbSafetyCopy& copy) {
    copy.ListFiles();
    Holder engine(TablePaths());
    copy.Make();
  }
  // A run that was interrupted after converting: its whole copy beside the
  // converted table.
  void LeaveInterruptedRun() {
    TqbSafetyCopy copy(Folder(), "cards.qbd");
    MakeHeld(copy);
    PutTable(converted_);
  }

  const qbtest::ScratchFolder scratch_{"safety_copy"};
  const fs::path folder_ = scratch_.path();
  Files original_;
  Files converted_;
  Files others_;
  std::error_code ignored_;
};

size_t IndexOf(const std::vector<std::string>& log, const std::string& entry) {
  return static_cast<size_t>(std::find(log.begin(), log.end(), entry) - log.begin());
}

TEST_F(SafetyCopyTest, TheCopyIsMadeWhileTheFilesAreHeldAndItsMarkComesLastOnTheDevice) {
  fs::permissions(folder_ / "cards.QBD", fs::perms::owner_read | fs::perms::owner_write);
  StepFiles files;
  TqbSafetyCopy copy(Folder(), "cards.qbd", files);
  MakeHeld(copy);
  EXPECT_TRUE(copy.Made());
  EXPECT_EQ(Table(), original_);
  EXPECT_EQ(Copies(), CopiesOf(original_));
  EXPECT_EQ(fs::status(folder_ / ".cards.QBD.prep").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  // Each copy is written and synced under its temporary name, then renamed;
  // the data file's copy last, once the others' names are on the device; a
  // folder sync ends the copy.
  const std::vector<std::string>& log = files.log;
  const size_t mark = IndexOf(log, "move .cards.QBD.prep.tmp .cards.QBD.prep");
  ASSERT_LT(mark, log.size());
  for (const char* other : {"QBB", "QBI"}) {
    const std::string name = std::string(".cards.") + other + ".prep";
    const size_t copied = IndexOf(log, "copy " + name + ".tmp");
    const size_t moved = IndexOf(log, "move " + name + ".tmp " + name);
    ASSERT_LT(moved, log.size());
    EXPECT_LT(copied, moved);
    EXPECT_LT(moved, mark);
    EXPECT_LT(IndexOf(log, "open-held cards." + std::string(other)), copied);
  }
  const size_t last_other = IndexOf(log, "move .cards.QBI.prep.tmp .cards.QBI.prep");
  EXPECT_TRUE(std::find(log.begin() + static_cast<ptrdiff_t>(last_other),
                        log.begin() + static_cast<ptrdiff_t>(mark),
                        "sync") != log.begin() + static_cast<ptrdiff_t>(mark));
  EXPECT_EQ(log.back(), "sync");
}

TEST_F(SafetyCopyTest, FilesListedWhileTheEngineHoldsThemAreNotTheTablesAndNothingIsCopied) {
  TqbSafetyCopy copy(Folder(), "cards.qbd");
  Holder engine(TablePaths());
  copy.ListFiles();
  try {
    copy.Make();
    FAIL() << "made";
  } catch (const EqbSafetyCopyError& e) {
    EXPECT_EQ(e.what(), Format(kqbSafetyCopyNotListed, {Folder() + "cards.qbd"}));
  }
  EXPECT_FALSE(copy.Made());
  EXPECT_TRUE(Copies().empty());
}

TEST_F(SafetyCopyTest, AtTheEndTheTableIsSyncedAndTheCopyDeletedMarkFirst) {
  StepFiles files;
  TqbSafetyCopy copy(Folder(), "cards.qbd", files);
  MakeHeld(copy);
  PutTable(converted_);
  files.log.clear();
  copy.Discard();
  EXPECT_FALSE(copy.Made());
  EXPECT_EQ(Table(), converted_);
  EXPECT_TRUE(Copies().empty());
  const std::vector<std::string>& log = files.log;
  const size_t mark = IndexOf(log, "delete .cards.QBD.prep");
  ASSERT_LT(mark, log.size());
  for (const char* file : {"cards.QBD", "cards.QBB", "cards.QBI"}) {
    EXPECT_LT(IndexOf(log, std::string("flush ") + file), mark) << file;
  }
  EXPECT_EQ(log[mark + 1], "sync");
  EXPECT_GT(IndexOf(log, "delete .cards.QBB.prep"), mark + 1);
  EXPECT_GT(IndexOf(log, "delete .cards.QBI.prep"), mark + 1);
}

TEST_F(SafetyCopyTest, AfterAFailureTheCopyIsWrittenBackIntoTheTablesOwnFiles) {
  TqbSafetyCopy copy(Folder(), "cards.qbd");
  MakeHeld(copy);
  PutTable(converted_);
  std::map<std::string, ino_t> inodes;
  for (const fs::path& path : TablePaths()) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    inodes[path.filename().string()] = st.st_ino;
  }
  copy.PutBack();
  EXPECT_FALSE(copy.Made());
  EXPECT_EQ(Table(), original_);
  EXPECT_TRUE(Copies().empty());
  for (const fs::path& path : TablePaths()) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inodes[path.filename().string()]) << path;  // in place
  }
}

TEST_F(SafetyCopyTest, StartPutsBackAWholeCopyClearsAPartOneAndWithNothingThereTouchesNothing) {
  // Nothing there: not even an open.
  StepFiles files;
  TqbSafetyCopy(Folder(), "cards.qbd", files).PutBack();
  EXPECT_TRUE(files.log.empty());

  // A whole copy, found in any spelling of the table's name.
  LeaveInterruptedRun();
  TqbSafetyCopy(Folder(), "CARDS.qbd").PutBack();
  EXPECT_EQ(Table(), original_);
  EXPECT_TRUE(Copies().empty());

  // What an interrupted copy left: copies without the mark, and a temporary
  // file (and a folder that looks like one, left alone).
  qbtest::PutFile(folder_ / ".cards.QBB.prep", "part");
  qbtest::PutFile(folder_ / ".cards.QBD.prep.tmp", "part");
  fs::create_directory(folder_ / ".cards.QBI.prep");
  PutTable(converted_);
  TqbSafetyCopy(Folder(), "cards.qbd").PutBack();
  EXPECT_EQ(Table(), converted_);
  EXPECT_EQ(Copies(), (Files{{".cards.QBI.prep", "<folder>"}}));
}

TEST_F(SafetyCopyTest, AFileHeldElsewhereRefusesThePutBackAndNothingChanges) {
  LeaveInterruptedRun();
  const Files before = qbtest::FolderFiles(folder_);
  {
    Holder other({folder_ / "cards.QBD"});
    try {
      TqbSafetyCopy(Folder(), "cards.qbd").PutBack();
      FAIL() << "put back";
    } catch (const EqbSafetyCopyError& e) {
      EXPECT_EQ(e.what(), Format(kqbSafetyCopyTableInUse, {Folder() + "cards.qbd"}));
    }
    EXPECT_EQ(qbtest::FolderFiles(folder_), before);
  }
  {
    // Another file of the table: nothing is written before every file is
    // open.
    Holder other({folder_ / "cards.QBI"});
    try {
      TqbSafetyCopy(Folder(), "cards.qbd").PutBack();
      FAIL() << "put back";
    } catch (const EqbSafetyCopyError& e) {
      EXPECT_EQ(e.what(), Format(kqbSafetyCopyPutBackError,
                                 {platform::kErrorSharingViolation, Folder() + "cards.QBI"}));
    }
    EXPECT_EQ(qbtest::FolderFiles(folder_), before);
  }
  // A part copy beside a held table belongs to whoever holds it.
  fs::remove(folder_ / ".cards.QBD.prep");
  qbtest::PutFile(folder_ / ".cards.QBD.prep.tmp", "in the making");
  const Files partial = qbtest::FolderFiles(folder_);
  {
    Holder other({folder_ / "cards.QBD"});
    TqbSafetyCopy(Folder(), "cards.qbd").PutBack();
    EXPECT_EQ(qbtest::FolderFiles(folder_), partial);
  }
}

// A full disk (Win32 112, which the platform gives for ENOSPC) at the
// copy of a file, at the flush before the end, and while a copy is put back
// is said in words, never as a number; the copy's contract holds as for any
// other failure.
TEST_F(SafetyCopyTest, AWantOfDiskSpaceIsSaidInWords) {
  enum class Phase { kMake, kDiscard, kPutBack };
  const struct {
    Phase phase;
    const char* step;
    const char* text;
  } cases[] = {
      {Phase::kMake, "copy .cards.QBB.prep.tmp", kqbSafetyCopyMakeNoSpace},
      {Phase::kDiscard, "flush cards.QBB", kqbSafetyCopyDeleteNoSpace},
      {Phase::kPutBack, "copy cards.QBB", kqbSafetyCopyPutBackNoSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    // Runs the phase over |files|, logging and counting only its own steps.
    auto run = [&](StepFiles& files) {
      TqbSafetyCopy copy(Folder(), "cards.qbd", files);
      files.counting = c.phase == Phase::kMake;
      MakeHeld(copy);
      if (c.phase == Phase::kMake) return;
      files.log.clear();
      files.counting = true;
      if (c.phase == Phase::kDiscard) {
        copy.Discard();
      } else {
        copy.PutBack();
      }
    };
    StepFiles clean;
    PutTable(original_);
    run(clean);
    const size_t at = IndexOf(clean.log, c.step);
    ASSERT_LT(at, clean.log.size());

    PutTable(original_);
    StepFiles full;
    full.fault = platform::kErrorDiskFull;
    full.fail_at = static_cast<int>(at) + 1;
    try {
      run(full);
      ADD_FAILURE() << "no failure";
    } catch (const EqbSafetyCopyError& e) {
      EXPECT_EQ(e.what(), Format(c.text, {Folder() + "cards.QBB"}));
      EXPECT_EQ(std::string(e.what()).find("112"), std::string::npos);
    }
    EXPECT_TRUE(full.failed);
    TqbSafetyCopy(Folder(), "cards.qbd").PutBack();
    EXPECT_EQ(Table(), original_);
    EXPECT_TRUE(Copies().empty());
  }
}

// A failure at each step of each phase, once: the phase either raises and
// leaves what its contract says, or succeeds; the next Start then leaves the
// table as before, or (after the end's deletion of the mark) converted.
TEST_F(SafetyCopyTest, AFailureAtAnyStepLeavesTheTableAsBeforeOrConverted) {
  enum class Phase { kMake, kDiscard, kPutBack };
  for (const Phase phase : {Phase::kMake, Phase::kDiscard, Phase::kPutBack}) {
    for (int step = 1;; ++step) {
      SCOPED_TRACE(testing::Message() << "phase " << static_cast<int>(phase) << ", step " << step);
      PutTable(original_);
      StepFiles files;
      files.counting = phase == Phase::kMake;
      files.fail_at = step;
      TqbSafetyCopy copy(Folder(), "cards.qbd", files);
      bool raised = false;
      try {
        MakeHeld(copy);
      } catch (const EqbSafetyCopyError& e) {
        raised = true;
        EXPECT_EQ(std::string(e.what()).find("Operating system error [1117] when making"), 0u);
      }
      if (phase == Phase::kMake) {
        // (A failing close of a file read is no failure of the copy.)
        EXPECT_EQ(copy.Made(), !raised);
        EXPECT_EQ(Table(), original_);
        EXPECT_EQ(Copies(), raised ? Files{} : CopiesOf(original_));
      } else {
        ASSERT_TRUE(copy.Made());
        PutTable(converted_);
        files.counting = true;
        try {
          if (phase == Phase::kDiscard) {
            copy.Discard();
          } else {
            copy.PutBack();
          }
        } catch (const EqbSafetyCopyError&) {
          raised = true;
          // The copy stays whole.
          EXPECT_TRUE(copy.Made());
          EXPECT_EQ(Copies(), CopiesOf(original_));
        }
        if (!raised) {
          EXPECT_FALSE(copy.Made());
        }
      }
      const bool converted = phase == Phase::kDiscard && !raised;
      if (raised && phase == Phase::kDiscard) {
        copy.PutBack();  // the run's failure path
      }
      // The next Start.
      TqbSafetyCopy(Folder(), "cards.qbd").PutBack();
      EXPECT_EQ(Table(), converted ? converted_ : original_);
      EXPECT_TRUE(Copies().empty());
      if (!files.failed) break;  // every step has failed once
    }
  }
}

// A kill at each step of each phase: a child process runs the phase and
// ends dead at its step; the parent checks what is on disk, then runs the
// next Start.
TEST_F(SafetyCopyTest, AKillAtAnyStepLeavesWhatTheNextStartMakesWhole) {
  enum class Phase { kMake, kDiscard, kPutBack, kStart };
  for (const Phase phase : {Phase::kMake, Phase::kDiscard, Phase::kPutBack, Phase::kStart}) {
    for (int step = 1;; ++step) {
      SCOPED_TRACE(testing::Message() << "phase " << static_cast<int>(phase) << ", step " << step);
      PutTable(original_);
      for (const auto& [name, bytes] : Copies()) fs::remove(folder_ / name);
      if (phase == Phase::kStart) LeaveInterruptedRun();
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        StepFiles files;
        files.counting = phase == Phase::kMake || phase == Phase::kStart;
        files.kill_at = step;
        try {
          TqbSafetyCopy copy(Folder(), "cards.qbd", files);
          if (phase == Phase::kStart) {
            copy.PutBack();
          } else {
            MakeHeld(copy);
            if (phase != Phase::kMake) {
              PutTable(converted_);
              files.counting = true;
              if (phase == Phase::kDiscard) {
                copy.Discard();
              } else {
                copy.PutBack();
              }
            }
          }
        } catch (...) {
          _exit(3);
        }
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;

      // Without a new run: a whole copy (its mark there) equals the table
      // before the run, byte for byte.
      const Files copies = Copies();
      const bool marked = copies.count(".cards.QBD.prep") != 0;
      if (marked) {
        for (const auto& [name, bytes] : CopiesOf(original_)) {
          EXPECT_EQ(copies.at(name), bytes) << name;
        }
      }
      if (phase == Phase::kMake) {
        EXPECT_EQ(Table(), original_);  // nothing written yet
      }
      const bool converted = phase == Phase::kDiscard && !marked;

      TqbSafetyCopy(Folder(), "cards.qbd").PutBack();
      EXPECT_EQ(Table(), converted ? converted_ : original_);
      EXPECT_TRUE(Copies().empty());
      if (!killed) break;  // the phase ran to its end
    }
  }
}

}  // namespace
