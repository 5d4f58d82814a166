// feed_publisher.cpp: see feed_publisher.h.
#include "feed/feed_publisher.h"

#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "feed/change_feed.h"
#include "feed/feed_setup.h"
#include "frame/companions.h"
#include "protocol/wide_int.h"

static_assert(std::endian::native == std::endian::little,
              "pushed numbers lie as they do in memory");

namespace {

constexpr auto kHeartbeat = std::chrono::seconds(1);
// How often the thread looks for a first subscriber while nobody follows.
constexpr auto kIdleCheck = std::chrono::milliseconds(50);
// Events read from the journal at a time.
constexpr size_t kBatch = 256;

template <typename T>
void Append(std::string *out, T value) {
  out->append(reinterpret_cast<const char *>(&value), sizeof value);
}

void AppendWide(std::string *out, uint64_t value) {
  unsigned char bytes[var_protocol::kWideSize];
  var_protocol::EncodeWide(value, bytes);
  out->append(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

void AppendText(std::string *out, const char *text, size_t room) {
  const uint32_t length = static_cast<uint32_t>(strnlen(text, room));
  Append(out, length);
  out->append(text, length);
}

class FeedPublisher {
 public:
  using PublishFunction = decltype(companions.remote.quillo_publish);
  using SubscribersFunction = decltype(companions.remote.quillo_subscribers);

  FeedPublisher(ChangeFeed *feed, PublishFunction publish, SubscribersFunction subscribers)
      : feed_(feed), publish_(publish), subscribers_(subscribers) {}

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    woken_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  bool Stopping() {
    std::lock_guard<std::mutex> hold(mutex_);
    return stopping_;
  }

  void Idle() {
    std::unique_lock<std::mutex> hold(mutex_);
    woken_.wait_for(hold, kIdleCheck, [this] { return stopping_; });
  }

  void Run() {
    while (!Stopping()) {
      const bool wanted = subscribers_() > 0;
      if (wanted && !following_) BeginFollowing();
      if (!wanted && following_) EndFollowing();
      if (!following_) {
        Idle();
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_heartbeat_ - now);
      if (wait.count() > 0)
        feed_->WaitBeyond(position_, std::min(wait, std::chrono::milliseconds(kIdleCheck)));
      PublishNew();
      if (std::chrono::steady_clock::now() >= next_heartbeat_) {
        Send(PushKind::kHeartbeat, position_, nullptr);
        next_heartbeat_ = std::chrono::steady_clock::now() + kHeartbeat;
      }
    }
    if (following_) EndFollowing();
  }

  // What came before the position was never pushed: subscribers resynchronise.
  void BeginFollowing() {
    position_ = FollowChangeFeed(feed_);
    following_ = true;
    Send(PushKind::kDiscontinuity, position_, nullptr);
    next_heartbeat_ = std::chrono::steady_clock::now() + kHeartbeat;
  }

  void EndFollowing() {
    UnfollowChangeFeed(feed_);
    following_ = false;
  }

  void PublishNew() {
    events_.clear();
    if (!feed_->Since(position_, kBatch, &events_)) {
      // Fell behind the journal: the stream restarts at the present.
      position_ = feed_->Position();
      Send(PushKind::kDiscontinuity, position_, nullptr);
      return;
    }
    for (const var_event &event : events_) {
      Send(PushKind::kEvent, event.seq, &event);
      position_ = event.seq;
    }
  }

  // A message the queue drops shows to subscribers as a gap, or in the next
  // heartbeat's position.
  void Send(PushKind kind, uint64_t seq, const var_event *event) {
    try {
      const std::string message = EncodePushed(kind, feed_->epoch(), seq, event);
      (void)publish_(message.data(), static_cast<int>(message.size()));
    } catch (const std::bad_alloc &) {
      // Unsent, as if dropped: the next heartbeat tells.
    }
  }

  ChangeFeed *const feed_;
  const PublishFunction publish_;
  const SubscribersFunction subscribers_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stopping_ = false;  // guarded by mutex_
  // The thread's own from here on.
  bool following_ = false;
  uint64_t position_ = 0;  // the last event pushed, or the start of the stream
  std::chrono::steady_clock::time_point next_heartbeat_;
  std::vector<var_event> events_;
  std::thread thread_;
};

// Made by var_init, ended by var_deinit.
FeedPublisher *publisher = nullptr;

}  // namespace

std::string EncodePushed(PushKind kind, uint64_t epoch, uint64_t seq, const var_event *event) {
  std::string out;
  out.push_back(static_cast<char>(kind));
  AppendWide(&out, epoch);
  AppendWide(&out, seq);
  if (event == nullptr) return out;
  Append(&out, event->kind);
  Append(&out, event->id);
  Append(&out, event->type);
  AppendText(&out, event->name, sizeof event->name);
  AppendText(&out, event->value, sizeof event->value);
  return out;
}

void StartFeedPublisher() {
  const RemoteLibrary &remote = companions.remote;
  ChangeFeed *feed = ChangeFeed::Current();
  if (feed == nullptr || remote.quillo_publish == nullptr || remote.quillo_subscribers == nullptr)
    return;
  publisher =
      new (std::nothrow) FeedPublisher(feed, remote.quillo_publish, remote.quillo_subscribers);
  if (publisher == nullptr) return;
  try {
    publisher->Start();
  } catch (const std::system_error &) {
    // No thread: nothing is pushed, and subscribers hear no heartbeat.
    delete publisher;
    publisher = nullptr;
  }
}

void StopFeedPublisher() {
  if (publisher == nullptr) return;
  publisher->Stop();
  delete publisher;
  publisher = nullptr;
}
