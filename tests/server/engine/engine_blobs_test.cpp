// The engine's BLOB operations: the own-transaction frame of the changes,
// slot reuse by FreeBLOB, reads at the end, the BLOB file a dictionary
// names, file BLOBs kept inside the table's folder, and CopyBLOB's chunks,
// file BLOBs and refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "platform/byte_order.h"
#include "server/storage/blob_storage.h"
#include "server/storage/table_file.h"
#include "tests/server/engine/server_engine_test_support.h"

namespace qbtest {
namespace {

class EngineBLOBs : public ServerEngineTest {
 protected:
  void SetUp() override {
    ServerEngineTest::SetUp();
    BuildPeople();
    cursor_ = Open();
  }

  // |count| bytes of a pattern that does not repeat every 2048 bytes.
  static std::vector<uint8_t> Pattern(size_t count, uint32_t seed = 1) {
    std::vector<uint8_t> bytes(count);
    uint32_t x = seed;
    for (uint8_t& b : bytes) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
  }

  uint32_t Create(uint32_t cursor) {
    uint32_t number = 0;
    EXPECT_EQ(engine_->CreateBLOB(cursor, number), kqbResSuccess);
    EXPECT_NE(number, 0u);
    return number;
  }
  // A new BLOB of |cursor| holding |data|.
  uint32_t CreateWith(uint32_t cursor, const std::vector<uint8_t>& data) {
    const uint32_t number = Create(cursor);
    EXPECT_EQ(engine_->WriteBLOB(cursor, number, 0, data), kqbResSuccess);
    return number;
  }
  int32_t Length(uint32_t cursor, uint32_t number) {
    int32_t length = -1;
    EXPECT_EQ(engine_->GetBLOBLength(cursor, number, length), kqbResSuccess);
    return length;
  }
  // The whole BLOB, read through the engine.
  std::vector<uint8_t> Contents(uint32_t cursor, uint32_t number) {
    std::vector<uint8_t> bytes(static_cast<size_t>(Length(cursor, number)));
    int32_t read = -1;
    EXPECT_EQ(engine_->ReadBLOB(cursor, number, 0, bytes, read), kqbResSuccess);
    EXPECT_EQ(read, static_cast<int32_t>(bytes.size()));
    return bytes;
  }
  // Header word |word| of file |name| in the folder as it is on disk.
  uint32_t DiskHeaderWord(const std::string& name, int word) {
    std::ifstream in(dir_ / name, std::ios::binary);
    uint8_t bytes[4] = {};
    in.seekg(4 * word);
    in.read(reinterpret_cast<char*>(bytes), 4);
    EXPECT_TRUE(in.good()) << name;
    return platform::LoadU32LE(bytes);
  }
  void WriteOutsideFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
  }

