// baseline_registry.cpp: the hand-written registry, kept plain on purpose.
#include "baseline_registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace bench {
namespace {

// libvar stores a real within this distance of an integer as the integer.
constexpr double kIntegerTolerance = 1e-5;

// Gives value the number a text reads as, or the text itself.
void Assign(BaselineValue &value, const char *text) {
  // The whole text must read as a number: "12" does, while "12x", "12 " and the empty text are
  // kept as text. Only the field that the new type names is written; the others keep old contents
  // that no reader looks at.
  char *end = nullptr;
  const double number = std::strtod(text, &end);
  if (end == text || *end != '\0') {
    value.type = VAR_TYPE_STRING;
    value.text = text;
    return;
  }
  // 2.000001 is 1e-6 from 2 and becomes the integer 2; 2.5 stays a real. An infinity or NaN also
  // stays a real, because its difference is NaN and the comparison fails.
  const double nearest = std::round(number);
  if (std::fabs(number - nearest) < kIntegerTolerance) {
    value.type = VAR_TYPE_INT;
    value.integer = static_cast<int32_t>(nearest);
  } else {
    value.type = VAR_TYPE_DOUBLE;
    value.real = number;
  }
}

// A real is cut toward zero, so 2.7 gives 2 and -2.7 gives -2; a text gives 0.
int32_t IntegerOf(const BaselineValue &value) {
  switch (value.type) {
    case VAR_TYPE_INT: return value.integer;
    case VAR_TYPE_DOUBLE: return static_cast<int32_t>(value.real);
    default: return 0;
  }
}

// The size must be at least 1. Longer text is cut to size - 1 characters, and the terminator is
// added here because std::string::copy writes none.
void CopyText(const std::string &text, char *field, size_t size) {
  const size_t length = text.copy(field, size - 1);
  field[length] = '\0';
}

// The buffer must hold VAR_TEXT_SIZE bytes. Reals get eight decimals, so 0.5 reads back as
// "0.50000000".
void FormatValue(const BaselineValue &value, char *buffer) {
  switch (value.type) {
    case VAR_TYPE_INT: std::snprintf(buffer, VAR_TEXT_SIZE, "%d", value.integer); break;
    case VAR_TYPE_DOUBLE: std::snprintf(buffer, VAR_TEXT_SIZE, "%.8lf", value.real); break;
    default: CopyText(value.text, buffer, VAR_TEXT_SIZE);
  }
}

}  // namespace

int32_t BaselineRegistry::Create(const var_info &record) {
  std::lock_guard<std::mutex> hold(mutex_);
  // When the name is taken, try_emplace leaves the old entry untouched, and the return comes
  // before an id is used up.
  auto [place, created] = by_name_.try_emplace(record.name);
  if (!created) return VAR_ERR_NAME_EXISTS;
  BaselineValue &value = place->second;
  value.id = next_id_++;
  value.persist = record.persist;
  value.desc = record.desc;
  Assign(value, record.initval);
  // An unordered_map keeps its elements in place when it rehashes, and no method here erases one,
  // so this address stays good as by_name_ grows. Erasing a name would also have to remove its id
  // here and would invalidate pointers that callers keep.
  by_id_.emplace(value.id, &value);
  return VAR_OK;
}

int32_t BaselineRegistry::GetIntByName(const char *name) {
  // Building the key before locking keeps the string copy out of the time the mutex is held.
  const std::string key(name);
  std::lock_guard<std::mutex> hold(mutex_);
  auto place = by_name_.find(key);
  return place == by_name_.end() ? VAR_ERR_NOT_FOUND : IntegerOf(place->second);
}

int32_t BaselineRegistry::GetIntById(int32_t id) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto place = by_id_.find(id);
  return place == by_id_.end() ? VAR_ERR_NOT_FOUND : IntegerOf(*place->second);
}

int32_t BaselineRegistry::GetIntByPointer(BaselineValue *value) {
  std::lock_guard<std::mutex> hold(mutex_);
  // There is no lookup and no null check: the pointer must be one that Pointer() answered for a
  // known id.
  return IntegerOf(*value);
}

