// change_feed.cpp: numbering, the ring, followers and waiting.
#include "feed/change_feed.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <random>

#include "halvex.h"

std::atomic<ChangeFeed *> ChangeFeed::current_{nullptr};
std::atomic<ChangeFeed *> ChangeFeed::listening_{nullptr};

namespace {

// A fresh epoch for each start-up; never zero, so zero can mean "none yet".
uint64_t FreshEpoch() {
  std::random_device source;
  uint64_t epoch = 0;
  while (epoch == 0) epoch = (uint64_t{source()} << 32) ^ source();
  return epoch;
}

void CopyText(char *field, size_t size, const char *text) {
  comm_strncpy(field, text != nullptr ? text : "", static_cast<int>(size), 0);
  field[size - 1] = '\0';
}

}  // namespace

ChangeFeed::ChangeFeed(size_t capacity, uint64_t epoch)
    : epoch_(epoch), capacity_(std::clamp(capacity, kMinCapacity, kMaxCapacity)) {}

void ChangeFeed::Start(size_t capacity) {
  if (current_.load() != nullptr) return;
  current_.store(new (std::nothrow) ChangeFeed(capacity, FreshEpoch()));
}

void ChangeFeed::Finish() {
  ChangeFeed *feed = current_.exchange(nullptr);
  listening_.store(nullptr);
  delete feed;
}

void ChangeFeed::Name(int32_t id, const char *name) {
  std::lock_guard<std::mutex> hold(mutex_);
  try {
    names_[id] = name;
  } catch (const std::bad_alloc &) {
    // The event still carries the name; only later writes would miss it.
  }
}

void ChangeFeed::Record(int32_t kind, int32_t id, int32_t type, const char *value,
                        const char *name) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (name != nullptr) {
    try {
      names_[id] = name;
    } catch (const std::bad_alloc &) {
    }
  }
  if (followers_ == 0 || ring_.empty()) return;
  var_event &event = ring_[++sequence_ % capacity_];
  event.seq = sequence_;
  event.id = id;
  event.kind = kind;
  event.type = type;
  if (name == nullptr) {
    const auto known = names_.find(id);
    name = known != names_.end() ? known->second.c_str() : "";
  }
  CopyText(event.name, sizeof event.name, name);
  CopyText(event.value, sizeof event.value, value);
  ++events_;
  if (waiters_ > 0) arrived_.notify_all();
}

uint64_t ChangeFeed::Follow() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (followers_ == 0) {
    if (ring_.empty()) {
      try {
        ring_.resize(capacity_);
      } catch (const std::bad_alloc &) {
        // Nothing is recorded then, and every position reads as missed.
      }
    }
    // Writes since the last follower left have no numbers: start a new
    // stretch above all positions handed out so far.
    floor_ = ++sequence_;
    if (!ring_.empty()) listening_.store(this);
  }
  ++followers_;
  return sequence_;
}

void ChangeFeed::Unfollow() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (followers_ == 0) return;
  if (--followers_ == 0) listening_.store(nullptr);
}

uint64_t ChangeFeed::Position() {
  std::lock_guard<std::mutex> hold(mutex_);
  return sequence_;
}

bool ChangeFeed::Holds(uint64_t position) const {
  if (ring_.empty() || followers_ == 0 || position < floor_ || position > sequence_) return false;
  return sequence_ - position <= capacity_;
}

bool ChangeFeed::Since(uint64_t position, size_t max, std::vector<var_event> *out) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!Holds(position)) {
    ++missed_;
    return false;
  }
  const uint64_t last = position + std::min<uint64_t>(max, sequence_ - position);
  try {
    out->reserve(out->size() + (last - position));
    for (uint64_t seq = position + 1; seq <= last; ++seq) out->push_back(ring_[seq % capacity_]);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

bool ChangeFeed::WaitBeyond(uint64_t position, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  ++waiters_;
  const bool ready = arrived_.wait_for(hold, timeout, [&] {
    return stopping_ || sequence_ > position || !Holds(position);
  });
  --waiters_;
  return ready && !stopping_;
}

void ChangeFeed::CountMissed() {
  std::lock_guard<std::mutex> hold(mutex_);
  ++missed_;
}

void ChangeFeed::Stop() {
  std::lock_guard<std::mutex> hold(mutex_);
  stopping_ = true;
  arrived_.notify_all();
}

FeedCounters ChangeFeed::Counters() {
  std::lock_guard<std::mutex> hold(mutex_);
  const uint64_t reach = sequence_ > capacity_ ? sequence_ - capacity_ : 0;
  return FeedCounters{epoch_,     sequence_, std::max(floor_, reach), events_,
                      followers_, missed_,   capacity_};
}
