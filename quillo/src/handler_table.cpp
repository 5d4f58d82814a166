// handler_table.cpp: see handler_table.h.
#include "handler_table.h"

namespace quillo {

void HandlerTable::Set(std::string_view name, quillo_handler handler, ProcedureKind kind) {
  std::lock_guard hold(mutex_);
  handlers_.insert_or_assign(std::string(name), Procedure{handler, kind});
  // Raised under the lock, so that CopyTo never pairs a map with another map's version.
  version_.fetch_add(1, std::memory_order_release);
}

void HandlerTable::CopyTo(HandlerMap *copy, uint64_t *version) const {
  std::lock_guard hold(mutex_);
  *copy = handlers_;
  *version = version_.load(std::memory_order_relaxed);
}

Procedure HandlerView::Find(std::string_view name) {
  // The view's version starts at UINT64_MAX, so the first lookup copies even a table still at 0;
  // later ones copy only after a Set.
  if (table_.version() != version_) table_.CopyTo(&copy_, &version_);
  const auto found = copy_.find(name);
  return found != copy_.end() ? found->second : Procedure{};
}

}  // namespace quillo
