// outcome.cpp: see outcome.h.
#include "outcome.h"

namespace varctl {

// Gives each kind of outcome its exit status; a value outside the enumerators falls past the
// switch and counts as a server failure.
ExitStatus ExitStatusOf(const Outcome &outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::kOk: return kExitOk;
    case Outcome::Kind::kResult: return kExitResult;
    case Outcome::Kind::kUsage: return kExitUsage;
    case Outcome::Kind::kNoAnswer: return kExitNoAnswer;
    case Outcome::Kind::kServer: return kExitServer;
  }
  return kExitServer;
}

}  // namespace varctl
