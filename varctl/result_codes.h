// result_codes.h: names and meanings of the codes a peer meets, libvar's
// result codes and quillo's statuses alike.
#ifndef VARCTL_RESULT_CODES_H_
#define VARCTL_RESULT_CODES_H_

#include <string>

namespace varctl {

// "VAR_ERR_NOT_FOUND", "QUILLO_ERR_TIMEOUT"; empty for a number neither knows.
std::string CodeName(int code);
// "no variable has this name or id"; empty for a number neither knows.
std::string CodeMeaning(int code);
// "VAR_ERR_NOT_FOUND: no variable has this name or id", or "code N".
std::string CodeMessage(int code);

}  // namespace varctl

#endif  // VARCTL_RESULT_CODES_H_
