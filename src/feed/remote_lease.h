// remote_lease.h: how long the remote side follows the change feed.
//
// Remote peers are not known one by one: a position they hold is only a
// number. So the remote side as a whole follows the feed from the first
// remote request that reads it, and keeps following while such requests
// come; when none has run for the lease (setting "feed_lease" of section
// "var", in seconds), a watchdog stops the following, and writes cost
// nothing again. A peer that comes back later holds a position below the
// next stretch's floor and is told that it missed events; nothing is lost
// silently.
#ifndef VAR_FEED_REMOTE_LEASE_H_
#define VAR_FEED_REMOTE_LEASE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class ChangeFeed;

class RemoteLease {
 public:
  static constexpr std::chrono::seconds kDefaultLease{60};

  explicit RemoteLease(std::chrono::seconds lease) : lease_(lease) {}
  ~RemoteLease() { Stop(); }
  RemoteLease(const RemoteLease &) = delete;
  RemoteLease &operator=(const RemoteLease &) = delete;

  // A remote request that reads the feed begins and ends: the feed is
  // followed from the first begin, and the lease runs from the last end
  // while no request runs.
  void Begin(ChangeFeed *feed);
  void End();
  // Ends the watchdog and the following. Before the registry goes.
  void Stop();

  bool following();

 private:
  void Watch();

  const std::chrono::seconds lease_;
  std::mutex mutex_;
  std::condition_variable changed_;
  ChangeFeed *followed_ = nullptr;                 // guarded by mutex_
  std::chrono::steady_clock::time_point renewed_;  // guarded by mutex_: the last end
  int running_ = 0;        // guarded by mutex_: requests between begin and end
  bool stopping_ = false;  // guarded by mutex_
  std::thread watchdog_;   // started at the first renewal
};

#endif  // VAR_FEED_REMOTE_LEASE_H_
