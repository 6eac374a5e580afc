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
#include <memory>
#include <optional>
#include <stdexcept>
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
  // Only the closes of the other copies follow the last sync: the data
  // file's copy stays open (the run holds it).
  const auto last_sync = std::find(log.rbegin(), log.rend(), "sync");
  ASSERT_NE(last_sync, log.rend());
  EXPECT_LT(mark, static_cast<size_t>(log.rend() - last_sync) - 1);
  EXPECT_EQ(std::vector<std::string>(log.rbegin(), last_sync),
            (std::vector<std::string>{"close .cards.QBI.prep", "close .cards.QBB.prep"}));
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
      std::optional<TqbSafetyCopy> run(std::in_place, Folder(), "cards.qbd", files);
      TqbSafetyCopy& copy = *run;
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
      // The run ends (a copy it made stays, now left); then the next Start.
      run.reset();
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

// A copy that a run still holds is that run's, live: another Start, while
// the run's engine holds the table and once it has closed it, changes
// nothing and says that another program converts the table. Once the run
// has ended, its copy is gone and a Start finds nothing to put back.
TEST_F(SafetyCopyTest, ACopyThatALiveRunHoldsIsLeftAloneAndSaidToBeAnotherPrograms) {
  TqbSafetyCopy run(Folder(), "cards.qbd");
  run.ListFiles();
  auto engine = std::make_unique<Holder>(TablePaths());
  run.Make();
  PutTable(converted_);
  const Files during = qbtest::FolderFiles(folder_);
  for (const bool table_open : {true, false}) {
    SCOPED_TRACE(table_open ? "the table open" : "the table closed");
    if (!table_open) engine.reset();
    StepFiles files;
    try {
      TqbSafetyCopy(Folder(), "cards.qbd", files).PutBack();
      ADD_FAILURE() << "put back";
    } catch (const EqbSafetyCopyError& e) {
      EXPECT_EQ(e.what(), Format(kqbSafetyCopyConverting, {Folder() + "cards.qbd"}));
    }
    EXPECT_EQ(files.log, std::vector<std::string>{"open .cards.QBD.prep"});
    EXPECT_EQ(qbtest::FolderFiles(folder_), during);
  }
  run.Discard();
  TqbSafetyCopy(Folder(), "cards.qbd").PutBack();
  EXPECT_EQ(Table(), converted_);
  EXPECT_TRUE(Copies().empty());
}

