/*
 * line_format.h: the layout of every line the log writes.
 *
 * A line reads "[2024-05-01 12:00:00.123] " (local time, to the
 * millisecond), then the payload the log composed ("[info] text"), then a
 * newline. The text before the milliseconds changes once a second, so it is
 * composed once a second and copied for every line in between: at start-up
 * a million lines pass through here, and a general pattern formatter
 * spends more on them than the rest of the log does.
 */
#ifndef LUMBRA_SRC_LINE_FORMAT_H
#define LUMBRA_SRC_LINE_FORMAT_H

#include <chrono>
#include <memory>

#include <spdlog/formatter.h>

namespace lumbra {

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg &message, spdlog::memory_buf_t &dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  void ComposeSecond(std::chrono::seconds second);

  // "[YYYY-mm-dd HH:MM:SS." for the second last composed: 21 characters,
  // and room for any year an int holds.
  std::chrono::seconds second_{-1};  // none composed yet
  char second_text_[48] = {};
  std::size_t second_length_ = 0;
};

}  // namespace lumbra

#endif  // LUMBRA_SRC_LINE_FORMAT_H
