/*
 * buffered_stderr_sink.cpp: gathering lines and writing them out whole.
 */
#include "buffered_stderr_sink.h"

#include <cerrno>
#include <cstdio>

#include <spdlog/common.h>

namespace lumbra {

BufferedStderrSink::BufferedStderrSink() { pending_.reserve(kCapacity); }

void BufferedStderrSink::sink_it_(const spdlog::details::log_msg &message) {
  spdlog::memory_buf_t line;
  formatter_->format(message, line);
  pending_.append(line.data(), line.size());
  if (pending_.size() >= kCapacity) flush_();
}

// A failed write is reported through spdlog's error handler, as spdlog's
// own sinks do; the lines that could not be written are dropped, so the
// buffer never grows without bound.
void BufferedStderrSink::flush_() {
  if (pending_.empty()) return;
  const std::size_t written = std::fwrite(pending_.data(), 1, pending_.size(), stderr);
  const bool whole = written == pending_.size();
  pending_.clear();
  if (!whole || std::fflush(stderr) != 0) spdlog::throw_spdlog_ex("cannot write to stderr", errno);
}

}  // namespace lumbra
