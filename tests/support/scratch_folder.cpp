// The scratch folder of a test.
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <system_error>

namespace qbtest {

namespace {

// Keeps letters, digits and '_' of |text|; every other character becomes '_'.
std::string SafeName(std::string_view text) {
  std::string name(text);
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
}

}  // namespace

ScratchFolder::ScratchFolder(std::string_view tag, Place place) : owner_(::getpid()) {
  static std::atomic<unsigned> made{0};
  std::string name = SafeName(tag) + "_" + std::to_string(::getpid());
  if (const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info()) {
    name += "_" + SafeName(info->test_suite_name()) + "_" + SafeName(info->name());
  }
  name += "_" + std::to_string(made.fetch_add(1));
  std::error_code no_memory;
  const std::filesystem::path root =
      place == Place::kMemory && std::filesystem::is_directory("/dev/shm", no_memory)
          ? std::filesystem::path("/dev/shm")
          : std::filesystem::temp_directory_path();
  const std::filesystem::path base = root / name;
  // A folder of this name can only be left from a process of the same id
  // that ended before it removed it.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  path_ = std::filesystem::canonical(base);
}

ScratchFolder::~ScratchFolder() {
  if (::getpid() != owner_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void ScratchFolder::Clear() const {
  std::filesystem::create_directories(path_);
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    std::filesystem::remove_all(entry.path());
  }
}

}  // namespace qbtest
