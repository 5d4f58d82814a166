// handler_table.h: procedure names and their handlers.
//
// Written by registrations on the host's threads, read by every serving
// thread for every request. A serving thread keeps a copy of its own and
// takes a fresh one only when the table's version has moved, so the hot
// path reads one shared counter and no lock.
#ifndef QUILLO_HANDLER_TABLE_H_
#define QUILLO_HANDLER_TABLE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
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

using HandlerMap = std::map<std::string, Procedure, std::less<>>;

class HandlerTable {
 public:
  // Registering a name again replaces its handler and kind.
  void Set(std::string_view name, quillo_handler handler, ProcedureKind kind);
  // Moves with every Set.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }
  // A copy of the table and the version it is of.
  void CopyTo(HandlerMap *copy, uint64_t *version) const;

 private:
  mutable std::mutex mutex_;
  HandlerMap handlers_;  // guarded by mutex_
  std::atomic<uint64_t> version_{0};
};

// One serving thread's copy of the table.
class HandlerView {
 public:
  explicit HandlerView(const HandlerTable &table) : table_(table) {}
  // The procedure; its handler is null when none is registered under the name.
  Procedure Find(std::string_view name);

 private:
  const HandlerTable &table_;
  HandlerMap copy_;
  uint64_t version_ = UINT64_MAX;
};

}  // namespace quillo

#endif  // QUILLO_HANDLER_TABLE_H_
