/*
 * problem_report.cpp: writing each distinct problem to stderr once.
 */
#include "problem_report.h"

#include <cstdio>
#include <string_view>

namespace ardeno {

void ProblemReport::Report(const std::string &path, const std::string &problem,
                           std::size_t fingerprint) {
  const auto last = last_.find(path);
  // The text and the fingerprint must both match for a report to be skipped, so an edited file
  // with the same problem is reported again.
  if (last != last_.end() && last->second.problem == problem &&
      last->second.fingerprint == fingerprint) {
    return;
  }
  std::string_view rest(problem);
  // A final newline adds no blank line: "a\nb\n" prints two lines. An empty problem prints nothing
  // but is still remembered below.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    std::fprintf(stderr, "ardeno: %.*s\n", static_cast<int>(line.size()), line.data());
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  last_[path] = {problem, fingerprint};
}

void ProblemReport::Forget(const std::string &path) { last_.erase(path); }

}  // namespace ardeno
