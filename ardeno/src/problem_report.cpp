/*
 * problem_report.cpp: writing each distinct problem to stderr once.
 */
#include "problem_report.h"

#include <cstdio>

namespace ardeno {

void ProblemReport::Report(const std::string &path, const std::string &problem,
                           std::size_t fingerprint) {
  const auto last = last_.find(path);
  if (last != last_.end() && last->second.problem == problem &&
      last->second.fingerprint == fingerprint) {
    return;
  }
  std::fprintf(stderr, "ardeno: %s\n", problem.c_str());
  last_[path] = {problem, fingerprint};
}

void ProblemReport::Forget(const std::string &path) { last_.erase(path); }

}  // namespace ardeno
