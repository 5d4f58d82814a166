// cpvar.h: the value cell, the registry's object for one variable and the
// only implementation of ipvar.
//
// A cell holds the variable's record and its current value. The value's type
// follows from what is stored: a real within 1e-5 of an integer is kept as
// that integer, and a text that reads as a number is kept as that number. All
// cells share the registry's one value lock; a write to a persistent variable
// marks the registry as changed, and every change of an enlisted cell is
// announced to the change feed within the value lock, so that events of one
// variable stand in the order of its values. The lock flag is only a flag: no operation
// here looks at it.
#ifndef VAR_MODEL_CPVAR_H_
#define VAR_MODEL_CPVAR_H_

#include <atomic>
#include <cstdint>

#include "var.h"

class ChangeFeed;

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

  // The text form of the value, as gets() writes it, and its type, from one
  // hold of the value lock.
  int32_t ReadTyped(char *buffer);

  // The persistence flag, which value writes read without the data lock
  // while an update may change it under the data lock.
  bool persistent();
  void set_persist(int32_t persist);

  // Called by the registry once the cell is in it: from then on each change
  // is announced to the change feed under the cell's id.
  void Enlist(int32_t id) { feed_id_ = id; }

  // The record. Guarded by the registry's data lock; its id never changes
  // once the cell is in the registry.
  var_info info;

 private:
  void MarkWritten();
  void StoreReal(double value);
  void Announce(int32_t kind);
  void AnnounceTo(ChangeFeed *feed, int32_t kind);

  std::atomic<int32_t> type_;
  int32_t ival;                 // guarded by the value lock
  std::atomic<bool> locked;
  double dval;                  // guarded by the value lock
  char sval[VAR_TEXT_SIZE];     // guarded by the value lock
  int32_t feed_id_;             // 0 until enlisted; set before the cell is shared
};

// Writes the text form of a real into a buffer of VAR_TEXT_SIZE bytes: fixed
// notation with eight decimals, or, for a magnitude whose fixed form does not
// fit, seventeen significant digits ("%.17g"), which read back as the same
// number.
void FormatReal(double value, char *buffer);

#endif  // VAR_MODEL_CPVAR_H_