  uint32_t cursor_ = 0;
};

// ---- Changes and their frame ----------------------------------------------------------

TEST_F(EngineBLOBs, CreateThroughAReadOnlyCursorIsRefusedAndMakesNothing) {
  const uint32_t read_only = Open("people", 0, kqbOpenReadOnly);
  uint32_t number = 99;
  EXPECT_EQ(engine_->CreateBLOB(read_only, number), kqbResReadOnlyTable);
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(DiskHeaderWord("people.QBD", kqbhwBLOBCount), 0u);
  EXPECT_EQ(engine_->Transactions().Count(), 0);
  // Every change is refused the same way, also inside a client transaction.
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  const uint32_t blob = Create(cursor_);
  const std::vector<uint8_t> data = Pattern(10);
  EXPECT_EQ(engine_->WriteBLOB(read_only, blob, 0, data), kqbResReadOnlyTable);
  EXPECT_EQ(engine_->TruncateBLOB(read_only, blob, 0), kqbResReadOnlyTable);
  EXPECT_EQ(engine_->DeleteBLOB(read_only, blob), kqbResReadOnlyTable);
  EXPECT_EQ(engine_->FreeBLOB(read_only, blob), kqbResReadOnlyTable);
  EXPECT_EQ(engine_->AddFileBLOB(read_only, "x.txt", number), kqbResReadOnlyTable);
  EXPECT_EQ(engine_->CreateBLOB(0, number), kqbResInvalidHandle);
  ASSERT_EQ(engine_->TransactionCommit(transaction), kqbResSuccess);
  // Reading through it is fine.
  EXPECT_EQ(Length(read_only, blob), 0);
}

TEST_F(EngineBLOBs, TwoCreatesGiveTwoNumbersEachDurableAtOnce) {
  const uint32_t first = Create(cursor_);
  EXPECT_EQ(engine_->Transactions().Count(), 0);
  EXPECT_EQ(DiskHeaderWord("people.QBD", kqbhwBLOBCount), 1u);
  const uint32_t second = Create(cursor_);
  EXPECT_NE(first, second);
  EXPECT_EQ(DiskHeaderWord("people.QBD", kqbhwBLOBCount), 2u);
  const std::vector<uint8_t> data = Pattern(3000);
  ASSERT_EQ(engine_->WriteBLOB(cursor_, second, 0, data), kqbResSuccess);

  // Closing the only cursor frees the table: the reopened one reads the file.
  ASSERT_EQ(engine_->CursorClose(cursor_), kqbResSuccess);
  ASSERT_EQ(engine_->Tables().Count(), 0);
  cursor_ = Open();
  EXPECT_EQ(Length(cursor_, first), 0);
  EXPECT_EQ(Contents(cursor_, second), data);
}

TEST_F(EngineBLOBs, ChangesInsideTheClientsTransactionGoWithItsRollback) {
  const uint32_t kept = CreateWith(cursor_, Pattern(100));
  uint32_t transaction = 0;
  ASSERT_EQ(engine_->StartTransaction(db_, false, transaction), kqbResSuccess);
  const uint32_t made = Create(cursor_);
  ASSERT_EQ(engine_->WriteBLOB(cursor_, kept, 100, Pattern(400, 2)), kqbResSuccess);
  EXPECT_EQ(Length(cursor_, kept), 500);
  ASSERT_EQ(engine_->TransactionRollback(transaction), kqbResSuccess);
  EXPECT_EQ(Contents(cursor_, kept), Pattern(100));
  // The rolled-back slot is handed out again.
  EXPECT_EQ(Create(cursor_), made);
}

TEST_F(EngineBLOBs, FreeReleasesOnlyAnEmptyBLOB) {
  const uint32_t empty = Create(cursor_);
  EXPECT_EQ(engine_->FreeBLOB(cursor_, empty), kqbResBLOBModified);
  // 13058 still commits the transaction of its own.
  EXPECT_EQ(engine_->Transactions().Count(), 0);
  EXPECT_EQ(DiskHeaderWord("people.QBD", kqbhwBLOBCount), 0u);
  int32_t length = 0;
  EXPECT_NE(engine_->GetBLOBLength(cursor_, empty, length), kqbResSuccess);
  // Its slot goes to the next BLOB.
  EXPECT_EQ(Create(cursor_), empty);

  const uint32_t full = CreateWith(cursor_, Pattern(20));
  EXPECT_EQ(engine_->FreeBLOB(cursor_, full), kqbResSuccess);
  EXPECT_EQ(Contents(cursor_, full), Pattern(20));
  const uint32_t next = Create(cursor_);
  EXPECT_NE(next, full);
  EXPECT_NE(next, empty);
}

TEST_F(EngineBLOBs, WriteTruncateAndDelete) {
  const std::vector<uint8_t> data = Pattern(5000);
  const uint32_t blob = CreateWith(cursor_, data);
  // Writing past the end is refused and changes nothing.
  EXPECT_EQ(engine_->WriteBLOB(cursor_, blob, 5001, Pattern(3)), kqbResInvalidBLOBOffset);
  EXPECT_NE(engine_->WriteBLOB(cursor_, blob, -1, Pattern(3)), kqbResSuccess);
  EXPECT_EQ(engine_->Transactions().Count(), 0);
  EXPECT_EQ(Contents(cursor_, blob), data);
  // Overwriting within and across the end.
  const std::vector<uint8_t> tail = Pattern(200, 9);
  ASSERT_EQ(engine_->WriteBLOB(cursor_, blob, 4900, tail), kqbResSuccess);
  std::vector<uint8_t> expected(data.begin(), data.begin() + 4900);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(Contents(cursor_, blob), expected);

  EXPECT_EQ(engine_->TruncateBLOB(cursor_, blob, 5101), kqbResInvalidBLOBLength);
  ASSERT_EQ(engine_->TruncateBLOB(cursor_, blob, 300), kqbResSuccess);
  EXPECT_EQ(Contents(cursor_, blob), std::vector<uint8_t>(data.begin(), data.begin() + 300));

  ASSERT_EQ(engine_->DeleteBLOB(cursor_, blob), kqbResSuccess);
  int32_t length = 0;
  EXPECT_EQ(engine_->GetBLOBLength(cursor_, blob, length), kqbResBLOBError);
  EXPECT_EQ(engine_->DeleteBLOB(cursor_, blob), kqbResBLOBError);
  EXPECT_EQ(engine_->DeleteBLOB(cursor_, 0), kqbResInvalidBLOBHandle);
  EXPECT_EQ(engine_->Transactions().Count(), 0);
}

// A truncation to the length a data BLOB has changes nothing and writes no
// page; a shorter one cuts and writes. A file BLOB truncated to its file's
// size still becomes an empty data BLOB.
TEST_F(EngineBLOBs, TruncatingToTheLengthItHasWritesNothing) {
  const std::vector<uint8_t> data = Pattern(5000);
  const uint32_t blob = CreateWith(cursor_, data);
  static int writes = 0;
  writes = 0;
  routines_.Set(&TqbFileRoutines::Write, [](TqbFileInfo* info, int32_t count, const void* buffer) {
    ++writes;
    return qbioWrite(info, count, buffer);
  });
  EXPECT_EQ(engine_->TruncateBLOB(cursor_, blob, 5000), kqbResSuccess);
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(Contents(cursor_, blob), data);
  EXPECT_EQ(engine_->TruncateBLOB(cursor_, blob, 4000), kqbResSuccess);
  EXPECT_GT(writes, 0);
  EXPECT_EQ(Contents(cursor_, blob), std::vector<uint8_t>(data.begin(), data.begin() + 4000));
  EXPECT_EQ(engine_->TruncateBLOB(cursor_, blob, 4001), kqbResInvalidBLOBLength);

  WriteOutsideFile(dir_ / "five.txt", "12345");
  uint32_t file_blob = 0;
  ASSERT_EQ(engine_->AddFileBLOB(cursor_, "five.txt", file_blob), kqbResSuccess);
  EXPECT_EQ(Length(cursor_, file_blob), 5);
  EXPECT_EQ(engine_->TruncateBLOB(cursor_, file_blob, 5), kqbResSuccess);
  EXPECT_EQ(Length(cursor_, file_blob), 0);
  EXPECT_EQ(engine_->Transactions().Count(), 0);
}

TEST_F(EngineBLOBs, ReadNearTheEndReturnsTheRemainder) {
  const std::vector<uint8_t> data = Pattern(1000);
  const uint32_t blob = CreateWith(cursor_, data);
  std::vector<uint8_t> buffer(100, 0xEE);
  int32_t read = -1;
  ASSERT_EQ(engine_->ReadBLOB(cursor_, blob, 990, buffer, read), kqbResSuccess);
  ASSERT_EQ(read, 10);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 10, data.begin() + 990));
  EXPECT_EQ(buffer[10], 0xEE);
  EXPECT_EQ(engine_->ReadBLOB(cursor_, blob, 1000, buffer, read), kqbResSuccess);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(engine_->ReadBLOB(0, blob, 0, buffer, read), kqbResInvalidHandle);
}

