// The system's random source, behind a seam that tests replace.
//
// The communications layer draws the key seed of a server's scrambling from
// here, never from the clock, so that the seed cannot be guessed from the
// time the server started.
#ifndef QB_PLATFORM_RANDOM_SOURCE_H_
#define QB_PLATFORM_RANDOM_SOURCE_H_

#include <cstddef>

namespace platform {

// Fills |buffer| with |count| bytes from the kernel's random source
// (getrandom), or from the installed test source. False when the source
// fails; the buffer's contents are then undefined.
bool FillRandom(void* buffer, size_t count);

// A replacement source for tests, with FillRandom's contract.
using RandomSource = bool (*)(void* buffer, size_t count);

// Installs |source|; nullptr restores the kernel's source. Thread-safe.
void SetRandomSource(RandomSource source);

}  // namespace platform

#endif  // QB_PLATFORM_RANDOM_SOURCE_H_
