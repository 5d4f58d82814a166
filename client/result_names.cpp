// result_names.cpp: the library's version, and the names and meanings of
// the codes its functions answer: libvar's from var.h, the transport's from
// libquillo.
#include "call.h"

namespace {

struct CodeEntry {
  int32_t code;
  const char *name;
  const char *meaning;
};

constexpr CodeEntry kVarCodes[] = {
    {VAR_OK, "VAR_OK", "success"},
    {VAR_ERR_MISSED, "VAR_ERR_MISSED", "the journal no longer holds the events after this position"},
    {VAR_ERR_FILE, "VAR_ERR_FILE", "the variable file cannot be read or written whole, or has the wrong version"},
    {VAR_ERR_OPEN, "VAR_ERR_OPEN", "the variable file cannot be opened"},
    {VAR_ERR_LOCKED, "VAR_ERR_LOCKED", "the variable is locked against writes by name or id"},
    {VAR_ERR_NAME_EXISTS, "VAR_ERR_NAME_EXISTS", "another variable already has this name"},
    {VAR_ERR_BAD_NAME, "VAR_ERR_BAD_NAME", "the name breaks the name syntax"},
    {VAR_ERR_NOT_FOUND, "VAR_ERR_NOT_FOUND", "no variable has this name or id"},
    {VAR_ERR_NO_TRANSPORT, "VAR_ERR_NO_TRANSPORT", "a remote-call function that a handler needs is missing"},
    {VAR_ERR_NOT_INIT, "VAR_ERR_NOT_INIT", "the library is not initialised"},
    {VAR_ERR_WAIT, "VAR_ERR_WAIT", "a wait found the variable not holding the expected integer"},
    {VAR_ERR_PARAM, "VAR_ERR_PARAM", "a missing pointer, an over-long text, or nothing to log"},
};

const CodeEntry *FindVarCode(int32_t code) {
  for (const CodeEntry &entry : kVarCodes) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

extern "C" {

const char *var_client_version(void) { return VAR_CLIENT_VERSION; }

const char *var_client_result_name(int32_t code) {
  const CodeEntry *entry = FindVarCode(code);
  return entry != nullptr ? entry->name : quillo_status_name(code);
}

const char *var_client_result_text(int32_t code) {
  const CodeEntry *entry = FindVarCode(code);
  return entry != nullptr ? entry->meaning : quillo_status_text(code);
}

}  // extern "C"
