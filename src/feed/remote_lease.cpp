// remote_lease.cpp: following on behalf of remote peers, and the watchdog.
//
// The lease's mutex is taken before the registry's data lock (which
// following and unfollowing take), on both the requests' side and the
// watchdog's.
#include "feed/remote_lease.h"

#include <system_error>

#include "feed/change_feed.h"
#include "feed/feed_setup.h"

void RemoteLease::Begin(ChangeFeed *feed) {
  std::lock_guard<std::mutex> hold(mutex_);
  ++running_;
  if (stopping_) return;
  if (followed_ == nullptr) {
    FollowChangeFeed(feed);
    followed_ = feed;
  }
  if (watchdog_.joinable()) return;
  try {
    watchdog_ = std::thread([this] { Watch(); });
  } catch (const std::system_error &) {
    // No watchdog: the remote side then follows until the library stops,
    // which costs writes but loses nothing. The next request tries again.
  }
}

void RemoteLease::End() {
  std::lock_guard<std::mutex> hold(mutex_);
  --running_;
  renewed_ = std::chrono::steady_clock::now();
  changed_.notify_all();
}

bool RemoteLease::following() {
  std::lock_guard<std::mutex> hold(mutex_);
  return followed_ != nullptr;
}

void RemoteLease::Watch() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stopping_) {
    if (followed_ == nullptr || running_ > 0) {
      changed_.wait(hold);
      continue;
    }
    const auto expiry = renewed_ + lease_;
    if (std::chrono::steady_clock::now() < expiry) {
      changed_.wait_until(hold, expiry);
      continue;
    }
    UnfollowChangeFeed(followed_);
    followed_ = nullptr;
  }
}

void RemoteLease::Stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopping_) return;
    stopping_ = true;
    changed_.notify_all();
  }
  if (watchdog_.joinable()) watchdog_.join();
  std::lock_guard<std::mutex> hold(mutex_);
  if (followed_ != nullptr) UnfollowChangeFeed(followed_);
  followed_ = nullptr;
}
