/*
 * Drives file records through their life, from create and open through read, write and reopen to
 * close and free, against real files in most cases, and checks what each step raises. A record
 * starts closed, with handle -1, and has to be opened before a data call accepts it. Failures are
 * caught into an optional exception, then compared by message number, message table and last
 * argument. Where a failure is hard to get from a real file, a test puts its own function in one
 * slot of the routine table, so the calls above that slot run unchanged.
 */
#include "server/storage/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/string_tables.h"
#include "platform/file_names.h"
#include "server/storage/file_routines.h"
#include "tests/server/storage/file_test_support.h"

namespace {

using qbtest::FileTest;
using qbtest::RaisedBy;
using qbtest::ExpectMessageText;

// Expects |e| to be server message |id| of QB_SERVER_STRINGS.
void ExpectServerMessage(const std::optional<EqbServerException>& e, int32_t id) {
  // The assertion leaves this helper when the optional is empty, so the lines below never
  // dereference nothing.
  ASSERT_TRUE(e.has_value()) << "nothing raised, expected server message " << id;
  EXPECT_EQ(e->MessageNumber(), id) << e->what();
  // Tables are compared by address: the same number raised from another string table does not
  // pass.
  EXPECT_EQ(&e->Table(), &qbServerStringTable());
}

// The Win32 error that a server message carries as its last argument.
int64_t ErrorArgument(const EqbServerException& e) {
  // Needs at least one argument. For {name, 5} it gives 5; for the short read and short write
  // messages the last argument is a byte count, not an error.
  return static_cast<int64_t>(e.Arguments().back().bits());
}

// Create only fills in the record: the file need not exist, and the record stays closed until
// qbFileOpen.
TEST(FileInfoCreate, NameIsTheFullPathWithTheExtensionCutToThree) {
  TqbFileInfoPtr info(qbFileInfoCreate("/data/cards", "ABCD", nullptr));
  EXPECT_EQ(qbFileInfoName(info.get()), "/data/cards.ABC");
  EXPECT_EQ(info->tag, kqbFileInfoTag);
  EXPECT_EQ(info->handle, -1);
  EXPECT_EQ(info->block_size, 0);
  EXPECT_EQ(info->transaction, 0u);
  EXPECT_EQ(info->buffer_manager, nullptr);
  EXPECT_FALSE(qbFileIsOpen(info.get()));

  // '\' separates, a relative path is taken from the working folder, and an
  // existing extension is replaced.
  TqbFileInfoPtr relative(qbFileInfoCreate("sub\\cards.old", "QBD", nullptr));
  EXPECT_EQ(qbFileInfoName(relative.get()), platform::FullPathName("sub/cards.QBD"));
}

TEST(FileInfoCreate, NameLongerThan255IsRefusedNotCut) {
  // "/data/" is 6 characters, so the path is 256 before ".QBD" is added and 260 with it. With 245
  // letters below the sum is 6 + 245 + 4 = 255, which shows that the limit counts the extension
  // too.
  const std::string path = "/data/" + std::string(250, 'n');
  const auto e = RaisedBy([&] { qbFileInfoCreate(path, "QBD", nullptr); });
  ExpectServerMessage(e, kqbMsgFileOpen);
  EXPECT_EQ(ErrorArgument(*e), 206);
  // Exactly 255 characters are accepted.
  const std::string fits = "/data/" + std::string(245, 'n');
  TqbFileInfoPtr info(qbFileInfoCreate(fits, "QBD", nullptr));
  EXPECT_EQ(qbFileInfoName(info.get()).size(), 255u);
}

TEST(FileInfoFree, ClearsTheReferenceAndIgnoresNull) {
  // A raw pointer is used because the free sets the caller's own variable to null; that is what
  // makes the second call a call on null.
  TqbFileInfo* info = qbFileInfoCreate("/data/x", "QBD", nullptr);
  qbFileInfoFree(info);
  EXPECT_EQ(info, nullptr);
  qbFileInfoFree(info);  // null: nothing happens
  EXPECT_EQ(info, nullptr);
}

TEST_F(FileTest, RecordsInTheWrongStateRaiseServerZeroBeforeAnyFileRoutine) {
  TqbFileInfoPtr info = Record("state", "QBD");
  TqbFileInfoPtr nameless(qbFileInfoCreate("", "", nullptr));
  // A copy that differs from a good record in the tag alone, so a refusal can only come from the
  // tag.
  TqbFileInfo bad_tag = *info;
  bad_tag.tag = 0x12345678;

  char buffer[4] = {};
  struct Case {
    const char* what;
    std::function<void()> body;
  };
  // The bodies hold references to the records above and run later, while info is still closed. The
  // first six are refused for that state, the others for the record itself.
  const std::vector<Case> closed_cases = {
      {"close a closed record", [&] { qbFileClose(info.get()); }},
      {"read a closed record", [&] { qbFileRead(info.get(), 4, buffer); }},
      {"write a closed record", [&] { qbFileWriteExact(info.get(), 4, buffer); }},
      {"size of a closed record", [&] { qbFileSize(info.get()); }},
      {"reopen a closed record", [&] { qbFileReopen(info.get()); }},
      {"flush a closed record", [&] { qbFileFlush(info.get()); }},
      {"open a null record", [&] { qbFileOpen(nullptr, true, false, false, true); }},
      {"open a nameless record", [&] { qbFileOpen(nameless.get(), true, false, false, true); }},
      {"open a record with a bad tag", [&] { qbFileOpen(&bad_tag, true, false, false, true); }},
      {"check a null record", [&] { qbFileInfoCheck(nullptr, false); }},
  };
  // No routine may run for a refused record: a file routine call fails the test.
  routines_.Set(&TqbFileRoutines::Open, [](std::string_view, bool, bool, bool, bool) -> int32_t {
    // ADD_FAILURE may be used in a function that returns a value, where a fatal assertion would
    // not compile.
    ADD_FAILURE() << "open routine called";
    return -1;
  });
  for (const Case& c : closed_cases) {
    SCOPED_TRACE(c.what);
    ExpectServerMessage(RaisedBy(c.body), kqbMsgFileInfoInvalid);
  }
  routines_.Restore();

  // From here the record is open and the rules turn round: a second open is refused, and so is a
  // check that expects a closed record. The second argument of qbFileInfoCheck is the state the
  // caller expects.
  qbFileOpen(info.get(), true, false, false, true);
  ExpectServerMessage(RaisedBy([&] { qbFileOpen(info.get(), true, false, false, false); }),
                      kqbMsgFileInfoInvalid);
  ExpectServerMessage(RaisedBy([&] { qbFileInfoCheck(info.get(), false); }),
                      kqbMsgFileInfoInvalid);
  // Passes by raising nothing; an exception here would fail the test.
  qbFileInfoCheck(info.get(), true);

  EXPECT_TRUE(qbFileIsOpen(info.get()));
  EXPECT_FALSE(qbFileIsOpen(nullptr));
  EXPECT_FALSE(qbFileIsOpen(nameless.get()));
  // With a live handle in it, the copy would count as open if the tag were not looked at. Unlike
  // the check, qbFileIsOpen answers false for a bad record and does not raise.
  bad_tag.handle = info->handle;
  EXPECT_FALSE(qbFileIsOpen(&bad_tag));
  const auto e = RaisedBy([&] { qbFileInfoCheck(nullptr, true); });
  ExpectServerMessage(e, kqbMsgFileInfoInvalid);
  ExpectMessageText(*e, "INTERNAL: TqbFileInfo record contains invalid data");
}

TEST_F(FileTest, WriteReadAndSizeRoundTripAndSizeKeepsThePosition) {
  TqbFileInfoPtr info = Record("data", "QBD");
  // The flags after the record are read/write, shared, write-through and create, in that order;
  // the two fields checked next show the first two.
  qbFileOpen(info.get(), true, false, false, true);
  EXPECT_EQ(info->read_write, 1);
  EXPECT_EQ(info->shared, 0);
  qbFileWriteAt(info.get(), 0, 10, "0123456789");
  // The first write ends at 10 and this one covers 20 to 23, so the size becomes 24 and bytes 10
  // to 19 read as zeros.
  qbFileWriteAt(info.get(), 20, 4, "WXYZ");  // leaves a hole of zeros
  EXPECT_EQ(qbFileSize(info.get()), 24);

  // The position is put away from both ends, so a size call that seeks to the end and does not
  // come back would show in the read below.
  qbFileSeek(info.get(), 3);
  EXPECT_EQ(qbFileSize(info.get()), 24);
  char buffer[8] = {};
  qbFileReadExact(info.get(), 4, buffer);
  EXPECT_EQ(std::string(buffer, 4), "3456");  // read on from 3, not from the end

  char tail[6] = {};
  EXPECT_EQ(qbFileReadAt(info.get(), 18, 6, tail), 6);
  // The length must be given: the literal begins with a zero byte, and without it the expected
  // string would be empty.
  EXPECT_EQ(std::string(tail, 6), std::string("\0\0WXYZ", 6));
  // A plain read stops at the end without raising.
  qbFileSeek(info.get(), 22);
  // Eight bytes are asked for at 22 of 24, so two come back.
  EXPECT_EQ(qbFileRead(info.get(), 8, buffer), 2);
  EXPECT_EQ(qbFileSeekEnd(info.get()), 24);

  qbFileClose(info.get());
  EXPECT_EQ(info->handle, -1);
  EXPECT_EQ(ReadBytes("data.QBD").substr(0, 10), "0123456789");

  // Create empties an existing file.
  qbFileOpen(info.get(), true, false, false, true);
  EXPECT_EQ(qbFileSize(info.get()), 0);
}

TEST_F(FileTest, ReadPastTheEndRaisesShortReadWithTheCountAsked) {
  WriteBytes("ten.QBD", "0123456789");
  TqbFileInfoPtr info = Record("ten", "QBD");
  qbFileOpen(info.get(), false, true, false, false);
  char buffer[20];
  // The file holds 10 bytes and 20 are asked for. The message carries the 20 that were asked for,
  // not the 10 that were there.
  const auto e = RaisedBy([&] { qbFileReadAt(info.get(), 0, 20, buffer); });
  ExpectServerMessage(e, kqbMsgFileReadShort);
  ASSERT_EQ(e->Arguments().size(), 2u);
  EXPECT_EQ(e->Arguments()[0].text(), qbFileInfoName(info.get()));
  EXPECT_EQ(e->Arguments()[1].bits(), 20u);
  ExpectMessageText(*e, "INTERNAL: Could not read exact number of bytes from file [" +
                                    std::string(qbFileInfoName(info.get())) + ", 20 bytes]");
  // Reading at the end gives nothing at all.
  EXPECT_THROW(qbFileReadAt(info.get(), 10, 1, buffer), EqbServerException);
}

TEST_F(FileTest, MissingFileAndFolderRaiseOpenWithTheWin32Error) {
  struct Case {
    std::string path;
    int error;
  };
  // The error tells the two cases apart: 2 when the folder exists but the file does not, 3 when
  // the folder itself is missing.
  const Case cases[] = {{PathOf("absent"), 2}, {PathOf("nofolder/absent"), 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TqbFileInfoPtr info(qbFileInfoCreate(c.path, "QBD", nullptr));
    const auto e = RaisedBy([&] { qbFileOpen(info.get(), false, false, false, false); });
    ExpectServerMessage(e, kqbMsgFileOpen);
    EXPECT_EQ(ErrorArgument(*e), c.error);
    EXPECT_EQ(info->handle, -1);
    ExpectMessageText(*e, "INTERNAL: File could not be opened [" + c.path + ".QBD, error " +
                                      std::to_string(c.error) + "]");
  }
}

TEST_F(FileTest, ShareModesExcludeEachOtherWithinTheProcess) {
  WriteBytes("shared.QBD", "x");
  struct Case {
    bool first_shared, second_shared, second_allowed;
  };
  // Only two shared opens go together. The order does not matter: an exclusive open is refused
  // beside a shared one just as a shared one is beside an exclusive one.
  const Case cases[] = {
      {false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first shared " << c.first_shared << ", second shared "
                                    << c.second_shared);
    // Both records live for one round of the loop and let go of the file at its end; otherwise the
    // first case would block the ones after it.
    TqbFileInfoPtr first = Record("shared", "QBD");
    TqbFileInfoPtr second = Record("SHARED", "qbd");  // same file, other case
    qbFileOpen(first.get(), true, c.first_shared, false, false);
    // The second open only reads, while the first reads and writes: the share flags decide the
    // outcome.
    const auto e = RaisedBy([&] { qbFileOpen(second.get(), false, c.second_shared, false, false); });
    if (c.second_allowed) {
      EXPECT_FALSE(e.has_value());
      EXPECT_TRUE(qbFileIsOpen(second.get()));
    } else {
      ExpectServerMessage(e, kqbMsgFileOpen);
      EXPECT_EQ(ErrorArgument(*e), 32);
      EXPECT_FALSE(qbFileIsOpen(second.get()));
    }
  }
  // Once the holder has closed, an exclusive open succeeds.
  TqbFileInfoPtr again = Record("shared", "QBD");
  qbFileOpen(again.get(), true, false, false, false);
}

// Runs |body| in a child process; returns its exit status.
template <typename F>
int InChild(F body) {
  const pid_t pid = fork();
  // _exit ends the child at once, without the exit handlers and stream flushing that belong to the
  // parent's test run. An exit status keeps only the low eight bits, so a body must return 0 to
  // 255.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and gives -1, which no body can return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a child: opens |path| (shared or not) and returns the Win32 error of a
// refused open, 0 when it opened, 99 for anything unexpected.
int OpenInChild(const std::string& path, bool shared) {
  // Every exception is turned into a number here, so none can unwind past _exit and let the child
  // go on with the test run.
  try {
    TqbFileInfoPtr info(qbFileInfoCreate(path, "QBD", nullptr));
    qbFileOpen(info.get(), true, shared, false, false);
    return 0;
  } catch (const EqbServerException& e) {
    return e.MessageNumber() == kqbMsgFileOpen ? static_cast<int>(e.Arguments().back().bits()) : 99;
  } catch (...) {
    return 99;
  }
}

TEST_F(FileTest, ExclusiveOpenExcludesAnotherProcess) {
  WriteBytes("proc.QBD", "x");
  const std::string path = PathOf("proc.QBD");
  TqbFileInfoPtr info = Record("proc", "QBD");
  qbFileOpen(info.get(), true, false, false, false);
  EXPECT_EQ(InChild([&] { return OpenInChild(path, false); }), 32);
  EXPECT_EQ(InChild([&] { return OpenInChild(path, true); }), 32);
  qbFileClose(info.get());
  // The same open that gave 32 now gives 0, so it was the parent's hold that refused it. The
  // child's own exclusive hold ends with the child, or the shared open below would fail.
  EXPECT_EQ(InChild([&] { return OpenInChild(path, false); }), 0);

  // Shared opens of two processes live side by side, and exclude an
  // exclusive one.
  qbFileOpen(info.get(), false, true, false, false);
  EXPECT_EQ(InChild([&] { return OpenInChild(path, true); }), 0);
  EXPECT_EQ(InChild([&] { return OpenInChild(path, false); }), 32);
}

TEST_F(FileTest, RefusedCreateLeavesTheHeldFileAsItWas) {
  WriteBytes("held.QBD", "keep me");
  TqbFileInfoPtr holder = Record("held", "QBD");
  qbFileOpen(holder.get(), false, true, false, false);
  TqbFileInfoPtr creator = Record("HELD", "QBD");
  // An open that creates must settle the share check before it empties the file. Done the other
  // way round, the refused open would still have wiped the holder's data.
  const auto e = RaisedBy([&] { qbFileOpen(creator.get(), true, false, false, true); });
  ExpectServerMessage(e, kqbMsgFileOpen);
  EXPECT_EQ(ErrorArgument(*e), 32);
  EXPECT_EQ(ReadBytes("held.QBD"), "keep me");
}

TEST_F(FileTest, NamesAreFoundWithoutCaseAndCreatedFilesKeepTheAskedSpelling) {
  WriteBytes("cards.qbd", "old");
  TqbFileInfoPtr existing = Record("CARDS", "QBD");
  qbFileOpen(existing.get(), true, false, false, true);  // create reuses cards.qbd
  qbFileWriteExact(existing.get(), 3, "new");
  qbFileClose(existing.get());
  EXPECT_EQ(ReadBytes("cards.qbd"), "new");
  // No second file may appear beside cards.qbd, or the name would then have two spellings on disk.
  EXPECT_FALSE(Exists("CARDS.QBD"));

  TqbFileInfoPtr created = Record("Fresh", "QbX");
  qbFileOpen(created.get(), true, false, false, true);
  qbFileClose(created.get());
  EXPECT_TRUE(Exists("Fresh.QbX"));

  // Two spellings of one name are refused, not guessed.
  WriteBytes("twin.qbd", "a");
  // Neither file is spelled exactly like "Twin", so no exact match can settle which one is meant.
  WriteBytes("TWIN.qbd", "b");
  TqbFileInfoPtr twin = Record("Twin", "qbd");
  const auto e = RaisedBy([&] { qbFileOpen(twin.get(), false, true, false, false); });
  ExpectServerMessage(e, kqbMsgFileOpen);
  EXPECT_EQ(ErrorArgument(*e), 123);
}

TEST_F(FileTest, ShortWriteThroughTheRoutineTableRaisesServerNine) {
  TqbFileInfoPtr info = Record("short", "QBD");
  qbFileOpen(info.get(), true, false, false, true);
  // The disk takes only half of what is asked.
  routines_.Set(&TqbFileRoutines::Write, [](TqbFileInfo* f, int32_t count, const void* buffer) {
    // The real write still runs, so 8 of the 16 bytes reach the file and 8 is returned with no
    // error. Only comparing the count returned with the count asked for reveals the loss.
    return qbioWrite(f, count / 2, buffer);
  });
  const auto e = RaisedBy([&] { qbFileWriteAt(info.get(), 0, 16, "0123456789abcdef"); });
  ExpectServerMessage(e, kqbMsgFileWriteShort);
  EXPECT_EQ(e->Arguments()[1].bits(), 16u);
  ExpectMessageText(*e, "INTERNAL: Could not write exact number of bytes to file [" +
                                    std::string(qbFileInfoName(info.get())) + ", 16 bytes]");
  routines_.Restore();
  // What was written before the exception stays in the file; nothing is rolled back.
  EXPECT_EQ(qbFileSize(info.get()), 8);
}

TEST_F(FileTest, ShortReadThroughTheRoutineTableRaisesServerSeven) {
  WriteBytes("sr.QBD", std::string(64, 'r'));
  TqbFileInfoPtr info = Record("sr", "QBD");
  qbFileOpen(info.get(), false, false, false, false);
  routines_.Set(&TqbFileRoutines::Read, [](TqbFileInfo* f, int32_t count, void* buffer) {
    // The file has 64 bytes, so the 31 returned for 32 are not caused by its end: any count below
    // the one asked for raises.
    return qbioRead(f, count - 1, buffer);
  });
  char buffer[32];
  const auto e = RaisedBy([&] { qbFileReadExact(info.get(), 32, buffer); });
  ExpectServerMessage(e, kqbMsgFileReadShort);
  EXPECT_EQ(e->Arguments()[1].bits(), 32u);
}

TEST_F(FileTest, FullDiskRaisesServerEightWithError112) {
  // /dev/full is a device on which every write fails for lack of space; systems without it skip
  // the test.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  // The empty extension leaves the name as it is, without a dot, as the message text below
  // confirms.
  TqbFileInfoPtr full(qbFileInfoCreate("/dev/full", "", nullptr));
  qbFileOpen(full.get(), true, true, false, false);
  std::vector<char> block(4096, 'b');
  const auto e = RaisedBy([&] { qbFileWriteExact(full.get(), 4096, block.data()); });
  ExpectServerMessage(e, kqbMsgFileWrite);
  EXPECT_EQ(ErrorArgument(*e), 112);
  ExpectMessageText(*e, "INTERNAL: Error when writing to file [/dev/full, error 112]");
}

TEST_F(FileTest, WriteThroughAReadOnlyOpenRaisesServerEightWithError5) {
  WriteBytes("ro.QBD", "abc");
  TqbFileInfoPtr read_only = Record("ro", "QBD");
  qbFileOpen(read_only.get(), false, false, false, false);
  // The open itself succeeds and the refusal comes at the write. A write that fails outright
  // raises kqbMsgFileWrite, not the message for a short count.
  const auto e = RaisedBy([&] { qbFileWriteExact(read_only.get(), 3, "xyz"); });
  ExpectServerMessage(e, kqbMsgFileWrite);
  EXPECT_EQ(ErrorArgument(*e), 5);
  EXPECT_EQ(ReadBytes("ro.QBD"), "abc");
}

TEST_F(FileTest, ReopenKeepsTheDescriptorTheLockAndTheData) {
  TqbFileInfoPtr info = Record("commit", "QBD");
  // Opened exclusive and write-through, so that both can be checked again after the reopen.
  qbFileOpen(info.get(), true, false, true, true);
  qbFileWriteExact(info.get(), 5, "hello");
  const int32_t handle = info->handle;
  qbFileReopen(info.get());
  EXPECT_EQ(info->handle, handle);
  EXPECT_EQ(info->write_through, 1);
  char buffer[5];
  qbFileReadAt(info.get(), 0, 5, buffer);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // The exclusive lock was never let go.
  TqbFileInfoPtr other = Record("commit", "QBD");
  // A shared open is refused only by an exclusive holder, so this shows that the lock kept its
  // kind as well.
  EXPECT_TRUE(RaisedBy([&] { qbFileOpen(other.get(), false, true, false, false); }).has_value());
}

// The record is closed after a failed reopen, its descriptor is released, and
// a later open that reuses the descriptor number cannot be reached through
// the old record.
void ExpectNoStaleDescriptor(TqbFileInfo* failed, int32_t old_handle) {
  EXPECT_EQ(failed->handle, -1);
  EXPECT_FALSE(qbFileIsOpen(failed));
  // Asked before the next open, since that open takes the same number and would make it valid
  // again.
  EXPECT_EQ(fcntl(old_handle, F_GETFD), -1) << "descriptor still open";
  TqbFileInfoPtr next(qbFileInfoCreate(qbFileInfoName(failed), "QBD", nullptr));
  qbFileOpen(next.get(), true, false, false, true);  // lock released: exclusive open works
  // POSIX hands out the lowest free descriptor number. The check therefore relies on no other
  // descriptor being opened or closed since the failed reopen.
  EXPECT_EQ(next->handle, old_handle);                // the number is reused
  // Had the record kept its old number, this close would shut the file that next has just opened;
  // the write below would then fail.
  ExpectServerMessage(RaisedBy([&] { qbFileClose(failed); }), kqbMsgFileInfoInvalid);
  qbFileWriteExact(next.get(), 2, "ok");  // the new open is untouched
}

TEST_F(FileTest, FailedReopenThroughTheRoutineTableLeavesTheRecordClosed) {
  TqbFileInfoPtr info = Record("reopen", "QBD");
  qbFileOpen(info.get(), true, false, false, true);
  const int32_t handle = info->handle;
  routines_.Set(&TqbFileRoutines::Reopen, [](TqbFileInfo* f) -> int32_t {
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileOpen,
                                         {qbFileInfoName(f), 5});
  });
  ExpectServerMessage(RaisedBy([&] { qbFileReopen(info.get()); }), kqbMsgFileOpen);
  routines_.Restore();
  ExpectNoStaleDescriptor(info.get(), handle);
}

TEST_F(FileTest, ReopenOfAFileDeletedBehindTheEnginesBackFails) {
  TqbFileInfoPtr info = Record("gone", "QBD");
  qbFileOpen(info.get(), true, false, false, true);
  const int32_t handle = info->handle;
  // An unlinked file lives on while a descriptor is open, so the old descriptor would still work.
  // The reopen fails because it looks for the name again, hence error 2.
  ASSERT_EQ(::unlink(PathOf("gone.QBD").c_str()), 0);
  const auto e = RaisedBy([&] { qbFileReopen(info.get()); });
  ExpectServerMessage(e, kqbMsgFileOpen);
  EXPECT_EQ(ErrorArgument(*e), 2);
  ExpectNoStaleDescriptor(info.get(), handle);
}

TEST_F(FileTest, FailedCloseStillLeavesTheRecordClosed) {
  TqbFileInfoPtr info = Record("close", "QBD");
  qbFileOpen(info.get(), true, false, false, true);
  routines_.Set(&TqbFileRoutines::Close, [](TqbFileInfo* f) {
    // The real close comes first; otherwise the descriptor would stay open after the record had
    // given up its number.
    qbioClose(f);  // the descriptor is gone, yet an error is reported
    qbRaiseFormatted<EqbServerException>(qbServerStringTable(), kqbMsgFileClose,
                                         {qbFileInfoName(f), 1117});
  });
  ExpectServerMessage(RaisedBy([&] { qbFileClose(info.get()); }), kqbMsgFileClose);
  // The handle is cleared even though the close raised: the number may soon belong to another
  // file, so the close must not be tried again.
  EXPECT_EQ(info->handle, -1);
}

TEST_F(FileTest, FreeingAnOpenRecordReleasesItsFile) {
  TqbFileInfo* info = qbFileInfoCreate(PathOf("free"), "QBD", nullptr);
  qbFileOpen(info, true, false, false, true);
  // Kept aside because the record is gone after the free, and the number is needed to ask whether
  // the descriptor was closed.
  const int32_t handle = info->handle;
  qbFileInfoFree(info);
  EXPECT_EQ(fcntl(handle, F_GETFD), -1);
  TqbFileInfoPtr again = Record("free", "QBD");
  // An exclusive open without create succeeds only if the file exists and the freed record left no
  // lock on it.
  qbFileOpen(again.get(), true, false, false, false);
}

TEST_F(FileTest, FlushAndSetEndOfFileWorkThroughTheirSlots) {
  TqbFileInfoPtr info = Record("end", "QBD");
  qbFileOpen(info.get(), true, false, false, true);
  qbFileWriteExact(info.get(), 10, "0123456789");
  qbFileFlush(info.get());
  // Called straight through the table. It cuts the file from 10 bytes to 4 and also moves the
  // position from 10 to 4.
  qbFileRoutines.SetEndOfFile(info.get(), 4);
  EXPECT_EQ(qbFileSize(info.get()), 4);
  EXPECT_EQ(qbFileRoutines.Position(info.get()), 4);

  // A negative offset is refused by the seek of the routine (131).
  const auto e = RaisedBy([&] { qbFileSeek(info.get(), -1); });
  ExpectServerMessage(e, kqbMsgFileSeek);
  EXPECT_EQ(ErrorArgument(*e), 131);
}

TEST_F(FileTest, RegionLocksExcludeOtherOpens) {
  WriteBytes("region.QBD", std::string(100, 'r'));
  TqbFileInfoPtr a = Record("region", "QBD");
  TqbFileInfoPtr b = Record("region", "QBD");
  qbFileOpen(a.get(), true, true, false, false);
  qbFileOpen(b.get(), true, true, false, false);
  // The lock covers bytes 10 to 29. The second record's request for 25 to 34 overlaps it and
  // returns 33, while 30 to 39 only touches it and is granted. A refusal comes back as a return
  // value, not an exception.
  EXPECT_EQ(qbFileRoutines.LockRegion(a.get(), 10, 20), 0);
  EXPECT_EQ(qbFileRoutines.LockRegion(b.get(), 25, 10), 33);
  EXPECT_EQ(qbFileRoutines.LockRegion(b.get(), 30, 10), 0);
  qbFileRoutines.UnlockRegion(a.get(), 10, 20);
  // Bytes 10 to 14 were locked by the first record until the unlock above. Both records are in one
  // process, so the locks belong to the single open and not to the process as a whole.
  EXPECT_EQ(qbFileRoutines.LockRegion(b.get(), 10, 5), 0);
}

}  // namespace
