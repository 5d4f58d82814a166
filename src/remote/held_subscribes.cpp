// held_subscribes.cpp: see held_subscribes.h.
//
// The thread reads the feed's position under its lock, answers the held
// requests that an event or the clock has made due, and sleeps until the
// position moves. A request is held only while the position is still at or
// below its own (tested under the same lock), so an event that would make it
// due always wakes the thread. The feed cannot be woken by anyone else, so
// the sleep is cut into slices: a request that arrived meanwhile with an
// earlier end is answered at most a slice late.
#include "remote/held_subscribes.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "feed/change_feed.h"
#include "feed/feed_setup.h"
#include "frame/companions.h"
#include "remote/remote_call.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxEvents = 1000;  // events of one reply, as for "changes"
constexpr std::chrono::milliseconds kSlice{10};

class Holder {
 public:
  // A process that ends without var_deinit still answers and joins.
  ~Holder() { Release(); }

  void Open(size_t limit) {
    std::lock_guard<std::mutex> hold(mutex_);
    limit_ = limit;
    open_ = true;
  }

  void Hold(const HeldSubscribe &request) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ChangeFeed *feed = ChangeFeed::Current();
      if (open_ && held_.size() < limit_ && feed != nullptr && feed->Position() <= request.after &&
          Running()) {
        held_.push_back(request);
        changed_.notify_one();
        return;
      }
    }
    Answer(request);
  }

  void Release() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      open_ = false;
      changed_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread();
  }

 private:
  // Starts the thread with the first request; false when none can be made.
  bool Running() {
    if (thread_.joinable()) return true;
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error &) {
      return false;
    }
    return true;
  }

  // The reply "changes" would give now.
  static void Answer(const HeldSubscribe &request) {
    RemoteCall call(request.token);
    std::vector<var_event> events;
    int32_t result = VAR_ERR_NOT_INIT;
    uint64_t epoch = 0, position = 0;
    if (ChangeFeed *feed = ChangeFeed::Current()) {
      epoch = feed->epoch();
      const size_t most = std::min(static_cast<size_t>(std::max(request.max, 1)), kMaxEvents);
      result = feed->SinceFirstWhole(request.after, most, &events) ? int32_t{VAR_OK}
                                                                   : int32_t{VAR_ERR_MISSED};
      position = feed->Position();
    }
    PushChangesReply(call, result, epoch, position, events);
    companions.remote.quillo_answer(request.token, 0);
  }

  void Run() {
    // While requests are held the remote side's lease on the feed runs, as
    // it does while any request that reads the feed runs.
    std::optional<RemoteFeedHold> following;
    for (;;) {
      std::vector<HeldSubscribe> due;
      ChangeFeed *feed = nullptr;
      uint64_t seen = 0;
      Clock::time_point wake = Clock::time_point::max();
      {
        std::unique_lock<std::mutex> hold(mutex_);
        if (held_.empty()) following.reset();
        changed_.wait(hold, [&] { return !open_ || !held_.empty(); });
        if (held_.empty()) return;  // released
        if (!following) following.emplace();
        feed = ChangeFeed::Current();
        seen = feed != nullptr ? feed->Position() : 0;
        const Clock::time_point now = Clock::now();
        const auto stays = [&](const HeldSubscribe &request) {
          return open_ && feed != nullptr && request.after >= seen && request.until > now;
        };
        const auto split = std::stable_partition(held_.begin(), held_.end(), stays);
        due.assign(split, held_.end());
        held_.erase(split, held_.end());
        for (const HeldSubscribe &request : held_) wake = std::min(wake, request.until);
      }
      for (const HeldSubscribe &request : due) Answer(request);
      if (due.empty() && feed != nullptr) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
        feed->WaitBeyond(seen, std::clamp(left, std::chrono::milliseconds(0), kSlice));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<HeldSubscribe> held_;  // guarded by mutex_
  size_t limit_ = 0;                 // guarded by mutex_
  bool open_ = false;                // guarded by mutex_
  std::thread thread_;  // guarded by mutex_ while open_; started by the first request held
};

Holder holder;

}  // namespace

void OpenHeldSubscribes(size_t limit) { holder.Open(limit); }
void HoldSubscribe(const HeldSubscribe &request) { holder.Hold(request); }
void ReleaseHeldSubscribes() { holder.Release(); }
