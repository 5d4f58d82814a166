// registry_copy.cpp: the bridge's copy of a host's registry.
#include "registry_copy.h"

namespace varbridge {

// Both maps go together, so no name is left pointing to a missing id.
void RegistryCopy::Clear() {
  by_id_.clear();
  id_by_name_.clear();
}

// The answered reference stays valid while other variables are added, until Clear.
BridgedVariable &RegistryCopy::Put(const BridgedVariable &variable) {
  auto [place, added] = by_id_.try_emplace(variable.id, variable);
  if (!added) {
    if (place->second.name != variable.name) id_by_name_.erase(place->second.name);
    place->second = variable;
  }
  id_by_name_[variable.name] = variable.id;
  return place->second;
}

void RegistryCopy::Rename(BridgedVariable &variable, const std::string &name) {
  const auto held = id_by_name_.find(variable.name);
  // The old name may already belong to another variable: if 2 took "a" before 1 left it, the entry
  // names 2 and must stay.
  if (held != id_by_name_.end() && held->second == variable.id) id_by_name_.erase(held);
  variable.name = name;
  id_by_name_[name] = variable.id;
}

BridgedVariable *RegistryCopy::Find(int32_t id) {
  const auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : &found->second;
}

BridgedVariable *RegistryCopy::FindName(const std::string &name) {
  const auto found = id_by_name_.find(name);
  return found == id_by_name_.end() ? nullptr : Find(found->second);
}

}  // namespace varbridge
