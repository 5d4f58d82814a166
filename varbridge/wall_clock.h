// wall_clock.h: milliseconds since 1970, the timestamps of every payload.
#ifndef VARBRIDGE_WALL_CLOCK_H_
#define VARBRIDGE_WALL_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace varbridge {

inline uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace varbridge

#endif  // VARBRIDGE_WALL_CLOCK_H_
