// feed_api.cpp: the exported functions of the change feed.
//
// A follower holds its epoch and its position, nothing more: it refers to the
// feed only through ChangeFeed::Current(), so a follower kept across a
// restart of the library reads as missed instead of reaching a gone feed.
// Threads may share a follower: the calls that move its position take turns
// on its mutex, so each event goes to exactly one of them, in order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "feed/change_feed.h"
#include "feed/feed_setup.h"
#include "feed/snapshot.h"
#include "frame/library_state.h"
#include "var.h"

struct var_feed {
  explicit var_feed(uint64_t epoch) : epoch(epoch) {}
  const uint64_t epoch;
  std::mutex turn;  // held while the position is read and moved
  std::atomic<uint64_t> position{0};
};

namespace {

// The feed of a follower of this start-up, or null.
ChangeFeed *FeedOf(const var_feed *feed) {
  if (feed == nullptr || !IsInitialised()) return nullptr;
  ChangeFeed *current = ChangeFeed::Current();
  return current != nullptr && current->epoch() == feed->epoch ? current : nullptr;
}

int32_t Refusal(const var_feed *feed) {
  if (feed == nullptr) return VAR_ERR_PARAM;
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return VAR_ERR_MISSED;
}

}  // namespace

var_feed *var_feed_open(void) {
  if (!IsInitialised()) return nullptr;
  ChangeFeed *current = ChangeFeed::Current();
  if (current == nullptr) return nullptr;
  var_feed *feed = new (std::nothrow) var_feed(current->epoch());
  if (feed != nullptr) feed->position = FollowChangeFeed(current);
  return feed;
}

void var_feed_close(var_feed *feed) {
  if (ChangeFeed *current = FeedOf(feed)) UnfollowChangeFeed(current);
  delete feed;
}

uint64_t var_feed_epoch(void) {
  ChangeFeed *current = IsInitialised() ? ChangeFeed::Current() : nullptr;
  return current != nullptr ? current->epoch() : 0;
}

uint64_t var_feed_position(var_feed *feed) { return feed != nullptr ? feed->position.load() : 0; }

int32_t var_feed_next(var_feed *feed, var_event *events, int32_t capacity) {
  if (events == nullptr || capacity <= 0) return VAR_ERR_PARAM;
  ChangeFeed *current = FeedOf(feed);
  if (current == nullptr) return Refusal(feed);
  std::lock_guard<std::mutex> turn(feed->turn);
  size_t count = 0;
  if (!current->Since(feed->position.load(), static_cast<size_t>(capacity), events, &count))
    return VAR_ERR_MISSED;
  if (count > 0) feed->position = events[count - 1].seq;
  return static_cast<int32_t>(count);
}

int32_t var_feed_wait(var_feed *feed, int32_t timeout_ms) {
  ChangeFeed *current = FeedOf(feed);
  if (current == nullptr) return Refusal(feed);
  return current->WaitBeyond(feed->position.load(),
                             std::chrono::milliseconds(std::max(timeout_ms, 0)))
             ? 1
             : 0;
}

int32_t var_feed_snapshot(var_feed *feed, var_state *states, int32_t capacity, uint64_t *seq) {
  if (capacity < 0 || (capacity > 0 && states == nullptr)) return VAR_ERR_PARAM;
  ChangeFeed *current = FeedOf(feed);
  if (current == nullptr) return Refusal(feed);
  std::vector<var_state> found;
  uint64_t at = 0;
  std::lock_guard<std::mutex> turn(feed->turn);
  const int32_t result = ReadWholeSnapshot(current, &found, &at);
  if (result != VAR_OK) return result;
  const int32_t count = static_cast<int32_t>(found.size());
  if (count > capacity) return count;
  std::copy(found.begin(), found.end(), states);
  feed->position = at;
  if (seq != nullptr) *seq = at;
  return count;
}
