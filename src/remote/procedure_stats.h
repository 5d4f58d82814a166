// procedure_stats.h: registering remote procedures with their statistics.
//
// Each procedure is registered through a wrapper of its own that counts its
// calls and errors and records how long each took, in a histogram of
// log-linear buckets (four to each power of two of microseconds), from which
// the percentiles are read. A call is an error when the handler refused the
// request or the first integer it pushed, its result, was negative.
#ifndef VAR_REMOTE_PROCEDURE_STATS_H_
#define VAR_REMOTE_PROCEDURE_STATS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quillo.h"

struct Procedure {
  const char *name;
  quillo_handler handler;
  bool writes;  // false: the procedure changes nothing
};

struct ProcedureFigures {
  std::string name;
  uint64_t calls;
  uint64_t errors;
  uint64_t p50_us;  // upper bounds of the buckets that hold the percentiles
  uint64_t p99_us;
};

// Forgets every registration: the start of a new one.
void ResetProcedures();
// Registers each procedure after those already registered.
// False when the remote-call library answered that it cannot serve (its
// first registration starts its server).
bool RegisterProcedures(const Procedure *procedures, size_t count);
// Whether a registered procedure changes anything; true for an unknown name.
bool ProcedureWrites(const char *name);
std::vector<ProcedureFigures> ProcedureStatistics();

// Told by the reply of the running call: its first pushed integer.
void NoteResult(int32_t result);

#endif  // VAR_REMOTE_PROCEDURE_STATS_H_
