// result_codes.cpp: see result_codes.h. libvar's codes come from the one
// table of common/result_codes/result_names.h; quillo's from the library itself.
#include "result_codes.h"

#include "quillo_client.h"
#include "result_codes/result_names.h"
#include "var.h"

namespace varctl {
using var_results::FindResultName;

std::string CodeName(int code) {
  if (const auto *entry = FindResultName(code)) return entry->name;
  const char *name = quillo_status_name(code);
  return name != nullptr ? name : "";
}

std::string CodeMeaning(int code) {
  if (const auto *entry = FindResultName(code)) return entry->meaning;
  const char *meaning = quillo_status_text(code);
  return meaning != nullptr ? meaning : "";
}

std::string CodeMessage(int code) {
  const std::string name = CodeName(code);
  if (name.empty()) return "code " + std::to_string(code);
  return name + ": " + CodeMeaning(code);
}

}  // namespace varctl
