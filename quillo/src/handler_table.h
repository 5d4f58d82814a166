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

#include "quillo.h"

namespace quillo {

class HandlerTable {
 public:
  // Registering a name again replaces its handler.
  void Set(std::string_view name, quillo_handler handler);
  // The handler, or null when none is registered under the name.
  quillo_handler Find(std::string_view name) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, quillo_handler, std::less<>> handlers_;  // guarded by mutex_
};

}  // namespace quillo

#endif  // QUILLO_HANDLER_TABLE_H_
