// journal.cpp: appending, group commit, the journal's thread, checkpoints.
//
// Start-up's reading of the journal is in journal_reader.cpp.
#include "journal/journal.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "frame/companions.h"
#include "halvex_file.h"
#include "journal/journal_reader.h"
#include "manage/messages.h"
#include "model/cpvar.h"

namespace {

constexpr char kConfigSection[] = "var";
constexpr char kDurabilityKey[] = "durability";
constexpr char kPercentKey[] = "journal_percent";
constexpr char kBufferKey[] = "journal_buffer";
// How often the journal's thread syncs and looks whether a checkpoint is
// due: well inside the second that durability "second" promises.
constexpr auto kSyncPeriod = std::chrono::milliseconds(200);
// A small registry's journal may grow to this before it asks for a
// checkpoint, so that a few variables are not saved whole at every change.
constexpr uint64_t kCheckpointFloor = uint64_t{1} << 20;
// A writer that leaves this much in the buffer wakes the journal's thread
// to write it out, without a sync, before the period ends.
constexpr size_t kWakeAt = size_t{1} << 20;
// A written buffer larger than this is given back rather than kept for
// reuse: twice what a writer leaves before it wakes the thread.
constexpr size_t kKeptBuffer = 2 * kWakeAt;
constexpr uint32_t kPercent = 100;

inline constexpr MessageSite kBadSetting{kTraceError, 0, "Journal::Open",
                                         "var setting %s=%s is not valid; using %s."};
inline constexpr MessageSite kJournalFailed{kTraceError, 0, "Journal::WriteOut",
                                            "can't write var journal %s. changes are not durable."};
inline constexpr MessageSite kJournalMended{
    kTraceInfo, 0, "Journal::FinishCheckpoint",
    "var journal %s is written anew; changes are durable again."};
inline constexpr MessageSite kRestartFailed{
    kTraceError, 0, "Journal::FinishCheckpoint",
    "can't restart var journal %s; it goes on growing until a later save can."};

const char *ConfigText(const char *key) {
  const auto get_sys_cfg = companions.config.get_sys_cfg;
  return get_sys_cfg != nullptr ? get_sys_cfg(kConfigSection, key) : nullptr;
}

// A whole number from 1 to limit, or the fallback.
uint64_t NumberSetting(const char *key, uint64_t fallback, uint64_t limit) {
  const char *text = ConfigText(key);
  if (text == nullptr) return fallback;
  char *end = nullptr;
  const unsigned long long number = strtoull(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || number < 1 || number > limit) {
    Report(&kBadSetting, key, text, std::to_string(fallback).c_str());
    return fallback;
  }
  return number;
}

}  // namespace

bool ParseDurability(const char *text, Durability *durability) {
  if (text == nullptr) return false;
  if (strcmp(text, "always") == 0) {
    *durability = Durability::kAlways;
  } else if (strcmp(text, "second") == 0) {
    *durability = Durability::kSecond;
  } else if (strcmp(text, "off") == 0) {
    *durability = Durability::kOff;
  } else {
    return false;
  }
  return true;
}

JournalSettings JournalSettings::FromConfiguration() {
  JournalSettings settings;
  const char *durability = ConfigText(kDurabilityKey);
  if (durability != nullptr && !ParseDurability(durability, &settings.durability)) {
    Report(&kBadSetting, kDurabilityKey, durability, "second");
  }
  settings.checkpoint_percent = static_cast<uint32_t>(
      NumberSetting(kPercentKey, kDefaultCheckpointPercent, UINT32_MAX / kPercent));
  settings.buffer_limit =
      static_cast<size_t>(NumberSetting(kBufferKey, kDefaultBufferLimit, SIZE_MAX / 2));
  return settings;
}

Journal::~Journal() { Close(); }

bool Journal::Open(const char *variable_path, const Checkpoint &empty, const Checkpoint *read,
                   const JournalSettings &settings, const Apply &apply) {
  settings_ = settings;
  path_ = JournalPathOf(variable_path);
  Checkpoint current = read != nullptr ? *read : DigestOfFile(variable_path);
  if (current.size == 0) current = empty;
  JournalReader reader(path_);
  const ReadOutcome outcome = reader.Read(current, apply);
  if (settings_.durability == Durability::kOff) {
    if (outcome.found) read_path_ = path_;
    return outcome.applied;
  }
  generation_ = outcome.header.generation;
  checkpoint_size_ = current.size;
  if (!outcome.usable || !OpenFile()) {
    if (!StartFresh(current)) return outcome.applied;
  } else if (file_handle_->size() > static_cast<int64_t>(outcome.good_end) && !DropTail(outcome)) {
    return outcome.applied;
  }
  const uint64_t held = outcome.usable ? outcome.good_end - kJournalHeaderSize : 0;
  appended_ = written_ = held;
  durable_ = held;
  file_base_ = 0;
  appending_.store(true, std::memory_order_release);
  return outcome.applied;
}

