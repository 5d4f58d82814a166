/*
 * line_format.cpp: composing the time of a line, once a second.
 */
#include "line_format.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace lumbra {
namespace {

// Builds each line as time, payload and newline, keeping the text up to the seconds from one call
// to the next. When a message's second differs from the kept one, later or earlier, format() has
// it composed again; otherwise just the three millisecond digits are worked out. The kept text is
// plain member state with no lock here, so two threads must not use one formatter at once.
constexpr int kYearBase = 1900;
constexpr long kMillisPerSecond = 1000;

// Fills from the right, so short values get leading zeros: 42 in 3 digits gives 042. digits must
// not exceed the 8 bytes of text.
void AppendDigits(spdlog::memory_buf_t &dest, long value, int digits) {
  char text[8];
  for (int i = digits - 1; i >= 0; --i) {
    text[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  dest.append(text, text + digits);
}

}  // namespace

void LineFormatter::ComposeSecond(std::chrono::seconds second) {
  const time_t whole = static_cast<time_t>(second.count());
  struct tm local = {};
  localtime_r(&whole, &local);
  const int length = std::snprintf(
      second_text_, sizeof second_text_, "[%d-%02d-%02d %02d:%02d:%02d.", local.tm_year + kYearBase,
      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  second_length_ = length > 0 ? static_cast<std::size_t>(length) : 0;
  second_ = second;
}

void LineFormatter::format(const spdlog::details::log_msg &message, spdlog::memory_buf_t &dest) {
  const auto since_epoch = message.time.time_since_epoch();
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  if (second != second_) ComposeSecond(second);
  // A clock before 1970 is no case the log meets; its lines read .000.
  const long millis = std::clamp<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - second).count(), 0,
      kMillisPerSecond - 1);
  dest.append(second_text_, second_text_ + second_length_);
  AppendDigits(dest, millis, 3);
  static constexpr char kTimeEnd[] = "] ";
  dest.append(kTimeEnd, kTimeEnd + 2);
  dest.append(message.payload.begin(), message.payload.end());
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  return std::make_unique<LineFormatter>();
}

}  // namespace lumbra