TEST_F(EngineBLOBs, BLOBsLiveInTheFileTheDictionaryNames) {
  auto dictionary = PeopleDictionary();
  dictionary->DefineFile("Blobs", "QBB", 4096, qbfileBlobs);
  ASSERT_EQ(engine_->BuildTable(db_, false, *dictionary, "memos"), kqbResSuccess);
  const uint32_t memos = Open("memos");
  const auto data_size = std::filesystem::file_size(dir_ / "memos.QBD");
  const uint32_t blob = CreateWith(memos, Pattern(9000));
  EXPECT_EQ(DiskHeaderWord("memos.QBB", kqbhwBLOBCount), 1u);
  EXPECT_EQ(DiskHeaderWord("memos.QBD", kqbhwBLOBCount), 0u);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "memos.QBD"), data_size);
  EXPECT_EQ(Contents(memos, blob), Pattern(9000));
}

// ---- File BLOBs -----------------------------------------------------------------------

TEST_F(EngineBLOBs, FileBLOBsReadTheirFileAndStayInsideTheFolder) {
  WriteOutsideFile(dir_ / "notes.txt", "hello, file");
  uint32_t blob = 0;
  ASSERT_EQ(engine_->AddFileBLOB(cursor_, "notes.txt", blob), kqbResSuccess);
  EXPECT_EQ(Contents(cursor_, blob), Bytes("hello, file"));
  WriteOutsideFile(dir_ / "notes.txt", "changed");
  EXPECT_EQ(Contents(cursor_, blob), Bytes("changed"));

  // Names that would leave the folder, and empty ones, are refused.
  std::filesystem::create_directories(dir_ / "sub");
  for (const std::string& name :
       {std::string("../notes.txt"), std::string("sub/../../x"), std::string("/etc/hostname"),
        std::string("\\etc\\hostname"), std::string(), std::string(256, 'n')}) {
    uint32_t refused = 5;
    EXPECT_NE(engine_->AddFileBLOB(cursor_, name, refused), kqbResSuccess) << name;
    EXPECT_EQ(refused, 0u) << name;
  }
  EXPECT_EQ(engine_->Transactions().Count(), 0);
  EXPECT_EQ(DiskHeaderWord("people.QBD", kqbhwBLOBCount), 1u);

  // A file that has gone answers the outside-file code.
  std::filesystem::remove(dir_ / "notes.txt");
  int32_t length = 0;
  EXPECT_EQ(engine_->GetBLOBLength(cursor_, blob, length), kqbResFileBLOBOpen);
  // A file too large for a 32-bit length is not reported with a wrapped one.
  WriteOutsideFile(dir_ / "huge.bin", "");
  std::filesystem::resize_file(dir_ / "huge.bin", uint64_t{3} << 30);  // sparse
  uint32_t huge = 0;
  ASSERT_EQ(engine_->AddFileBLOB(cursor_, "huge.bin", huge), kqbResSuccess);
  length = 5;
  EXPECT_EQ(engine_->GetBLOBLength(cursor_, huge, length), kqbResInvalidBLOBLength);
  EXPECT_EQ(length, 0);
}