bool Journal::OpenFile() {
  if (file_handle_ != nullptr) CloseAppendFile(&file_handle_);
  return OpenAppendFile(path_.c_str(), &file_handle_) == 0;
}

// A journal with a torn or damaged end is written anew up to its last whole
// record, so that records appended later can be found behind it; a copy
// kept aside keeps the old bytes, as it is another name of the old file.
bool Journal::DropTail(const ReadOutcome &outcome) {
  std::string records;
  if (!ReadTail(file_handle_, kJournalHeaderSize, outcome.good_end - kJournalHeaderSize,
                &records) ||
      !Replace(path_, outcome.header, records) || !OpenFile()) {
    Report(&kJournalFailed, path_.c_str());
    CloseAppendFile(&file_handle_);
    return false;
  }
  return true;
}

// A journal that follows the variable file as it is, with no records.
bool Journal::StartFresh(const Checkpoint &follows) {
  JournalHeader header;
  header.generation = generation_.load() + 1;
  generation_.store(header.generation);
  header.follows = follows;
  if (!Replace(path_, header, "") || !OpenFile()) {
    Report(&kJournalFailed, path_.c_str());
    return false;
  }
  return true;
}

bool Journal::Replace(const std::string &journal_path, const JournalHeader &header,
                      const std::string &records) {
  unsigned char head[kJournalHeaderSize];
  EncodeHeader(header, head);
  halvex::FileObject file;
  if (!file || file->open(journal_path.c_str(), 0) != 0 || file->clear() != 0 ||
      file->write(head, sizeof head) != static_cast<int32_t>(sizeof head) ||
      file->write(records.data(), static_cast<int32_t>(records.size())) !=
          static_cast<int32_t>(records.size())) {
    file.Abandon();
    return false;
  }
  return file.Commit() == 0;
}

void Journal::Start(Save save) {
  if (!appending()) return;
  save_ = std::move(save);
  stopping_ = false;
  thread_ = std::thread(&Journal::Run, this);
  if (settings_.durability != Durability::kAlways) return;
  {
    std::lock_guard<std::mutex> hold(sync_lock_);
    committing_ = true;
  }
  commit_thread_ = std::thread(&Journal::Commit, this);
}

