// Bundles, the scratch folder and failure reports of the fuzz targets.
#include "tests/fuzz/fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace qbfuzz {
namespace {

// Plain ASCII ranges, so the locale has no say; '.' and '/' are refused, which keeps an extension
// from forming a path.
bool IsNameChar(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$';
}

// The four-iterator form of equal also compares lengths, so a shorter extension never matches as a
// prefix.
bool SameExtension(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    return up(x) == up(y);
  });
}

// Owns the scratch folder and removes it when the program ends normally.
struct Scratch {
  Scratch() {
    std::error_code error;
    std::filesystem::path base = "/dev/shm";
    // A folder that exists but cannot be written to also falls back to the system's temporary
    // folder.
    if (!std::filesystem::is_directory(base, error) || ::access(base.c_str(), W_OK) != 0) {
      base = std::filesystem::temp_directory_path();
    }
    // The process id keeps fuzzers running side by side apart; leftovers under a reused id are
    // removed first.
    path = base / ("qb_fuzz_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path, error);
    std::filesystem::create_directories(path, error);
    if (error) Fail("cannot make the scratch folder", path.string());
  }
  ~Scratch() {
    std::error_code error;
    std::filesystem::remove_all(path, error);
  }
  std::filesystem::path path;
};

}  // namespace

// The pieces are views into the input, not copies, so the input must outlive them. For "ab", the
// marker, "idx", "cd": the marker is found at 2, giving QBD the bytes 0 to 2; start moves to 10,
// the extension is read there, and the last piece begins at 13.
std::vector<BundleFile> SplitBundle(std::span<const uint8_t> input) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  std::vector<BundleFile> files;
  size_t start = 0;
  std::string extension = "QBD";
  for (;;) {
    const size_t marker = text.find(kBundleMarker, start);
    const size_t end = marker == std::string_view::npos ? text.size() : marker;
    const bool known = std::any_of(files.begin(), files.end(), [&](const BundleFile& f) {
      return SameExtension(f.extension, extension);
    });
    // An empty extension marks a piece to drop. The first piece always passes, and a later "qbd"
    // counts as known.
    if (!extension.empty() && !known) files.push_back({extension, input.subspan(start, end - start)});
    if (marker == std::string_view::npos) break;
    start = marker + kBundleMarker.size();
    extension.clear();
    if (start + 3 <= text.size() && IsNameChar(input[start]) && IsNameChar(input[start + 1]) &&
        IsNameChar(input[start + 2])) {
      extension.assign(text.substr(start, 3));
    }
    // The three bytes are skipped even when they are no valid extension. The clamp keeps start
    // within the text when fewer follow, so that end - start cannot wrap around.
    start = std::min(start + 3, text.size());
  }
  return files;
}

// SplitBundle gives the same files back only if the later extensions are distinct, valid and not
// QBD, and no content holds the marker.
std::vector<uint8_t> PackBundle(
    const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) {
      out.insert(out.end(), kBundleMarker.begin(), kBundleMarker.end());
      out.insert(out.end(), files[i].first.begin(), files[i].first.end());
    }
    out.insert(out.end(), files[i].second.begin(), files[i].second.end());
  }
  return out;
}

const std::filesystem::path& ScratchFolder() {
  static Scratch scratch;
  return scratch.path;
}

void ClearScratchFolder() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(ScratchFolder(), error)) {
    std::filesystem::remove_all(entry.path(), error);
  }
}

void WriteFileBytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state, so this one check covers it too.
  if (!out) Fail("cannot write", path.string());
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read", path.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool SoundInputsExpected() {
  // Looked up once; any value counts, even an empty one.
  static const bool expected = std::getenv("QB_FUZZ_SOUND_INPUTS") != nullptr;
  return expected;
}

void Fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "FUZZ FAILURE: %.*s%s%.*s\n", static_cast<int>(what.size()), what.data(),
               detail.empty() ? "" : ": ", static_cast<int>(detail.size()), detail.data());
  // Static destructors do not run on abort, so the scratch folder stays behind.
  std::abort();
}

}  // namespace qbfuzz
