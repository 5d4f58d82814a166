// handler_table.h: procedure names and their handlers.
//
// Written by registrations on the host's threads, read by every worker for
// every request; a reader copies the handler out and calls it unlocked, so a
// replacement never waits for a running call and a running call keeps the
// handler it found.
#ifndef QUILLO_HANDLER_TABLE_H_
#define QUILLO_HANDLER_TABLE_H_

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "access_policy.h"
#include "quillo.h"

namespace quillo {

// A registered handler and what it does, for the access check.
struct Procedure {
  quillo_handler handler = nullptr;
  ProcedureKind kind = ProcedureKind::kWrites;
};

class HandlerTable {
 public:
  // Registering a name again replaces its handler and kind.
  void Set(std::string_view name, quillo_handler handler, ProcedureKind kind);
  // The procedure; its handler is null when none is registered under the name.
  Procedure Find(std::string_view name) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, Procedure, std::less<>> handlers_;  // guarded by mutex_
};

}  // namespace quillo

#endif  // QUILLO_HANDLER_TABLE_H_
