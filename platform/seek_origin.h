// Where a seek counts from: shared by files and memory streams.
#ifndef QB_PLATFORM_SEEK_ORIGIN_H_
#define QB_PLATFORM_SEEK_ORIGIN_H_

namespace platform {

enum class SeekOrigin { kBegin, kCurrent, kEnd };

}  // namespace platform

#endif  // QB_PLATFORM_SEEK_ORIGIN_H_
