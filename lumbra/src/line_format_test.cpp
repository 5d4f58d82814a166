/*
 * line_format_test.cpp: the line layout against spdlog's own pattern
 * formatter, which wrote the log's lines before, over times that cross
 * milliseconds, seconds, days and years, in an order that goes back as well
 * as forward, so that composing the second once is never seen in a line.
 */
#include "line_format.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Formatted(spdlog::formatter &formatter, const spdlog::details::log_msg &message) {
  spdlog::memory_buf_t out;
  formatter.format(message, out);
  return std::string(out.data(), out.size());
}

TEST(LineFormatTest, EveryLineIsTheOneTheOldPatternWrote) {
  const spdlog::log_clock::time_point new_year{seconds(1798761599)};  // a second before 2027
  const std::vector<spdlog::log_clock::time_point> times = {
      new_year,
      new_year + milliseconds(1),
      new_year + milliseconds(999),
      new_year + milliseconds(1000),  // the next second, day and year
      new_year + std::chrono::microseconds(1000999),
      new_year + seconds(61) + milliseconds(42),
      new_year,                                           // back to a second composed before
      spdlog::log_clock::time_point{seconds(951782400)},  // 2000-02-29
      spdlog::log_clock::time_point{seconds(0)},
      spdlog::log_clock::now(),
  };
  spdlog::pattern_formatter old_pattern("[%Y-%m-%d %H:%M:%S.%e] %v");
  lumbra::LineFormatter formatter;
  const std::string payloads[] = {"[info] read var:101 name:speed initval:12.5", "", "{} %s"};
  for (const auto &time : times) {
    for (const std::string &payload : payloads) {
      const spdlog::details::log_msg message(time, spdlog::source_loc{}, "lumbra",
                                             spdlog::level::info, payload);
      EXPECT_EQ(Formatted(formatter, message), Formatted(old_pattern, message))
          << time.time_since_epoch().count();
    }
  }
  // A clone starts with nothing composed and writes the same lines.
  const auto clone = formatter.clone();
  const spdlog::details::log_msg message(times[5], spdlog::source_loc{}, "lumbra",
                                         spdlog::level::info, payloads[0]);
  EXPECT_EQ(Formatted(*clone, message), Formatted(old_pattern, message));
}

}  // namespace