// A file BLOB naming a FIFO, or a link out of the folder, answers the BLOB
// open code at once: the engine lock is never held in a waiting open, and
// the next request of any client is served.
TEST_F(EngineBLOBs, AFileBLOBNeverWaitsAndNeverLeavesTheFolder) {
  alarm(20);  // a waiting open would hang here: the alarm ends the test instead
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  std::filesystem::create_symlink("/etc/hostname", dir_ / "host");
  for (const char* name : {"pipe", "host"}) {
    SCOPED_TRACE(name);
    uint32_t blob = 0;
    ASSERT_EQ(engine_->AddFileBLOB(cursor_, name, blob), kqbResSuccess);
    int32_t length = 5;
    EXPECT_EQ(engine_->GetBLOBLength(cursor_, blob, length), kqbResFileBLOBOpen);
    EXPECT_EQ(length, 0);
    std::vector<uint8_t> buffer(8);
    int32_t read = 5;
    EXPECT_EQ(engine_->ReadBLOB(cursor_, blob, 0, buffer, read), kqbResFileBLOBOpen);
    EXPECT_EQ(read, 0);
  }
  InsertPerson(cursor_, Person(1, "after"));
  alarm(0);
}

// ---- CopyBLOB ---------------------------------------------------------------------------

class EngineCopyBLOB : public EngineBLOBs {
 protected:
  void SetUp() override {
    EngineBLOBs::SetUp();
    BuildPeople("copies");
    target_ = Open("copies");
  }
  uint32_t target_ = 0;
};

