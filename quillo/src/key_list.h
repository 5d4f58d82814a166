// key_list.h: the client keys a server accepts, each with its role.
//
// The list is a text file, one key a line:
//
//   Z85-PUBLIC-KEY ROLE [COMMENT...]
//
// ROLE is "read" or "write"; the comment (a name for the peer, say) is
// free text. Blank lines and lines starting with '#' are skipped. A line
// that does not parse, a key listed twice and a list without any key are
// errors that name the line, never the key.
#ifndef QUILLO_KEY_LIST_H_
#define QUILLO_KEY_LIST_H_

#include <optional>
#include <string>
#include <vector>

#include "access_policy.h"
#include "curve_key.h"

namespace quillo {

class KeyList {
 public:
  // True and the list replaced, or false with the reason in *error.
  bool Load(const std::string &path, std::string *error);
  // Parses the text of a list file; `path` only names it in errors.
  bool Parse(const std::string &text, const std::string &path, std::string *error);

  // Adds a key that was not on the list; false when it was.
  bool Add(const CurveKey &key, Role role);

  // The role of an accepted key, or nothing for a key not on the list.
  std::optional<Role> Find(const CurveKey &key) const;

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    CurveKey key;
    Role role;
  };
  std::vector<Entry> entries_;
};

}  // namespace quillo

#endif  // QUILLO_KEY_LIST_H_
