// registry_copy.h: the bridge's copy of one host's registry, as the watch
// delivered it: every variable with its latest value, type, flags and
// description, in ascending id.
//
// The copy is what every birth and every republished retained state is made
// from, so a slow or absent broker never loses the latest state: changes
// that could not be sent are still here.
#ifndef VARBRIDGE_REGISTRY_COPY_H_
#define VARBRIDGE_REGISTRY_COPY_H_

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "var.h"

namespace varbridge {

struct BridgedVariable {
  int32_t id = 0;
  int32_t type = VAR_TYPE_STRING;
  bool locked = false;
  bool persist = false;
  std::string name;
  std::string desc;
  std::string value;
  uint64_t seq = 0;         // the feed's number of its latest change
  uint64_t changed_ms = 0;  // when the bridge learnt that value (ms since 1970)
};

class RegistryCopy {
 public:
  using ById = std::map<int32_t, BridgedVariable>;

  void Clear();
  // Adds or replaces the variable; answers it.
  BridgedVariable &Put(const BridgedVariable &variable);
  // Replaces the name of a variable held under another one.
  void Rename(BridgedVariable &variable, const std::string &name);

  BridgedVariable *Find(int32_t id);
  BridgedVariable *FindName(const std::string &name);
  const ById &variables() const { return by_id_; }
  size_t size() const { return by_id_.size(); }

 private:
  ById by_id_;
  std::unordered_map<std::string, int32_t> id_by_name_;
};

}  // namespace varbridge

#endif  // VARBRIDGE_REGISTRY_COPY_H_