void Journal::Stop() {
  StopCommitting();
  {
    std::lock_guard<std::mutex> hold(thread_lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Journal::Close() {
  Stop();
  std::lock_guard<std::mutex> hold(file_);
  if (file_handle_ != nullptr) {
    WriteOutLocked(true);
    CloseAppendFile(&file_handle_);
  }
  appending_.store(false, std::memory_order_release);
}

// Each period ends in a sync and a look at whether a checkpoint is due; a
// writer that filled kWakeAt of the buffer meanwhile has it written out at
// once, without a sync, so that the buffer stays near that size however
// fast records come.
void Journal::Run() {
  auto period_end = std::chrono::steady_clock::now() + kSyncPeriod;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(thread_lock_);
      wake_.wait_until(hold, period_end, [this] { return stopping_ || write_wanted_; });
      if (stopping_) return;
      write_wanted_ = false;
    }
    if (std::chrono::steady_clock::now() < period_end) {
      WriteOut(false);
      continue;
    }
    WriteOut(true);
    if (moved() || CheckpointDue()) save_();
    period_end = std::chrono::steady_clock::now() + kSyncPeriod;
  }
}

void Journal::WakeWriter() {
  {
    std::lock_guard<std::mutex> hold(thread_lock_);
    write_wanted_ = true;
  }
  wake_.notify_one();
}

bool Journal::CheckpointDue() {
  // Only a checkpoint mends a broken journal: each period tries one.
  if (broken_.load()) return true;
  std::lock_guard<std::mutex> hold(file_);
  const uint64_t length = kJournalHeaderSize + written_ - file_base_;
  const uint64_t limit = checkpoint_size_ / kPercent * settings_.checkpoint_percent;
  return length > kCheckpointFloor && length > limit;
}

// Value writes and waits of persistent variables; every creation and update.
void Journal::VariableChanged(const VariableChange &change) {
  if (!appending()) return;
  const bool record = change.kind == ChangeKind::kCreated || change.kind == ChangeKind::kUpdated;
  if (!record && !change.cell->persistent()) return;
  const RecordKind kind = change.kind == ChangeKind::kCreated   ? RecordKind::kCreate
                          : change.kind == ChangeKind::kUpdated ? RecordKind::kUpdate
                                                                : RecordKind::kWrite;
  char value[VAR_TEXT_SIZE];
  ChangeText(change, value);
  // A record is read under the data lock its creation or update holds.
  var_info whole;
  if (record) change.cell->info.CopyTo(&whole);
  std::unique_lock<std::mutex> hold(buffer_);
  if (pending_.size() >= settings_.buffer_limit) {
    // The disk is behind by the whole buffer: this writer writes it out.
    hold.unlock();
    WriteOut(false);
    hold.lock();
  }
  const size_t before = pending_.size();
  // A write's name is read under the cell's write lock that a rename takes.
  if (record) {
    EncodeRecord(kind, generation_, whole, value, &pending_);
  } else {
    EncodeWrite(generation_, change.id, change.name, value, &pending_);
  }
  appended_.fetch_add(pending_.size() - before);
  const bool wake = pending_.size() >= kWakeAt && before < kWakeAt;
  hold.unlock();
  if (wake) WakeWriter();
}

bool Journal::WriteOut(bool sync) {
  std::lock_guard<std::mutex> hold(file_);
  return WriteOutLocked(sync);
}

// Whoever holds file_ writes for everyone: the records of every writer
// that appended meanwhile go out in one write and one sync.
//
// The buffer that writers filled and the one just written change places,
// so that a steady stream of records reuses the same two buffers instead
// of making and freeing one per write-out: freed between the cells that
// writers make meanwhile, such buffers would leave the heap full of holes.
// One that a burst grew past kKeptBuffer is given back once written.
bool Journal::WriteOutLocked(bool sync) {
  if (broken_.load()) {
    DropWhileBroken();
    return false;
  }
  std::string &batch = writing_;
  uint64_t end;
  {
    std::lock_guard<std::mutex> hold(buffer_);
    batch.swap(pending_);
    end = appended_.load();
  }
  const bool written = AppendBatch(batch, end, sync);
  batch.clear();
  if (batch.capacity() > kKeptBuffer) std::string().swap(batch);
  return written;
}

bool Journal::AppendBatch(const std::string &batch, uint64_t end, bool sync) {
  // Without a file the records cannot be kept, and memory must not fill.
  if (file_handle_ == nullptr) return false;
  if (!batch.empty()) {
    if (file_handle_->append(batch.data(), static_cast<int32_t>(batch.size())) !=
        static_cast<int32_t>(batch.size())) {
      Break();
      return false;
    }
    written_ = end;
  }
  if (sync && durable_.load() < written_) {
    if (file_handle_->sync() != 0) {
      Break();
      return false;
    }
    durable_.store(written_);
  }
  return true;
}

// A failed append or sync may have lost its batch, or left part of it at
// the file's end, where records appended behind it could not be read at
// start-up. So the journal stops there: the failure sticks until a
// checkpoint replaces the file. Called with file_ held.
void Journal::Break() {
  if (broken_.load()) return;
  Report(&kJournalFailed, path_.c_str());
  broken_.store(true);
  std::lock_guard<std::mutex> hold(buffer_);
  pending_.clear();
  kept_from_ = appended_.load();
}

// While broken, records wait in the buffer for the checkpoint that mends the
// journal; a buffer that fills is dropped, and the checkpoint under way then
// cannot mend it (the next one can).
void Journal::DropWhileBroken() {
  std::lock_guard<std::mutex> hold(buffer_);
  if (pending_.size() < settings_.buffer_limit) return;
  std::string().swap(pending_);
  kept_from_ = appended_.load();
}

// Waiters taken before the stop are still served: the thread ends once
// none is left.
void Journal::StopCommitting() {
  {
    std::lock_guard<std::mutex> hold(sync_lock_);
    committing_ = false;
  }
  commit_wake_.notify_all();
  if (commit_thread_.joinable()) commit_thread_.join();
}

bool Journal::WhenDurable(DurableWaiter *waiter) {
  if (!appending() || moved()) return false;
  const uint64_t position = appended_.load();
  std::lock_guard<std::mutex> hold(sync_lock_);
  if (!committing_) return false;
  waiters_.push_back({position, waiter});
  if (waiters_.size() == 1) commit_wake_.notify_one();
  return true;
}

// Group commit for waiters that do not wait: each round writes and syncs
// everything appended so far, unless a var_sync is at it, then tells every
// waiter whose records that covered, or, when the disk failed, every waiter.
void Journal::Commit() {
  std::unique_lock<std::mutex> hold(sync_lock_);
  for (;;) {
    commit_wake_.wait(hold, [this] { return !waiters_.empty() || !committing_; });
    if (waiters_.empty()) return;
    bool written = true;
    if (syncing_) {
      synced_.wait(hold);
    } else {
      syncing_ = true;
      hold.unlock();
      written = WriteOut(true);
      hold.lock();
      syncing_ = false;
      synced_.notify_all();
    }
    const uint64_t durable = durable_.load();
    std::vector<Waiting> told;
    std::erase_if(waiters_, [&](const Waiting &waiting) {
      if (written && waiting.position > durable) return false;
      told.push_back(waiting);
      return true;
    });
    hold.unlock();
    for (const Waiting &waiting : told) waiting.waiter->Durable(waiting.position <= durable);
    hold.lock();
  }
}

bool Journal::Sync() {
  if (!appending()) return true;
  // Until the first save at the new path, the records lie beside the old one.
  if (moved()) save_();
  return SyncAppended();
}

// Group commit: one waiter at a time writes and syncs everything appended
// so far, and wakes every waiter at once when it is done; those whose
// records it took return, the others elect the next one among them.
bool Journal::SyncAppended() {
  const uint64_t target = appended_.load();
  if (durable_.load() >= target) return true;
  std::unique_lock<std::mutex> hold(sync_lock_);
  while (durable_.load() < target) {
    if (syncing_) {
      synced_.wait(hold);
      continue;
    }
    syncing_ = true;
    hold.unlock();
    const bool written = WriteOut(true);
    hold.lock();
    syncing_ = false;
    synced_.notify_all();
    if (!written) return false;
  }
  return true;
}

uint64_t Journal::BeginCheckpoint() {
  moved_.store(false);
  std::lock_guard<std::mutex> hold(buffer_);
  if (broken_.load()) {
    // The new file will hold every record before this point.
    pending_.clear();
    kept_from_ = appended_.load();
  }
  return appended_.load();
}

// A broken journal cannot name the new file; a crash before the new journal
// is in place leaves the old one tied to no variable file, and start-up
// keeps it aside.
bool Journal::SealCheckpoint(const Checkpoint &next, uint64_t begun) {
  if (!appending() || broken_.load()) return true;
  uint64_t resume;
  {
    std::lock_guard<std::mutex> hold(file_);
    resume = kJournalHeaderSize + begun - file_base_;
  }
  {
    std::lock_guard<std::mutex> hold(buffer_);
    const size_t before = pending_.size();
    EncodeCheckpoint(generation_, next, resume, &pending_);
    appended_.fetch_add(pending_.size() - before);
  }
  return SyncAppended();
}

// The records from the save's listing on are carried into the new journal;
// whatever they change is at least as new as the checkpoint.
void Journal::FinishCheckpoint(const char *variable_path, const Checkpoint &next, uint64_t begun) {
  const std::string journal_path = JournalPathOf(variable_path);
  if (!appending()) {
    if (!read_path_.empty() && read_path_ == journal_path && RemoveFile(journal_path.c_str()) == 0)
      read_path_.clear();
    return;
  }
  std::lock_guard<std::mutex> hold(file_);
  if (broken_.load()) {
    Mend(journal_path, next, begun);
    return;
  }
  WriteOutLocked(false);
  std::string tail;
  if (!ReadTail(file_handle_, kJournalHeaderSize + begun - file_base_, written_ - begun, &tail)) {
    Report(&kRestartFailed, path_.c_str());
    return;
  }
  JournalHeader header;
  header.generation = generation_ + 1;
  header.follows = next;
  if (!Replace(journal_path, header, tail)) {
    Report(&kRestartFailed, journal_path.c_str());
    return;
  }
  path_ = journal_path;
  if (!OpenFile()) {
    // The new journal is in place but cannot be appended to: appends stop
    // being durable, and every sync says so.
    Break();
    return;
  }
  generation_ = header.generation;
  checkpoint_size_ = next.size;
  file_base_ = begun;
  durable_.store(written_);
}

// The checkpoint that began at `begun` put every record before it into the
// new variable file, and the buffer kept every record since: a journal that
// holds those follows the new file soundly, and the failure is over.
// Called with file_ held.
void Journal::Mend(const std::string &journal_path, const Checkpoint &next, uint64_t begun) {
  std::string records;
  uint64_t end;
  {
    std::lock_guard<std::mutex> hold(buffer_);
    if (kept_from_ != begun) return;
    records = pending_;
    end = appended_.load();
  }
  JournalHeader header;
  header.generation = generation_ + 1;
  header.follows = next;
  if (!Replace(journal_path, header, records)) return;
  path_ = journal_path;
  if (!OpenFile()) return;
  {
    std::lock_guard<std::mutex> hold(buffer_);
    pending_.erase(0, records.size());
  }
  generation_ = header.generation;
  checkpoint_size_ = next.size;
  file_base_ = begun;
  written_ = end;
  durable_.store(end);
  broken_.store(false);
  Report(&kJournalMended, path_.c_str());
}
