// cpvar.h: the value cell, the registry's object for one variable and the
// only implementation of ipvar.
//
// A cell holds the variable's record and its current value. The value's type
// follows from what is stored: a real within 1e-5 of an integer is kept as
// that integer, and a text that reads as a number is kept as that number. All
// cells share the registry's one value lock; a write to a persistent variable
// marks the registry as changed. The lock flag is only a flag: no operation
// here looks at it.
#ifndef VAR_MODEL_CPVAR_H_
#define VAR_MODEL_CPVAR_H_

#include <atomic>
#include <cstdint>

#include "var.h"

class cpvar final : public ipvar {
 public:
  cpvar();
  cpvar(const cpvar &) = delete;
  cpvar &operator=(const cpvar &) = delete;

  int32_t type() override;
  void lock() override;
  void unlock() override;
  bool islock() override;
  int32_t seti(int32_t value) override;
  int32_t setd(double value) override;
  int32_t sets(const char *text) override;
  int32_t wait(int32_t expected) override;
  int32_t geti() override;
  double getd() override;
  const char *strval() override;
  int32_t gets(char *buffer) override;

  // The persistence flag, which value writes read without the data lock
  // while an update may change it under the data lock.
  bool persistent();
  void set_persist(int32_t persist);

  // The record. Guarded by the registry's data lock; its id never changes
  // once the cell is in the registry.
  var_info info;

 private:
  void MarkWritten();

  std::atomic<int32_t> type_;
  int32_t ival;                 // guarded by the value lock
  std::atomic<bool> locked;
  double dval;                  // guarded by the value lock
  char sval[VAR_TEXT_SIZE];     // guarded by the value lock
};

#endif  // VAR_MODEL_CPVAR_H_