TEST_F(EngineCopyBLOB, CopiesThroughTheBufferInChunks) {
  const std::vector<uint8_t> data = Pattern(5000);
  const uint32_t source = CreateWith(cursor_, data);
  uint32_t target = Create(target_);
  std::vector<uint8_t> buffer(2048, 0);
  ASSERT_EQ(engine_->CopyBLOB(cursor_, target_, buffer, target, source), kqbResSuccess);
  EXPECT_EQ(Contents(target_, target), data);
  // Chunks of 2048, 2048 and 904: the last one covers the buffer's first
  // 904 bytes, the second one's tail is still behind it.
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 904, data.begin() + 4096));
  EXPECT_TRUE(std::equal(buffer.begin() + 904, buffer.end(), data.begin() + 2048 + 904));
  EXPECT_EQ(engine_->Transactions().Count(), 0);

  // An empty BLOB copies to an empty one; a big buffer takes one chunk.
  const uint32_t empty = Create(cursor_);
  uint32_t second = Create(target_);
  ASSERT_EQ(engine_->CopyBLOB(cursor_, target_, buffer, second, empty), kqbResSuccess);
  EXPECT_EQ(Length(target_, second), 0);
  std::vector<uint8_t> big(8192);
  ASSERT_EQ(engine_->CopyBLOB(cursor_, target_, big, second, source), kqbResSuccess);
  EXPECT_EQ(Contents(target_, second), data);
}

TEST_F(EngineCopyBLOB, RefusesAZeroBufferAndUnknownCursors) {
  const uint32_t source = CreateWith(cursor_, Pattern(10));
  uint32_t target = Create(target_);
  std::vector<uint8_t> buffer(16);
  EXPECT_EQ(engine_->CopyBLOB(cursor_, target_, {}, target, source), kqbResInvalidParameter);
  EXPECT_EQ(Length(target_, target), 0);
  EXPECT_EQ(engine_->CopyBLOB(0, target_, buffer, target, source), kqbResInvalidHandle);
  EXPECT_EQ(engine_->CopyBLOB(cursor_, 0, buffer, target, source), kqbResInvalidHandle);
  // A source BLOB that is not there.
  EXPECT_NE(engine_->CopyBLOB(cursor_, target_, buffer, target, source + 1), kqbResSuccess);
  // A read-only target refuses the writes.
  const uint32_t read_only = Open("copies", 0, kqbOpenReadOnly);
  EXPECT_EQ(engine_->CopyBLOB(cursor_, read_only, buffer, target, source), kqbResReadOnlyTable);
}

