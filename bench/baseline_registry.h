// baseline_registry.h: the registry a careful programmer would write by
// hand in an afternoon, the yardstick for libvar's local paths.
//
// One std::mutex guards a std::unordered_map from names to values and a
// second unordered_map from ids to the same values. Each value holds what a
// libvar variable holds: the type, the integer, real or text, and the
// record's id, description and persistence flag (for listing). A text that
// reads as a number is stored as that number, as libvar does, so that a
// write of a text costs both sides a parse. Nothing here is tuned: the point
// is the plain, obviously correct design that libvar must beat.
#ifndef BENCH_BASELINE_REGISTRY_H_
#define BENCH_BASELINE_REGISTRY_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "var.h"

namespace bench {

struct BaselineValue {
  int32_t id = 0;
  int32_t persist = 0;
  std::string desc;
  int32_t type = VAR_TYPE_STRING;
  int32_t integer = 0;
  double real = 0;
  std::string text;
};

class BaselineRegistry {
 public:
  // Creates a variable with the next id; VAR_ERR_NAME_EXISTS when taken.
  int32_t Create(const var_info &record);

  int32_t GetIntByName(const char *name);
  int32_t GetIntById(int32_t id);
  // The baseline's counterpart of a handle: a pointer kept by the caller,
  // read under the one mutex.
  int32_t GetIntByPointer(BaselineValue *value);
  int32_t GetTextByName(const char *name, char *buffer);

  int32_t SetIntByName(const char *name, int32_t value);
  int32_t SetIntById(int32_t id, int32_t value);
  int32_t SetIntByPointer(BaselineValue *value, int32_t integer);
  int32_t SetTextByName(const char *name, const char *text);
  // VAR_OK and the value becomes 0 when it holds the expected integer.
  int32_t WaitIntByName(const char *name, int32_t expected);

  // Writes every variable's record, value texts current, in ascending id
  // order, into list (room for all of them, as for get_var_list); answers
  // how many.
  int32_t List(var_info *list);

  BaselineValue *Pointer(int32_t id);
  int32_t IdOf(const char *name);

 private:
  using NameAndValue = std::pair<const std::string, BaselineValue>;

  std::mutex mutex_;
  std::unordered_map<std::string, BaselineValue> by_name_;
  std::unordered_map<int32_t, BaselineValue *> by_id_;
  int32_t next_id_ = kFirstId;

  static constexpr int32_t kFirstId = 101;
};

}  // namespace bench

#endif  // BENCH_BASELINE_REGISTRY_H_
