/*
 * buffered_stderr_sink.h: a sink that gathers lines for stderr in memory
 * and hands them over in one write when it is flushed or its buffer fills.
 *
 * stderr is unbuffered, so spdlog's own stderr sink makes one system call
 * per line; a host that creates a million variables at start-up would wait
 * on the terminal for each one. The logger decides when to flush.
 */
#ifndef LUMBRA_SRC_BUFFERED_STDERR_SINK_H
#define LUMBRA_SRC_BUFFERED_STDERR_SINK_H

#include <cstddef>
#include <string>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace lumbra {

// It takes no lock of its own: the log holds one over every use of it.
class BufferedStderrSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  BufferedStderrSink();

 protected:
  void sink_it_(const spdlog::details::log_msg &message) override;
  void flush_() override;

 private:
  // Written out whenever this much has gathered, flushed or not.
  static constexpr std::size_t kCapacity = 64 * 1024;

  std::string pending_;
};

}  // namespace lumbra

#endif  // LUMBRA_SRC_BUFFERED_STDERR_SINK_H