TEST_F(EngineCopyBLOB, AFileBLOBCopiesAsAFileBLOBOfTheSameName) {
  WriteOutsideFile(dir_ / "doc.txt", "outside");
  uint32_t source = 0;
  ASSERT_EQ(engine_->AddFileBLOB(cursor_, "doc.txt", source), kqbResSuccess);
  const uint32_t placeholder = Create(target_);
  uint32_t target = placeholder;
  std::vector<uint8_t> buffer(4);
  ASSERT_EQ(engine_->CopyBLOB(cursor_, target_, buffer, target, source), kqbResSuccess);
  EXPECT_NE(target, placeholder);
  EXPECT_EQ(Contents(target_, target), Bytes("outside"));
  // It names the file: a change of the file shows through it.
  WriteOutsideFile(dir_ / "doc.txt", "rewritten");
  EXPECT_EQ(Contents(target_, target), Bytes("rewritten"));
  // The empty BLOB made for the copy was freed, not left behind.
  EXPECT_EQ(DiskHeaderWord("copies.QBD", kqbhwBLOBCount), 1u);
  EXPECT_EQ(Create(target_), placeholder);
}

TEST_F(EngineCopyBLOB, AFileBLOBCopiedToAnotherFolderCopiesItsContents) {
  // The name is relative to the source's folder: in another folder it would
  // name another file, so the contents are copied.
  const std::filesystem::path other = dir_ / "other";
  std::filesystem::create_directories(other);
  uint32_t other_db = 0;
  ASSERT_EQ(engine_->DatabaseOpenNoAlias(kClient, other.string(), kqbOpenReadWrite,
                                         kqbShareShared, other_db),
            kqbResSuccess);
  ASSERT_EQ(engine_->BuildTable(other_db, false, *PeopleDictionary(), "people"), kqbResSuccess);
  const uint32_t far = Open("people", 0, kqbOpenReadWrite, kqbShareShared, other_db);
  WriteOutsideFile(dir_ / "doc.txt", "source folder");
  WriteOutsideFile(other / "doc.txt", "other folder");
  uint32_t source = 0;
  ASSERT_EQ(engine_->AddFileBLOB(cursor_, "doc.txt", source), kqbResSuccess);
  uint32_t target = Create(far);
  std::vector<uint8_t> buffer(5);
  ASSERT_EQ(engine_->CopyBLOB(cursor_, far, buffer, target, source), kqbResSuccess);
  EXPECT_EQ(Contents(far, target), Bytes("source folder"));
  WriteOutsideFile(dir_ / "doc.txt", "changed");
  EXPECT_EQ(Contents(far, target), Bytes("source folder"));
}

TEST_F(EngineCopyBLOB, AFileThatEndsBeforeItsSizeEndsTheCopy) {
  // A file that reports a size but yields fewer bytes (as a file shrinking
  // meanwhile, or a special file that lies about its size): the copy must
  // stop at the first empty read rather than ask again forever. The file
  // routines read nothing from it.
  const std::filesystem::path other = dir_ / "other";
  std::filesystem::create_directories(other);
  uint32_t other_db = 0;
  ASSERT_EQ(engine_->DatabaseOpenNoAlias(kClient, other.string(), kqbOpenReadWrite,
                                         kqbShareShared, other_db),
            kqbResSuccess);
  ASSERT_EQ(engine_->BuildTable(other_db, false, *PeopleDictionary(), "people"), kqbResSuccess);
  const uint32_t far = Open("people", 0, kqbOpenReadWrite, kqbShareShared, other_db);
  WriteOutsideFile(dir_ / "short.bin", std::string(5000, 's'));
  routines_.Set(&TqbFileRoutines::Read,
                [](TqbFileInfo* info, int32_t count, void* buffer) -> int32_t {
                  if (qbFileInfoName(info).ends_with("/short.bin")) return 0;
                  return qbioRead(info, count, buffer);
                });
  uint32_t source = 0;
  ASSERT_EQ(engine_->AddFileBLOB(cursor_, "short.bin", source), kqbResSuccess);
  uint32_t target = Create(far);
  std::vector<uint8_t> buffer(4096);
  EXPECT_EQ(engine_->CopyBLOB(cursor_, far, buffer, target, source), kqbResBLOBError);
}

}  // namespace
}  // namespace qbtest
