// result_names.cpp: the library's version, and the names and meanings of
// the codes its functions answer: libvar's from var.h, the transport's from
// libquillo.
#include "result_codes/result_names.h"
#include "call.h"

using var_results::FindResultName;
using var_results::ResultName;

extern "C" {

const char *var_client_version(void) { return VAR_CLIENT_VERSION; }

const char *var_client_result_name(int32_t code) {
  const ResultName *entry = FindResultName(code);
  return entry != nullptr ? entry->name : quillo_status_name(code);
}

const char *var_client_result_text(int32_t code) {
  const ResultName *entry = FindResultName(code);
  return entry != nullptr ? entry->meaning : quillo_status_text(code);
}

}  // extern "C"
