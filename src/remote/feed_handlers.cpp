// feed_handlers.cpp: the procedures added after the eleven.
//
// They keep the eleven's frame: pop everything first (a pop that fails stops
// the handler, which answers why), work inside a RequestScope, then push the
// reply, whose first item is always the result code, and answer 0; memory
// that runs out is such a result (VAR_ERR_PARAM), pushed like any other. Integers are 4 bytes,
// sequence numbers and epochs 8, little-endian, as they lie in memory.
//
// Each request that reads the feed holds the remote side's lease on it
// (remote_lease.h): while the lease runs the journal records every change,
// and any peer's position is answered exactly (events, or missed).
#include "remote/feed_handlers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "feed/change_feed.h"
#include "feed/feed_setup.h"
#include "feed/snapshot.h"
#include "frame/companions.h"
#include "frame/library_state.h"
#include "manage/checked_access.h"
#include "manage/var_manage.h"
#include "remote/held_subscribes.h"
#include "remote/procedure_stats.h"
#include "remote/remote_call.h"

namespace {

constexpr int kIntSize = sizeof(int32_t);
constexpr int kWideSize = sizeof(uint64_t);

// Bounds of what one request may ask for.
constexpr int32_t kMaxPage = 1000;    // variables of a snapshot page
constexpr int32_t kMaxEvents = 1000;  // events of one changes reply
constexpr int32_t kMaxBatch = 1000;   // items of one batch
constexpr int32_t kMaxWaitMs = 1000;  // how long a subscribe request waits
// Subscribe requests waiting at once; a request beyond them answers at once.
// With a remote-call library that can answer later, a waiting request holds
// no thread (held_subscribes.h). With one that cannot, each holds the
// transport's thread that runs it, and with it the other peers that thread
// serves: none wait then unless the setting asks for them.
constexpr char kWaitersKey[] = "feed_waiters";
constexpr size_t kDefaultHeld = 1024;
constexpr size_t kDefaultWaiters = 0;

using TextBuffer = char[QUILLO_TEXT_MAX];

std::atomic<size_t> waiting{0};
size_t waiter_limit = kDefaultWaiters;  // set at registration, inside var_init

bool CanAnswerLater() {
  return companions.remote.quillo_defer != nullptr && companions.remote.quillo_answer != nullptr;
}

CVarManage *Registry() { return CVarManage::Instance(); }

cpvar *Target(int32_t id, const char *name) {
  return id != 0 ? Registry()->FindVarById(id) : Registry()->FindVar(name);
}

// Pops the id and name that name a variable: by id unless the id is 0.
int PopTarget(RemoteCall &call, int32_t *id, TextBuffer &name) {
  if (const int stop = call.PopParams(id, kIntSize)) return stop;
  return call.PopStrings(name);
}

void PushWide(RemoteCall &call, uint64_t first, uint64_t second) {
  call.PushParams(&first, kWideSize, &second, kWideSize);
}

void PushPair(RemoteCall &call, int32_t first, int32_t second) {
  call.PushParams(&first, kIntSize, &second, kIntSize);
}

// snapshot: P:after P:limit -> P:result [P:epoch P:seq P:more P:count
// count x (S:name S:value P:id P:type P:locked P:persist)]
int HandleSnapshot(void *context) {
  RemoteCall call(context);
  int32_t after = 0, limit = 0;
  if (const int stop = call.PopParams(&after, kIntSize, &limit, kIntSize)) return stop;
  SnapshotPage page;
  uint64_t epoch = 0;
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    ChangeFeed *feed = nullptr;
    std::optional<RemoteFeedHold> following;
    if (request.entered()) feed = following.emplace().feed();
    if (feed != nullptr) {
      epoch = feed->epoch();
      result = limit > 0 ? ReadSnapshotPage(feed, after, std::min(limit, kMaxPage), &page)
                         : VAR_ERR_PARAM;
    }
  }
  call.PushInt(result);
  if (result != VAR_OK) return 0;
  PushWide(call, epoch, page.seq);
  PushPair(call, page.more ? 1 : 0, static_cast<int32_t>(page.states.size()));
  for (const var_state &state : page.states) {
    call.PushStrings(state.name, state.value);
    PushPair(call, state.id, state.type);
    PushPair(call, state.locked, state.persist);
  }
  return 0;
}

