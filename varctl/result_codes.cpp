// result_codes.cpp: see result_codes.h. libvar's codes are listed here from
// var.h; quillo's come from the library itself.
#include "result_codes.h"

#include "quillo_client.h"
#include "var.h"

namespace varctl {
namespace {

struct CodeEntry {
  int code;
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

const CodeEntry *FindVarCode(int code) {
  for (const CodeEntry &entry : kVarCodes) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string CodeName(int code) {
  if (const CodeEntry *entry = FindVarCode(code)) return entry->name;
  const char *name = quillo_status_name(code);
  return name != nullptr ? name : "";
}

std::string CodeMeaning(int code) {
  if (const CodeEntry *entry = FindVarCode(code)) return entry->meaning;
  const char *meaning = quillo_status_text(code);
  return meaning != nullptr ? meaning : "";
}

std::string CodeMessage(int code) {
  const std::string name = CodeName(code);
  if (name.empty()) return "code " + std::to_string(code);
  return name + ": " + CodeMeaning(code);
}

}  // namespace varctl
