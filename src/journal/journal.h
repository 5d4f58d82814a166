// journal.h: the journal beside the variable file, which makes each change
// durable at the cost of the change alone.
//
// Every change of a persistent variable, and every creation and update of
// any variable, is appended as a record while the changing thread holds the
// variable's write lock, so that one variable's records come in the order of
// its values. Appending only copies into a buffer; one thread at a time
// writes the buffer out and syncs it, and every writer that waited meanwhile
// is served by that one sync (group commit). No lock of the registry is held
// while the disk works.
//
// The variable file becomes a checkpoint: once the journal has grown past a
// share of the variable file's length, the journal's thread has the
// registry save, and the save restarts the journal. The save's three steps
// are: note the journal's position before it lists the registry; before its
// new file is renamed into place, append and sync a checkpoint record that
// names the new file by its digest and that position; once the new file is
// in place, replace the journal with one that follows it and holds the
// records from that position on. A crash between any two steps leaves a
// journal that start-up can tie to whichever variable file is there.
//
// With "always" a remote write is answered once its record is on disk, and
// no thread waits for that: the write hands a DurableWaiter to the commit
// thread, which writes and syncs for every waiter at once and tells each
// whether its records are on disk. Writers that come while it syncs are
// served by its next round, so one sync serves as many writes as arrive in
// the time of one.
//
// Locks: buffer_ guards the buffer and is held only to copy; file_ is held
// by whoever writes, syncs or replaces the file. Order: a cell's write lock,
// then buffer_; file_, then buffer_. Nothing here takes a lock of the
// registry, except the journal's thread when it has the registry save.
#ifndef VAR_JOURNAL_JOURNAL_H_
#define VAR_JOURNAL_JOURNAL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvex.h"
#include "journal/journal_format.h"
#include "journal/journal_reader.h"
#include "model/change_signal.h"

enum class Durability { kOff, kSecond, kAlways };

// Told once that every record appended before it was handed to the journal
// is on disk (true), or cannot be made so (false).
class DurableWaiter {
 public:
  virtual void Durable(bool on_disk) = 0;

 protected:
  ~DurableWaiter() = default;
};

struct JournalSettings {
  static constexpr uint32_t kDefaultCheckpointPercent = 100;
  static constexpr size_t kDefaultBufferLimit = size_t{64} << 20;

  Durability durability = Durability::kSecond;
  // A checkpoint is due once the journal is longer than this share of the
  // variable file (and than kCheckpointFloor).
  uint32_t checkpoint_percent = kDefaultCheckpointPercent;
  // Bytes of records that may wait in memory for the disk; a writer that
  // finds the buffer full waits for the journal's thread to write it out.
  size_t buffer_limit = kDefaultBufferLimit;

  // From section "var" of the configuration ("durability", "journal_percent",
  // "journal_buffer"); what does not read reports itself and keeps the
  // default. A start-up option may take the place of the first.
  static JournalSettings FromConfiguration();
};

// Parses "always", "second" or "off"; false for anything else.
bool ParseDurability(const char *text, Durability *durability);

class Journal final : public ChangeListener {
 public:
  // What start-up hands each record to be applied.
  using Apply = std::function<void(const JournalRecord &)>;
  // How the journal's thread has the registry save.
  using Save = std::function<void()>;

  Journal() = default;
  ~Journal();
  Journal(const Journal &) = delete;
  Journal &operator=(const Journal &) = delete;

  // Start-up, after the variable file was read: ties the journal of
  // variable_path to it, applies the records that follow it, and makes the
  // journal ready for appending. Answers whether records were applied, so
  // that the caller saves them into a checkpoint. A journal that belongs
  // to another state of the variable file, or is damaged before its end, is
  // kept aside and reported. With durability off the journal is only read.
  // A missing or empty variable file counts as `empty`, the file of an
  // empty registry, which a later start may find written in its place.
  // `read`, when not null, is the file's length and digest as the reader
  // just took it in whole, which spares reading the file a second time.
  bool Open(const char *variable_path, const Checkpoint &empty, const Checkpoint *read,
            const JournalSettings &settings, const Apply &apply);
  // Starts the thread that syncs each period and asks for checkpoints.
  void Start(Save save);
  // Stops the thread; the next Close() or a save may still use the file.
  void Stop();
  // After the last save: closes the file; appends are dropped from now on.
  void Close();