// Holds one of the waiting places, if one is free.
class WaitingPlace {
 public:
  WaitingPlace() : held_(waiting.fetch_add(1) < waiter_limit) {}
  ~WaitingPlace() { waiting.fetch_sub(1); }
  WaitingPlace(const WaitingPlace &) = delete;
  WaitingPlace &operator=(const WaitingPlace &) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace

void PushChangesReply(RemoteCall &call, int32_t result, uint64_t epoch, uint64_t position,
                      const std::vector<var_event> &events) {
  call.PushInt(result);
  if (result != VAR_OK && result != VAR_ERR_MISSED) return;
  PushWide(call, epoch, position);
  const int32_t count = static_cast<int32_t>(events.size());
  call.PushParams(&count, kIntSize);
  for (const var_event &event : events) {
    call.PushParams(&event.seq, kWideSize, &event.id, kIntSize);
    PushPair(call, event.kind, event.type);
    call.PushStrings(event.name, event.value);
  }
}

namespace {

// changes:   P:epoch P:after P:max
// subscribe: P:epoch P:after P:max P:wait_ms
//   -> P:result P:epoch P:seq P:count count x (P:seq P:id P:kind P:type S:name S:value)
// A subscribe that finds nothing after its position waits for an event:
// answered later when the remote-call library can, else on its thread.
int ServeChanges(void *context, bool waits) {
  RemoteCall call(context);
  uint64_t epoch = 0, after = 0;
  int32_t max = 0, wait_ms = 0;
  if (const int stop = call.PopParams(&epoch, kWideSize, &after, kWideSize)) return stop;
  if (const int stop = call.PopParams(&max, kIntSize)) return stop;
  if (waits)
    if (const int stop = call.PopParams(&wait_ms, kIntSize)) return stop;
  std::vector<var_event> events;
  uint64_t current_epoch = 0, position = 0;
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    ChangeFeed *feed = nullptr;
    std::optional<RemoteFeedHold> following;
    if (request.entered()) feed = following.emplace().feed();
    if (feed != nullptr) {
      current_epoch = feed->epoch();
      if (max <= 0 || wait_ms < 0) {
        result = VAR_ERR_PARAM;
      } else if (epoch != current_epoch) {
        feed->CountMissed();
        result = VAR_ERR_MISSED;
      } else {
        if (wait_ms > 0 && feed->Position() <= after) {
          const auto wait = std::chrono::milliseconds(std::min(wait_ms, kMaxWaitMs));
          if (CanAnswerLater()) {
            if (void *token = companions.remote.quillo_defer(context)) {
              HoldSubscribe({token, after, max, std::chrono::steady_clock::now() + wait});
              return QUILLO_DEFERRED;
            }
          } else if (WaitingPlace place; place.held()) {
            feed->WaitBeyond(after, wait);
          }
        }
        // A subscriber that may wait gets the event it waited for, even when
        // its writer is still filling it.
        const size_t most = std::min(max, kMaxEvents);
        const bool held =
            waits ? feed->SinceFirstWhole(after, most, &events) : feed->Since(after, most, &events);
        result = held ? int32_t{VAR_OK} : int32_t{VAR_ERR_MISSED};
      }
      position = feed->Position();
    }
  }
  PushChangesReply(call, result, current_epoch, position, events);
  return 0;
}

int HandleChanges(void *context) { return ServeChanges(context, false); }
int HandleSubscribe(void *context) { return ServeChanges(context, true); }

struct BatchItem {
  int32_t id = 0;
  TextBuffer name = {};
  TextBuffer value = {};
  int32_t result = VAR_ERR_NOT_INIT;
  int32_t type = VAR_TYPE_STRING;
};

// Pops the count and, for each item, its target and (when writing) its
// value. A count out of bounds is answered in *result, popping no further.
int PopBatch(RemoteCall &call, bool with_values, std::vector<BatchItem> *items, int32_t *result) {
  int32_t count = 0;
  if (const int stop = call.PopParams(&count, kIntSize)) return stop;
  *result = VAR_OK;
  if (count < 1 || count > kMaxBatch) {
    *result = VAR_ERR_PARAM;
    return 0;
  }
  try {
    items->resize(count);
  } catch (const std::bad_alloc &) {
    *result = VAR_ERR_PARAM;
    return 0;
  }
  for (BatchItem &item : *items) {
    if (const int stop = call.PopParams(&item.id, kIntSize)) return stop;
    const int stop =
        with_values ? call.PopStrings(item.name, item.value) : call.PopStrings(item.name);
    if (stop) return stop;
  }
  return 0;
}

// batch_get: P:count count x (P:id S:name)
//   -> P:result [P:count count x (P:result P:type S:value)]
int HandleBatchGet(void *context) {
  RemoteCall call(context);
  std::vector<BatchItem> items;
  int32_t result = VAR_OK;
  if (const int stop = PopBatch(call, false, &items, &result)) return stop;
  if (result == VAR_OK) {
    RequestScope request;
    if (!request.entered()) result = VAR_ERR_NOT_INIT;
    for (BatchItem &item : items) {
      if (!request.entered()) break;
      cpvar *cell = Target(item.id, item.name);
      item.result = cell != nullptr ? VAR_OK : VAR_ERR_NOT_FOUND;
      if (cell != nullptr) item.type = cell->ReadTyped(item.value);
    }
  }
  call.PushInt(result);
  if (result != VAR_OK) return 0;
  call.PushInt(static_cast<int32_t>(items.size()));
  for (const BatchItem &item : items) {
    PushPair(call, item.result, item.type);
    call.PushStrings(item.result == VAR_OK ? item.value : "");
  }
  return 0;
}

// batch_set: P:count count x (P:id S:name S:value)
//   -> P:result [P:count count x P:result]
int HandleBatchSet(void *context) {
  RemoteCall call(context);
  std::vector<BatchItem> items;
  int32_t result = VAR_OK;
  if (const int stop = PopBatch(call, true, &items, &result)) return stop;
  if (result == VAR_OK) {
    RequestScope request;
    if (!request.entered()) result = VAR_ERR_NOT_INIT;
    for (BatchItem &item : items)
      if (request.entered()) item.result = WriteChecked(Target(item.id, item.name), item.value);
  }
  call.PushInt(result);
  if (result != VAR_OK) return 0;
  call.PushInt(static_cast<int32_t>(items.size()));
  for (const BatchItem &item : items) call.PushParams(&item.result, kIntSize);
  return 0;
}

// save: (nothing) -> P:result, as var_save answers
int HandleSave(void *context) {
  RemoteCall call(context);
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    if (request.entered()) result = Registry()->SaveIfDirty();
  }
  call.PushInt(result);
  return 0;
}

