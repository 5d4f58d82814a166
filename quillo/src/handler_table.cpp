// handler_table.cpp: see handler_table.h.
#include "handler_table.h"

#include <mutex>

namespace quillo {

void HandlerTable::Set(std::string_view name, quillo_handler handler) {
  std::unique_lock hold(mutex_);
  handlers_.insert_or_assign(std::string(name), handler);
}

quillo_handler HandlerTable::Find(std::string_view name) const {
  std::shared_lock hold(mutex_);
  const auto found = handlers_.find(name);
  return found != handlers_.end() ? found->second : nullptr;
}

}  // namespace quillo
