// Shared pieces of the fuzz targets and the seed generator.
//
// Table bundles. A table is one to several files (the data file, a BLOB
// file, index files), but a fuzzer input is one string of bytes. A bundle
// holds them all: the data file's bytes first, then for every further file
// the marker kBundleMarker, its three-character extension and its bytes. A
// piece whose extension is not three name characters (letters, digits, '_',
// '$') is dropped, and so is a second piece of an extension already given
// (without case), so that a bundle always names distinct plain files inside
// the scratch folder.
//
// Failures. A fuzz body that meets something the engine promises never to
// do (an exception outside the allowed families, a round trip that changes
// the data) calls Fail, which prints the reason and aborts: the fuzzer
// records the input as a crash.
#ifndef QB_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define QB_TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qbfuzz {

inline constexpr std::string_view kBundleMarker = "\n%QBFILE";

struct BundleFile {
  std::string extension;  // "QBD" for the first piece
  std::span<const uint8_t> bytes;
};

// The files of |input| (the first is always there, extension "QBD").
std::vector<BundleFile> SplitBundle(std::span<const uint8_t> input);
// A bundle of |files| (the first one's extension is not stored).
std::vector<uint8_t> PackBundle(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files);

// A folder of this process's own under the system's scratch space (RAM
// backed when the machine has /dev/shm), made at first use and removed at
// normal exit.
const std::filesystem::path& ScratchFolder();
// Removes everything inside the scratch folder.
void ClearScratchFolder();

// Writes |bytes| to |path| (replacing it); aborts through Fail when the
// file cannot be written.
void WriteFileBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);

// True when the environment variable QB_FUZZ_SOUND_INPUTS is set: the
// replay of the generated seeds, where every input is sound and any refusal
// by the engine is a failure of the harness.
bool SoundInputsExpected();

// Prints |what| (and |detail|) to stderr and aborts.
[[noreturn]] void Fail(std::string_view what, std::string_view detail = {});

}  // namespace qbfuzz

#endif  // QB_TESTS_FUZZ_FUZZ_SUPPORT_H_
