// result_codes.cpp: see result_codes.h. The names and meanings are the
// client library's, which knows libvar's codes and the transport's alike.
#include "result_codes.h"

#include "var_client.h"

namespace varctl {

std::string CodeName(int code) {
  const char *name = var_client_result_name(code);
  return name != nullptr ? name : "";
}

std::string CodeMeaning(int code) {
  const char *meaning = var_client_result_text(code);
  return meaning != nullptr ? meaning : "";
}

std::string CodeMessage(int code) {
  const std::string name = CodeName(code);
  if (name.empty()) return "code " + std::to_string(code);
  return name + ": " + CodeMeaning(code);
}

}  // namespace varctl