  bool appending() const { return appending_.load(std::memory_order_acquire); }
  bool always() const { return appending() && settings_.durability == Durability::kAlways; }

  // A writer's record; see change_signal.h for when it is called.
  void VariableChanged(const VariableChange &change) override;

  // Waits until every record appended before the call is on disk. False
  // when the journal cannot write; true at once when it is not appending.
  bool Sync();
  // The same without waiting, with "always": the commit thread tells
  // `waiter`. False when the journal takes no waiters (not "always", not
  // running, or the variable file moved): the caller waits with Sync().
  bool WhenDurable(DurableWaiter *waiter);
  // Whether every record appended so far is on disk.
  bool AllDurable() const { return durable_.load() >= appended_.load(); }
  // The variable file's path changed: the next save goes elsewhere, and
  // records are durable only once it has been made.
  void PathChanged() { moved_.store(true); }
  bool moved() const { return moved_.load(); }

  // A save's three steps, under the registry's save lock.
  uint64_t BeginCheckpoint();
  bool SealCheckpoint(const Checkpoint &next, uint64_t begun);
  // With durability off it removes a journal read at start-up, once the
  // save to its variable file holds its records.
  void FinishCheckpoint(const char *variable_path, const Checkpoint &next, uint64_t begun);

 private:
  bool SyncAppended();
  bool WriteOut(bool sync);
  bool WriteOutLocked(bool sync);
  // Appends a batch that ends at position end, and syncs it when asked.
  bool AppendBatch(const std::string &batch, uint64_t end, bool sync);
  void Break();
  void DropWhileBroken();
  void Mend(const std::string &journal_path, const Checkpoint &next, uint64_t begun);
  bool OpenFile();
  bool StartFresh(const Checkpoint &follows);
  bool DropTail(const ReadOutcome &outcome);
  bool Replace(const std::string &journal_path, const JournalHeader &header,
               const std::string &records);
  void Run();
  void Commit();
  void StopCommitting();
  // Has the journal's thread write the buffer out before its period ends.
  void WakeWriter();
  bool CheckpointDue();

  JournalSettings settings_;
  std::string path_;       // the journal of the variable file last read or saved
  std::string read_path_;  // with durability off: a journal read at start-up
  std::atomic<bool> appending_{false};
  std::atomic<bool> moved_{false};
  // Written under file_, read by writers under buffer_.
  std::atomic<uint32_t> generation_{0};
  uint64_t checkpoint_size_ = 0;  // the length of the variable file it follows

  // Positions count bytes of records since start-up; a record's position
  // is where it ends.
  std::mutex buffer_;
  std::condition_variable drained_;
  std::string pending_;
  std::atomic<uint64_t> appended_{0};

  std::mutex file_;
  sys_append_file *file_handle_ = nullptr;
  // The buffer being written out; empty, with its room kept, in between.
  std::string writing_;
  // The position of the file's first record, and how far the file is on disk.
  uint64_t file_base_ = 0;
  uint64_t written_ = 0;
  std::atomic<uint64_t> durable_{0};
  // Set, under file_, once an append or sync fails or the file cannot be
  // opened again. From then on nothing is appended to the file (a partial
  // append may end it) and durable_ stays where the failure found it: no
  // record the failure may have lost, and none after it, counts as on disk.
  // Only a checkpoint mends it; see Mend.
  std::atomic<bool> broken_{false};
  // While broken: pending_ holds the records from this position on, so that
  // a checkpoint that began there can carry them. Guarded by buffer_.
  uint64_t kept_from_ = 0;

  // Waiters for durability; see SyncAppended.
  std::mutex sync_lock_;
  std::condition_variable synced_;
  bool syncing_ = false;
  // The commit thread's waiters, each with the position its records end at.
  struct Waiting {
    uint64_t position;
    DurableWaiter *waiter;
  };
  std::vector<Waiting> waiters_;  // guarded by sync_lock_
  bool committing_ = false;       // guarded by sync_lock_: waiters are taken
  std::condition_variable commit_wake_;
  std::thread commit_thread_;

  std::mutex thread_lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool write_wanted_ = false;
  Save save_;
  std::thread thread_;
};

#endif  // VAR_JOURNAL_JOURNAL_H_
