// cpvar.h: the value cell, the registry's object for one variable and the
// only implementation of ipvar.
//
// A cell holds the variable's record and its current value. The value's type
// follows from what is stored: a real within 1e-5 of an integer is kept as
// that integer, and a text that reads as a number is kept as that number.
// Each cell has its own sequence lock, so readers of a variable never wait
// for one another and readers or writers of different variables share
// nothing. A number carries no text storage, and a text's storage is sized
// to the text (see TextBlock in cpvar.cpp). The cell is given what it needs
// by reference when it is made: the
// dirty mark that a write to a persistent variable sets, and the signal that
// announces its changes. The lock flag is only a flag: no operation here
// looks at it.
#ifndef VAR_MODEL_CPVAR_H_
#define VAR_MODEL_CPVAR_H_

#include <atomic>
#include <cstdint>

#include "model/cell_record.h"
#include "model/change_signal.h"
#include "model/sequence_lock.h"
#include "platform/thread_annotations.h"
#include "var.h"

class cpvar final : public ipvar {
 public:
  cpvar(std::atomic<bool> &dirty, const ChangeSignal &changes);
  ~cpvar();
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

  // A value write of the registry's own (start-up's replay of the journal),
  // as sets(): it leaves the cell's lock to the thread that writes the
  // variable later (SequenceLock::Claim).
  int32_t Restore(const char *text) { return SetValue(text, SequenceLock::Claim::kLeave); }
  // The record's first value, as sets(), set by the registry before it
  // enlists the cell, when no other thread can reach it: the lock is taken
  // alone, with plain stores.
  int32_t SetFirst(const char *text) { return SetValue(text, SequenceLock::Claim::kAlone); }

  // The text form of the value, as gets() writes it, and its type, from one
  // consistent read.
  int32_t ReadTyped(char *buffer);

  // The persistence flag, which value writes read without the data lock
  // while an update may change it under the data lock.
  bool persistent();
  void set_persist(int32_t persist);

  // Called by the registry as it enters the cell, before anyone else can
  // reach it: from then on the cell's changes are announced.
  void Enlist() {
    id_ = info.id;
    enlisted_ = true;
  }
  // The record's id, from the line the value lies on; once enlisted.
  int32_t id() const { return id_; }
  // Whether a thread owns the cell's lock; for tests.
  bool LockOwned() const { return sequence_.owned(); }
  // Announces a creation or an update of the record, with the value as it
  // stands.
  void AnnounceRecord(ChangeKind kind);
  // Announces an update that may rename the variable: the record takes the
  // name inside the write lock, where every announcement reads it, and
  // under the data lock the caller holds, where everyone else does.
  void AnnounceUpdate(const char *name);

 private:
  struct TextBlock;
  struct PreparedText;

  // A value write claims the lock only once the cell is in the registry,
  // and only SetFirst takes it alone, before.
  SequenceLock::Claim ClaimOf(SequenceLock::Claim asked) const {
    if (asked == SequenceLock::Claim::kAlone)
      return enlisted_ ? SequenceLock::Claim::kLeave : asked;
    return enlisted_ ? asked : SequenceLock::Claim::kLeave;
  }
  int32_t SetValue(const char *text, SequenceLock::Claim claim);
  int32_t SetInt(int32_t value, SequenceLock::Claim claim);
  int32_t SetReal(double value, SequenceLock::Claim claim);
  // Sets a text that reads as no number. VAR_ERR_PARAM when memory for its
  // storage ran out; the value is then unchanged.
  int32_t SetText(const char *text, SequenceLock::Claim claim);
  void StoreInt(int32_t value) REQUIRES(sequence_);
  void StoreReal(double value) REQUIRES(sequence_);
  // Stores a prepared text, taking spare as its new storage when the
  // current one is too small (spare is then null). False when it is too
  // small and there was no spare and none could be made.
  bool StoreText(const PreparedText &text, TextBlock *&spare) REQUIRES(sequence_);
  // Copies the text value, terminator included, into a buffer of
  // VAR_TEXT_SIZE bytes.
  void LoadText(char *buffer) const REQUIRES_SHARED(sequence_);
  // Gives the text a storage of the whole field, which never moves again,
  // and answers it; see strval().
  const char *PinText();
  // Makes block the text's storage, with the text it holds now.
  void ReplaceText(TextBlock *block) REQUIRES(sequence_);
  // The single point where a change is announced.
  void Announce(ChangeKind kind) REQUIRES(sequence_);
  void AnnounceTo(ChangeListener *listener, ChangeListener *journal, ChangeKind kind)
      REQUIRES(sequence_);
  void SetLocked(bool locked);
  // After a write: marks the registry when the variable is persistent.
  void Written();

  // What a write touches comes first, so that a cell's value, its lock,
  // its id and what an announcement needs lie together, apart from the
  // record's long fields.
  SequenceLock sequence_;
  // Written under sequence_, read alone by type().
  std::atomic<int32_t> type_;
  std::atomic<int32_t> ival_ GUARDED_BY(sequence_);
  std::atomic<double> dval_ GUARDED_BY(sequence_);
  // A copy of the record's id, set once when the cell is enlisted.
  int32_t id_ = 0;
  std::atomic<bool> locked_;
  // Set once, before the cell is published.
  bool enlisted_ = false;
  // The text's storage; null until the first text that is not empty. It
  // is replaced only under sequence_, and every block it ever named lives
  // as long as the cell, so it may be loaded without the lock.
  std::atomic<TextBlock *> text_;
  const ChangeSignal &changes_;
  std::atomic<bool> &dirty_;

 public:
  // The record. Guarded by the registry's data lock; its id never changes
  // once the cell is in the registry, and its name changes under the write
  // lock too (AnnounceUpdate).
  CellRecord info;
};

#endif  // VAR_MODEL_CPVAR_H_
