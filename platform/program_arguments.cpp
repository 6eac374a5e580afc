// The program's arguments from /proc/self/cmdline.
#include "platform/program_arguments.h"

#include <fstream>
#include <iterator>

namespace platform {

std::vector<std::string> ProgramArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  // Each argument ends with a NUL byte (an empty argument is a lone NUL).
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return arguments;
}

std::optional<std::string> ProgramArgument(size_t n) {
  std::vector<std::string> arguments = ProgramArguments();
  if (n >= arguments.size()) return std::nullopt;
  return std::move(arguments[n]);
}

}  // namespace platform
