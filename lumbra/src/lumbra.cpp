/*
 * lumbra.cpp: the exported entry point of liblumbra.
 *
 * Nothing is thrown across the C boundary: a failure of the log (memory, a
 * file that cannot be made) becomes a non-zero answer.
 */
#include "lumbra.h"

#include "trace_log.h"

namespace {

constexpr int kLogged = 0;
constexpr int kNoText = -1;
constexpr int kLogFailed = -2;

}  // namespace

extern "C" int traces(int level, const char *text) noexcept {
  if (text == nullptr) return kNoText;
  try {
    return lumbra::TheTraceLog().Write(level, text) ? kLogged : kLogFailed;
  } catch (...) {
    return kLogFailed;
  }
}

extern "C" int traces_kept(int level) noexcept {
  try {
    return lumbra::TheTraceLog().Keeps(level) ? 1 : 0;
  } catch (...) {
    return 1;  // let traces() itself answer the failure
  }
}