// A copy set, or a table file that a copy belongs to, that is a symbolic
// link or no regular file: Start puts nothing back, deletes nothing, follows
// no link, and names the file; a file outside the folder that a link points
// at keeps its bytes.
TEST_F(SafetyCopyTest, ACopySetWithALinkOrASpecialFileIsLeftAloneAndNamed) {
  const qbtest::ScratchFolder elsewhere("safety_copy_outside");
  const fs::path outside = elsewhere.path() / "letter.txt";
  const std::string outside_bytes = "a file of the user's, out of the table's folder";
  auto link_out = [&](const char* name) {
    fs::remove(folder_ / name);
    fs::create_symlink(outside, folder_ / name);
  };
  const struct {
    const char* what;
    bool whole;  // a whole copy beside the converted table; else a part one
    std::function<void()> plant;
    const char* named;
  } cases[] = {
      {"a table file beside its copy is a link out of the folder", true,
       [&] {
         qbtest::PutFile(folder_ / ".cards.MEM.prep", "the file as it was");
         link_out("cards.MEM");
       },
       "cards.MEM"},
      {"the data file's copy is a link out of the folder", true,
       [&] { link_out(".cards.QBD.prep"); }, ".cards.QBD.prep"},
      {"the data file's copy is a link within the folder", true,
       [&] {
         fs::remove(folder_ / ".cards.QBD.prep");
         fs::create_symlink("other.QBD", folder_ / ".cards.QBD.prep");
       },
       ".cards.QBD.prep"},
      {"another copy is a link", true, [&] { link_out(".cards.QBI.prep"); }, ".cards.QBI.prep"},
      {"the data file is a link", true, [&] { link_out("cards.QBD"); }, "cards.qbd"},
      {"a temporary file is a FIFO", true,
       [&] { ASSERT_EQ(::mkfifo((folder_ / ".cards.QBB.prep.tmp").c_str(), 0600), 0); },
       ".cards.QBB.prep.tmp"},
      {"a copy without its mark is a link", false, [&] { link_out(".cards.QBB.prep"); },
       ".cards.QBB.prep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // What the case before planted goes (links and special files by any
    // name).
    for (const auto& [name, bytes] : qbtest::FolderFiles(folder_)) {
      const bool planted = bytes.rfind("<", 0) == 0;
      if (planted || (original_.count(name) == 0 && others_.count(name) == 0)) {
        fs::remove(folder_ / name);
      }
    }
    PutTable(original_);
    qbtest::PutFile(outside, outside_bytes);
    if (c.whole) {
      LeaveInterruptedRun();
    } else {
      PutTable(converted_);
    }
    c.plant();
    const Files before = qbtest::FolderFiles(folder_);
    try {
      TqbSafetyCopy(Folder(), "cards.qbd").PutBack();
      ADD_FAILURE() << "put back";
    } catch (const EqbSafetyCopyError& e) {
      EXPECT_EQ(e.what(),
                Format(kqbSafetyCopyPutBackNotAFile, {Folder() + "cards.qbd", Folder() + c.named}));
    }
    EXPECT_EQ(qbtest::FolderFiles(folder_), before);
    EXPECT_EQ(qbtest::FileBytes(outside), outside_bytes);
  }
}

// A file of the table that is a link (to a table file of the same folder,
// which the listing takes) is not copied through: nothing is made.
TEST_F(SafetyCopyTest, AFileOfTheTableThatIsALinkIsNotCopied) {
  fs::rename(folder_ / "cards.QBI", folder_ / "index.bin");
  fs::create_symlink("index.bin", folder_ / "cards.QBI");
  TqbSafetyCopy copy(Folder(), "cards.qbd");
  copy.ListFiles();
  Holder engine({folder_ / "cards.QBD", folder_ / "cards.QBB"});
  try {
    copy.Make();
    FAIL() << "made";
  } catch (const EqbSafetyCopyError& e) {
    EXPECT_EQ(e.what(),
              Format(kqbSafetyCopyMakeNotAFile, {Folder() + "cards.qbd", Folder() + "cards.QBI"}));
  }
  EXPECT_FALSE(copy.Made());
  Files left = qbtest::FolderFiles(folder_);
  for (const char* name : {"cards.QBD", "cards.QBB", "cards.QBI", "index.bin"}) left.erase(name);
  for (const auto& [name, bytes] : others_) left.erase(name);
  EXPECT_TRUE(left.empty()) << left.begin()->first;
}

// A table of many pieces: making the copy reports its bytes between them;
// flushing the table and deleting the copy at the end, and putting a copy
// back, run the caller's callback between their pieces too; a callback that
// throws ends the making of the copy with nothing left of it.
TEST_F(SafetyCopyTest, LongStepsRunTheCallbackBetweenPiecesAndACallbackThatThrowsLeavesNothing) {
  original_["cards.QBD"] = qbtest::TableFileBytes(2600, 1);  // over 10 MB: three pieces
  PutTable(original_);
  uint64_t size = 0;
  for (const auto& [name, bytes] : original_) size += bytes.size();
  struct Report {
    uint64_t done;
    uint64_t total;
  };
  std::vector<Report> reports;
  int discard_pieces = 0;
  {
    TqbSafetyCopy copy(Folder(), "cards.qbd");
    copy.ListFiles();
    {
      Holder engine(TablePaths());
      copy.Make([&](uint64_t done, uint64_t total) { reports.push_back({done, total}); });
    }
    EXPECT_EQ(Copies(), CopiesOf(original_));
    copy.Discard([&] { ++discard_pieces; });
  }
  ASSERT_GE(reports.size(), 3u);
  uint64_t before = 0;
  for (const Report& r : reports) {
    EXPECT_EQ(r.total, size);
    EXPECT_GT(r.done, before);
    before = r.done;
  }
  EXPECT_EQ(before, size);
  EXPECT_GE(discard_pieces, 3);  // the data file flushed in pieces, the copy freed
  EXPECT_TRUE(Copies().empty());

  LeaveInterruptedRun();
  int put_back_pieces = 0;
  TqbSafetyCopy(Folder(), "cards.qbd").PutBack([&] { ++put_back_pieces; });
  EXPECT_GE(put_back_pieces, 3);
  EXPECT_EQ(Table(), original_);
  EXPECT_TRUE(Copies().empty());

  TqbSafetyCopy copy(Folder(), "cards.qbd");
  copy.ListFiles();
  Holder engine(TablePaths());
  int calls = 0;
  EXPECT_THROW(copy.Make([&](uint64_t, uint64_t) {
    if (++calls == 2) throw std::runtime_error("stopped");
  }),
               std::runtime_error);
  EXPECT_FALSE(copy.Made());
  EXPECT_TRUE(Copies().empty());
  EXPECT_EQ(Table(), original_);
}

}  // namespace