// lock_var, unlock_var: P:id S:name -> P:result
int ServeLock(void *context, bool locks) {
  RemoteCall call(context);
  int32_t id = 0;
  TextBuffer name = {};
  if (const int stop = PopTarget(call, &id, name)) return stop;
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    if (request.entered()) {
      cpvar *cell = Target(id, name);
      result = cell != nullptr ? VAR_OK : VAR_ERR_NOT_FOUND;
      if (cell != nullptr) locks ? cell->lock() : cell->unlock();
    }
  }
  call.PushInt(result);
  return 0;
}

int HandleLock(void *context) { return ServeLock(context, true); }
int HandleUnlock(void *context) { return ServeLock(context, false); }

// describe_var: P:id S:name -> P:result [P:id P:type P:locked P:persist
//   S:name S:desc S:value S:initval]
int HandleDescribe(void *context) {
  RemoteCall call(context);
  int32_t id = 0;
  TextBuffer name = {};
  if (const int stop = PopTarget(call, &id, name)) return stop;
  var_info record = {};
  char value[VAR_TEXT_SIZE] = {};
  int32_t type = VAR_TYPE_STRING, locked = 0;
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    if (request.entered()) {
      cpvar *cell = Target(id, name);
      result = cell != nullptr ? Registry()->GetVarInfo(cell->info.id, &record) : VAR_ERR_NOT_FOUND;
      if (result == VAR_OK) {
        type = cell->ReadTyped(value);
        locked = cell->islock() ? 1 : 0;
      }
    }
  }
  call.PushInt(result);
  if (result != VAR_OK) return 0;
  PushPair(call, record.id, type);
  PushPair(call, locked, record.persist);
  call.PushStrings(record.name, record.desc, value);
  call.PushStrings(record.initval);
  return 0;
}

