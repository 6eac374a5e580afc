// Shared fixture of the table-file tests: a buffer manager inside one engine
// operation, a transaction, tables built in the test folder, commits, a
// reopen through a fresh buffer manager, and byte patches of files on disk.
#ifndef QB_TESTS_SERVER_STORAGE_TABLE_TEST_SUPPORT_H_
#define QB_TESTS_SERVER_STORAGE_TABLE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/exceptions.h"
#include "foundation/string_tables.h"
#include "platform/byte_order.h"
#include "server/storage/buffer_manager.h"
#include "server/storage/table_file.h"
#include "tests/server/storage/file_test_support.h"

namespace qbtest {

// The engine exception (of any table) that |body| raises, or nothing.
template <typename F>
std::optional<EqbException> RaisedByEngine(F body) {
  try {
    body();
  } catch (const EqbException& e) {
    return e;
  }
  return std::nullopt;
}

// Expects |e| to be message |id| of |table|.
template <typename E>
void ExpectMessage(const std::optional<E>& e, int32_t id,
                   const TbwStringResource& table = qbServerStringTable()) {
  ASSERT_TRUE(e.has_value()) << "nothing raised, expected message " << id;
  EXPECT_EQ(e->MessageNumber(), id) << e->what();
  EXPECT_EQ(&e->Table(), &table) << e->what();
}

// A dictionary whose records are |record_length| bytes (one bytes field and
// the one-byte null bitmap), file 0 of |block_size|.
inline std::unique_ptr<TqbServerDataDict> RecordDictionary(int32_t block_size,
                                                           int32_t record_length) {
  auto dictionary = std::make_unique<TqbServerDataDict>(block_size);
  dictionary->DefineField("Data", "", qbfldBytes, record_length - 1, 0, false);
  return dictionary;
}

class TableTest : public FileTest {
 protected:
  static constexpr uint32_t kTransaction = 7;

  void SetUp() override {
    FileTest::SetUp();
    NewBufferManager();
  }
  void TearDown() override {
    DropBufferManager();
    FileTest::TearDown();
  }

  void NewBufferManager() {
    manager_ = std::make_unique<TqbBufferManager>();
    manager_->BeginUse();
    manager_->StartTransaction(kTransaction, false, "");
  }
  void DropBufferManager() {
    qbCloseTableFiles(files_);
    if (manager_ != nullptr) manager_->EndUse();
    manager_.reset();
  }

  // Builds table |name| from |dictionary| (inside the transaction).
  void Build(const std::string& name, TqbServerDataDict& dictionary) {
    files_ =
        qbBuildTableFiles(dir_.string(), name, dictionary, manager_.get(), kTransaction, false, 0);
  }
  // A table "cards" of records of |record_length| bytes, committed.
  void BuildCards(int32_t block_size = 4096, int32_t record_length = 100) {
    auto dictionary = RecordDictionary(block_size, record_length);
    Build("cards", *dictionary);
    Commit();
  }

  // Commits the transaction and starts it again.
  void Commit() {
    manager_->Commit(kTransaction);
    manager_->StartTransaction(kTransaction, false, "");
  }
  // Ends the engine operation and starts the next one (pages may be reused).
  void NextOperation() {
    manager_->EndUse();
    manager_->BeginUse();
  }

  // Closes the table (changes not committed are lost) and opens it again
  // through a fresh buffer manager; the dictionary read goes to |dictionary_|.
  void Reopen(const std::string& name = "cards") {
    DropBufferManager();
    NewBufferManager();
    dictionary_ = std::make_unique<TqbServerDataDict>();
    files_ = qbOpenTableFiles(dir_.string(), name, *dictionary_, manager_.get(), kTransaction);
  }

  TqbFileInfo* File(size_t i = 0) { return files_.at(i).get(); }
  uint32_t HeaderWord(int word, size_t i = 0) {
    return qbBlockWord(qbReadHeader(File(i), false), word);
  }

  // Overwrites the 32-bit word at byte |offset| of file |name| on disk.
  void PatchWord(const std::string& name, int64_t offset, uint32_t value) const {
    std::fstream f(dir_ / name, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t bytes[4];
    platform::StoreU32LE(bytes, value);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(bytes), 4);
  }
  uint32_t ReadWord(const std::string& name, int64_t offset) const {
    std::ifstream f(dir_ / name, std::ios::binary);
    uint8_t bytes[4] = {};
    f.seekg(offset);
    f.read(reinterpret_cast<char*>(bytes), 4);
    return platform::LoadU32LE(bytes);
  }

  std::unique_ptr<TqbBufferManager> manager_;
  std::vector<TqbFileInfoPtr> files_;
  std::unique_ptr<TqbServerDataDict> dictionary_;
};

}  // namespace qbtest

#endif  // QB_TESTS_SERVER_STORAGE_TABLE_TEST_SUPPORT_H_
