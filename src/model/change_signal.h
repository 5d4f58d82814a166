// change_signal.h: the one place where "this variable changed" is announced.
//
// A cell signals after every value write and every successful wait, the
// registry after an update of a record; a creation is announced by the new
// variable's first value. One listener at most hangs off the signal; with
// none, a signal costs one atomic load. The listener is called on the
// writing thread, after the write is complete and visible, with no lock of
// libvar held.
#ifndef VAR_MODEL_CHANGE_SIGNAL_H_
#define VAR_MODEL_CHANGE_SIGNAL_H_

#include <atomic>

class cpvar;

class ChangeListener {
 public:
  virtual void VariableChanged(cpvar &cell) = 0;

 protected:
  ~ChangeListener() = default;
};

class ChangeSignal {
 public:
  // The listener must outlive every write that may reach it: set it, and
  // clear it with null, only while no value operation runs.
  void Listen(ChangeListener *listener) { listener_.store(listener, std::memory_order_release); }

  void Notify(cpvar &cell) const {
    ChangeListener *listener = listener_.load(std::memory_order_acquire);
    if (listener != nullptr) listener->VariableChanged(cell);
  }

 private:
  std::atomic<ChangeListener *> listener_{nullptr};
};

#endif  // VAR_MODEL_CHANGE_SIGNAL_H_
