// name_patterns.h: shell-style patterns of variable names for get, list and
// watch ('axis0*', 'motor?', 'axis[0-3]'), quoted so that the shell leaves
// them alone. A name holds only letters, digits and '_', so a word with '*',
// '?' or '[' is always a pattern, and a plain name matches only itself.
#ifndef VARCTL_NAME_PATTERNS_H_
#define VARCTL_NAME_PATTERNS_H_

#include <fnmatch.h>

#include <string>

namespace varctl {

inline bool IsPattern(const std::string &word) {
  return word.find_first_of("*?[") != std::string::npos;
}

inline bool NameMatches(const std::string &pattern, const std::string &name) {
  return fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// Whether a name matches any of the patterns; an empty set matches all.
template <typename Patterns>
bool MatchesAny(const Patterns &patterns, const std::string &name) {
  if (patterns.empty()) return true;
  for (const std::string &pattern : patterns)
    if (NameMatches(pattern, name)) return true;
  return false;
}

}  // namespace varctl

#endif  // VARCTL_NAME_PATTERNS_H_