// stats: (nothing) -> P:result [P:count count x (S:procedure P:calls
//   P:errors P:p50_us P:p99_us) P:count count x (S:counter P:value)]
int HandleStats(void *context) {
  RemoteCall call(context);
  std::vector<ProcedureFigures> procedures;
  FeedCounters feed_counters = {};
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    ChangeFeed *feed = request.entered() ? ChangeFeed::Current() : nullptr;
    if (feed != nullptr) {
      feed_counters = feed->Counters();
      try {
        procedures = ProcedureStatistics();
        result = VAR_OK;
      } catch (const std::bad_alloc &) {
        result = VAR_ERR_PARAM;
      }
    }
  }
  call.PushInt(result);
  if (result != VAR_OK) return 0;
  call.PushInt(static_cast<int32_t>(procedures.size()));
  for (const ProcedureFigures &figures : procedures) {
    call.PushStrings(figures.name.c_str());
    PushWide(call, figures.calls, figures.errors);
    PushWide(call, figures.p50_us, figures.p99_us);
  }
  const struct {
    const char *name;
    uint64_t value;
  } counters[] = {
      {"feed_epoch", feed_counters.epoch},         {"feed_sequence", feed_counters.sequence},
      {"feed_oldest", feed_counters.oldest},       {"feed_events", feed_counters.events},
      {"feed_followers", feed_counters.followers}, {"feed_resyncs", feed_counters.missed},
      {"feed_journal", feed_counters.capacity},    {"feed_waiting", waiting.load()},
  };
  call.PushInt(static_cast<int32_t>(sizeof counters / sizeof counters[0]));
  for (const auto &counter : counters) {
    call.PushStrings(counter.name);
    call.PushParams(&counter.value, kWideSize);
  }
  return 0;
}

constexpr bool kWrites = true, kReads = false;

// The order of registration, after the eleven.
const Procedure kFeedProcedures[] = {
    {"snapshot", HandleSnapshot, kReads},     {"changes", HandleChanges, kReads},
    {"subscribe", HandleSubscribe, kReads},   {"batch_get", HandleBatchGet, kReads},
    {"batch_set", HandleBatchSet, kWrites},   {"save", HandleSave, kWrites},
    {"lock_var", HandleLock, kWrites},        {"unlock_var", HandleUnlock, kWrites},
    {"describe_var", HandleDescribe, kReads}, {"stats", HandleStats, kReads},
};

}  // namespace

void RegisterFeedHandlers() {
  const size_t limit = FeedSetting(kWaitersKey, CanAnswerLater() ? kDefaultHeld : kDefaultWaiters);
  waiter_limit = limit;
  OpenHeldSubscribes(limit);
  RegisterProcedures(kFeedProcedures, sizeof kFeedProcedures / sizeof kFeedProcedures[0]);
}
