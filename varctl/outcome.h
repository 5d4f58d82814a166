// outcome.h: what one remote call came to, and the exit status it gives.
//
// Exit statuses, stable for scripts:
//   0  the procedure ran and answered VAR_OK (or its value)
//   1  the procedure answered a result code other than VAR_OK
//   2  the command line was wrong, or a text does not fit its fixed field
//   3  no answer: the server did not reply within the timeout
//   4  the server refused the request, or its reply made no sense
#ifndef VARCTL_OUTCOME_H_
#define VARCTL_OUTCOME_H_

#include <string>

namespace varctl {

enum ExitStatus {
  kExitOk = 0,
  kExitResult = 1,
  kExitUsage = 2,
  kExitNoAnswer = 3,
  kExitServer = 4,
};

struct Outcome {
  enum class Kind {
    kOk,
    kResult,    // code: the procedure's result code
    kUsage,     // message says what is wrong
    kNoAnswer,  // code: the client's QUILLO_ERR_ code
    kServer,    // code: the reply's status; handler_code: the handler's answer
  };

  Kind kind = Kind::kOk;
  int code = 0;
  int handler_code = 0;
  // kUsage: what is wrong; kResult: what the code's meaning leaves unsaid
  // (which text is over which limit), when anything.
  std::string message;
  bool over_limit = false;  // a text longer than its handler's field (kUsage)

  bool ok() const { return kind == Kind::kOk; }

  static Outcome Ok() { return {}; }
  static Outcome Result(int code) { return {Kind::kResult, code, 0, {}, false}; }
  static Outcome Usage(std::string message) {
    return {Kind::kUsage, 0, 0, std::move(message), false};
  }
  static Outcome NoAnswer(int code) { return {Kind::kNoAnswer, code, 0, {}, false}; }
  static Outcome Server(int status, int handler_code) {
    return {Kind::kServer, status, handler_code, {}, false};
  }
};

ExitStatus ExitStatusOf(const Outcome &outcome);

}  // namespace varctl

#endif  // VARCTL_OUTCOME_H_
