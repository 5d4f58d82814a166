// cpvar.cpp: the value cell's operations.
//
// The seven value operations hold the registry's value lock for their whole
// work, so each is atomic with respect to every other value operation; the
// lock is recursive because sets() hands a real text on to setd(). The dirty
// mark is set after the lock is released, as an atomic flag, without the data
// lock: a cell never takes the data lock.
#include "model/cpvar.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "halvex.h"
#include "manage/var_manage.h"
#include "model/value_text.h"
#include "platform/scoped_lock.h"

// The record crosses the library's boundary and lies in the variable file
// byte for byte, so its layout is fixed.
static_assert(sizeof(var_info) == 328, "var_info is 328 bytes");
static_assert(offsetof(var_info, name) == 0 && offsetof(var_info, desc) == 32 &&
                  offsetof(var_info, initval) == 64 && offsetof(var_info, id) == 320 &&
                  offsetof(var_info, persist) == 324,
              "var_info fields lie at their fixed offsets");

namespace {

// A real closer than this to its nearest integer is stored as that integer.
constexpr double kIntegralTolerance = 1e-5;

RecursiveLock &ValueLock() { return CVarManage::Instance()->valueLock; }

}  // namespace

cpvar::cpvar() : info{}, type_(VAR_TYPE_STRING), ival(0), locked(false), dval(0.0), sval{} {}

int32_t cpvar::type() { return type_.load(); }

void cpvar::lock() { locked.store(true); }

void cpvar::unlock() { locked.store(false); }

bool cpvar::islock() { return locked.load(); }

bool cpvar::persistent() { return std::atomic_ref<int32_t>(info.persist).load() != 0; }

void cpvar::set_persist(int32_t persist) { std::atomic_ref<int32_t>(info.persist).store(persist); }

void cpvar::MarkWritten() {
  if (persistent()) CVarManage::Instance()->dirty.store(true);
}

int32_t cpvar::seti(int32_t value) {
  {
    ScopedLock hold(ValueLock());
    type_.store(VAR_TYPE_INT);
    ival = value;
  }
  MarkWritten();
  return VAR_OK;
}

int32_t cpvar::setd(double value) {
  {
    ScopedLock hold(ValueLock());
    const int32_t nearest = double_to_int(value);
    const double difference = value - nearest;
    // Both comparisons fail for NaN and infinities, which stay reals.
    if (difference < kIntegralTolerance && difference > -kIntegralTolerance) {
      type_.store(VAR_TYPE_INT);
      ival = nearest;
    } else {
      type_.store(VAR_TYPE_DOUBLE);
      dval = value;
    }
  }
  MarkWritten();
  return VAR_OK;
}

int32_t cpvar::sets(const char *text) {
  if (text == nullptr) return VAR_ERR_PARAM;
  {
    ScopedLock hold(ValueLock());
    switch (get_str_type(text, 0)) {
      case STR_NOT_NUMBER:
        type_.store(VAR_TYPE_STRING);
        comm_strncpy(sval, text, VAR_TEXT_SIZE, 0);
        break;
      case STR_INTEGER:
        type_.store(VAR_TYPE_INT);
        ival = IntegerOfText(text);
        break;
      default:
        setd(RealOfText(text));
        break;
    }
  }
  MarkWritten();
  return VAR_OK;
}

int32_t cpvar::wait(int32_t expected) {
  ScopedLock hold(ValueLock());
  if (type_.load() != VAR_TYPE_INT || ival != expected) return VAR_ERR_WAIT;
  ival = !ival;
  return VAR_OK;
}

int32_t cpvar::geti() {
  ScopedLock hold(ValueLock());
  switch (type_.load()) {
    case VAR_TYPE_INT: return ival;
    case VAR_TYPE_DOUBLE: return double_to_int(dval);
    default: return 0;
  }
}

double cpvar::getd() {
  ScopedLock hold(ValueLock());
  switch (type_.load()) {
    case VAR_TYPE_INT: return ival;
    case VAR_TYPE_DOUBLE: return dval;
    default: return 0.0;
  }
}

const char *cpvar::strval() { return sval; }

int32_t cpvar::gets(char *buffer) {
  if (buffer == nullptr) return VAR_ERR_PARAM;
  ScopedLock hold(ValueLock());
  switch (type_.load()) {
    case VAR_TYPE_STRING: comm_strcpy(buffer, sval, 0); break;
    case VAR_TYPE_INT: FormatInteger(ival, buffer); break;
    default: FormatReal(dval, buffer); break;
  }
  return VAR_OK;
}
