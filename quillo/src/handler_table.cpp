// handler_table.cpp: see handler_table.h.
#include "handler_table.h"

#include <mutex>

namespace quillo {

void HandlerTable::Set(std::string_view name, quillo_handler handler, ProcedureKind kind) {
  std::unique_lock hold(mutex_);
  handlers_.insert_or_assign(std::string(name), Procedure{handler, kind});
}

Procedure HandlerTable::Find(std::string_view name) const {
  std::shared_lock hold(mutex_);
  const auto found = handlers_.find(name);
  return found != handlers_.end() ? found->second : Procedure{};
}

}  // namespace quillo
