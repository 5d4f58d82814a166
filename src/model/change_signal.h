// change_signal.h: the one place where "this variable changed" is announced.
//
// A cell announces every value write, every successful wait and every change
// of its lock flag, and the registry has it announce a creation and an
// update of its record. One listener at most hangs off the signal, and one
// journal, which hears the same announcements; with neither, an
// announcement costs two atomic loads. The listener is called on the changing thread while the
// variable's write lock is held, so the announcements of one variable come
// in the order of its values; it is handed the value, and must neither use
// the variable's value operations nor take a lock of libvar.
#ifndef VAR_MODEL_CHANGE_SIGNAL_H_
#define VAR_MODEL_CHANGE_SIGNAL_H_

#include <atomic>
#include <cstdint>

#include "model/sequence_lock.h"

class cpvar;

enum class ChangeKind { kWritten, kWaited, kCreated, kUpdated, kLocked, kUnlocked };

// The value comes as it is stored, so that a change costs no formatting
// unless the listener wants the text: ChangeText gives it as gets() would.
struct VariableChange {
  ChangeKind kind;
  cpvar *cell;
  int32_t id;
  int32_t type;      // the value's type after the change
  const char *text;  // a text value; null for a number
  int32_t integer;   // an integer value
  double real;       // a real value
  // The variable's name as the change is made, a field of VAR_NAME_SIZE
  // bytes: a rename changes it inside the cell's write lock, so it stays put
  // while the listener reads it.
  const char *name;
};

// The change's value as gets() gives it, into a buffer of VAR_TEXT_SIZE bytes.
void ChangeText(const VariableChange &change, char *buffer);

class ChangeListener {
 public:
  virtual void VariableChanged(const VariableChange &change) = 0;

 protected:
  ~ChangeListener() = default;
};

class ChangeSignal {
 public:
  // The listener must outlive every change that may reach it; it may be set
  // and cleared (with null) while writes run. Both sides are sequentially
  // consistent, as are a reader's look at a cell's lock and a take of the
  // lock by its exchange; a take by the lock's owner is made so by the
  // process barrier run here (SequenceLock::SeeOwners). So a write that
  // finds no listener is one that a reader starting after the listener was
  // set either sees whole or waits for, and a change is never both
  // unannounced and unseen (the change feed's snapshots rely on it). On x86
  // this costs the write path nothing.
  void Listen(ChangeListener *listener) {
    listener_.store(listener, std::memory_order_seq_cst);
    if (listener != nullptr) SequenceLock::SeeOwners();
  }
  ChangeListener *listener() const { return listener_.load(std::memory_order_seq_cst); }
  // The journal is set after the variable file was read, and cleared
  // before the registry goes; see journal/journal.h. Setting it orders the
  // owners' takes as Listen does.
  void Record(ChangeListener *journal) {
    journal_.store(journal, std::memory_order_seq_cst);
    if (journal != nullptr) SequenceLock::SeeOwners();
  }
  ChangeListener *journal() const { return journal_.load(std::memory_order_acquire); }

 private:
  std::atomic<ChangeListener *> listener_{nullptr};
  std::atomic<ChangeListener *> journal_{nullptr};
};

#endif  // VAR_MODEL_CHANGE_SIGNAL_H_
