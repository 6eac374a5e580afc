// The program's command-line arguments, as the kernel keeps them.
//
// The engine reads the program's first argument (the server's settings file)
// deep inside a library call, where main's argv is out of reach: the
// arguments are read from /proc/self/cmdline, which holds them as the
// process was started (NUL-separated, unchanged by anything the program did
// to argv since). Bytes are passed on unchanged.
#ifndef QB_PLATFORM_PROGRAM_ARGUMENTS_H_
#define QB_PLATFORM_PROGRAM_ARGUMENTS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Every argument, the program's name first; empty when /proc cannot be read.
std::vector<std::string> ProgramArguments();

// Argument |n| (0 the program's name, 1 the first argument); none when the
// program has fewer arguments.
std::optional<std::string> ProgramArgument(size_t n);

}  // namespace platform

#endif  // QB_PLATFORM_PROGRAM_ARGUMENTS_H_
