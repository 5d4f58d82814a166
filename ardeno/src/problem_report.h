/*
 * problem_report.h: telling the user, once, that a configuration file
 * cannot be used, or which of its lines are ignored.
 *
 * The file is read at every call, so without this a broken file would be
 * reported at every call. A report is repeated only when it differs from
 * the last one for the same path (the file changed, or broke anew after it
 * was mended). Not thread-safe: the caller holds the library's lock.
 */
#ifndef ARDENO_SRC_PROBLEM_REPORT_H
#define ARDENO_SRC_PROBLEM_REPORT_H

#include <cstddef>
#include <map>
#include <string>

namespace ardeno {

class ProblemReport {
 public:
  // Writes the problem to stderr, each of its lines as a line of its own,
  // unless it is what was last reported for this path, about a file with
  // the same fingerprint.
  void Report(const std::string &path, const std::string &problem, std::size_t fingerprint);

  // The file is fine now: a later problem is news again.
  void Forget(const std::string &path);

 private:
  struct LastReport {
    std::string problem;
    std::size_t fingerprint;
  };
  std::map<std::string, LastReport> last_;
};

}  // namespace ardeno

#endif  // ARDENO_SRC_PROBLEM_REPORT_H
