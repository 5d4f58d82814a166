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

extern "C" int traces_many(int level, const char *texts, size_t size) noexcept {
  if (texts == nullptr || size == 0 || texts[size - 1] != '\0') return kNoText;
  try {
    return lumbra::TheTraceLog().WriteMany(level, std::string_view(texts, size)) ? kLogged
                                                                                 : kLogFailed;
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