int32_t BaselineRegistry::GetTextByName(const char *name, char *buffer) {
  const std::string key(name);
  std::lock_guard<std::mutex> hold(mutex_);
  auto place = by_name_.find(key);
  if (place == by_name_.end()) return VAR_ERR_NOT_FOUND;
  FormatValue(place->second, buffer);
  return VAR_OK;
}

int32_t BaselineRegistry::SetIntByName(const char *name, int32_t value) {
  const std::string key(name);
  std::lock_guard<std::mutex> hold(mutex_);
  auto place = by_name_.find(key);
  if (place == by_name_.end()) return VAR_ERR_NOT_FOUND;
  // Setting the type along with the integer makes later reads ignore a real or text held before.
  place->second.type = VAR_TYPE_INT;
  place->second.integer = value;
  return VAR_OK;
}

int32_t BaselineRegistry::SetIntById(int32_t id, int32_t value) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto place = by_id_.find(id);
  if (place == by_id_.end()) return VAR_ERR_NOT_FOUND;
  place->second->type = VAR_TYPE_INT;
  place->second->integer = value;
  return VAR_OK;
}

int32_t BaselineRegistry::SetIntByPointer(BaselineValue *value, int32_t integer) {
  std::lock_guard<std::mutex> hold(mutex_);
  value->type = VAR_TYPE_INT;
  value->integer = integer;
  return VAR_OK;
}

int32_t BaselineRegistry::SetTextByName(const char *name, const char *text) {
  const std::string key(name);
  std::lock_guard<std::mutex> hold(mutex_);
  auto place = by_name_.find(key);
  if (place == by_name_.end()) return VAR_ERR_NOT_FOUND;
  // The new text decides the type again, so "7" turns a text variable into an integer.
  Assign(place->second, text);
  return VAR_OK;
}

int32_t BaselineRegistry::WaitIntByName(const char *name, int32_t expected) {
  const std::string key(name);
  std::lock_guard<std::mutex> hold(mutex_);
  auto place = by_name_.find(key);
  if (place == by_name_.end()) return VAR_ERR_NOT_FOUND;
  BaselineValue &value = place->second;
  // This answers at once instead of blocking. The test and the reset share one hold of the mutex,
  // so of two callers expecting the same nonzero value only one gets VAR_OK.
  if (value.type != VAR_TYPE_INT || value.integer != expected) return VAR_ERR_WAIT;
  value.integer = 0;
  return VAR_OK;
}

// Sorts the small (id, entry) pairs, not the 328-byte records.
int32_t BaselineRegistry::List(var_info *list) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::pair<int32_t, const NameAndValue *>> order;
  order.reserve(by_name_.size());
  for (const NameAndValue &entry : by_name_) order.emplace_back(entry.second.id, &entry);
  // Ids are unique, so the order is settled by id and the pointers never decide it. They stay
  // valid throughout because the mutex is held to the end.
  std::sort(order.begin(), order.end());
  var_info *out = list;
  for (const auto &[id, entry] : order) {
    const auto &[name, value] = *entry;
    var_info &record = *out++;
    CopyText(name, record.name, sizeof record.name);
    CopyText(value.desc, record.desc, sizeof record.desc);
    FormatValue(value, record.initval);
    record.id = id;
    record.persist = value.persist;
  }
  return static_cast<int32_t>(out - list);
}

BaselineValue *BaselineRegistry::Pointer(int32_t id) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto place = by_id_.find(id);
  return place == by_id_.end() ? nullptr : place->second;
}

int32_t BaselineRegistry::IdOf(const char *name) {
  const std::string key(name);
  std::lock_guard<std::mutex> hold(mutex_);
  auto place = by_name_.find(key);
  // Ids count up from 101, so 0 can stand for an unknown name.
  return place == by_name_.end() ? 0 : place->second.id;
}

}  // namespace bench
