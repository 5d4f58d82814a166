// feed_setup.h: the change feed's place in the library's lifecycle.
#ifndef VAR_FEED_FEED_SETUP_H_
#define VAR_FEED_FEED_SETUP_H_

#include <cstddef>
#include <cstdint>

class ChangeFeed;

// Makes this start-up's feed, its journal sized by the setting "feed_journal"
// of section "var" (events; the default when missing or not a number). Runs
// after the configuration library is bound and before anything can change.
void StartChangeFeed();
// Wakes every request waiting for events, so that shut-down need not wait
// out their timeouts.
void StopChangeFeed();
// Makes the remote side's lease on the feed, its length the setting
// "feed_lease" of section "var" (seconds), before the procedures are
// registered; ends it and its watchdog once no request runs, before the
// registry goes.
void StartRemoteFollowing();
void StopRemoteFollowing();
// Ends the feed, after the registry is gone.
void FinishChangeFeed();

// Held by a remote request that reads the feed, inside its RequestScope: the
// remote side follows the feed while it is held and for the lease after
// (remote_lease.h). feed() is null while the library is down.
class RemoteFeedHold {
 public:
  RemoteFeedHold();
  ~RemoteFeedHold();
  RemoteFeedHold(const RemoteFeedHold &) = delete;
  RemoteFeedHold &operator=(const RemoteFeedHold &) = delete;
  ChangeFeed *feed() const { return feed_; }

 private:
  ChangeFeed *feed_;
};
// Whether the remote side follows now.
bool RemoteFollowing();

// A follower comes and goes. The first one makes the feed listen to the
// registry's changes; the last one to go stops the listening. Follow answers
// the position.
uint64_t FollowChangeFeed(ChangeFeed *feed);
void UnfollowChangeFeed(ChangeFeed *feed);

// A count of section "var" of the configuration; the fallback when missing
// or not a whole number.
size_t FeedSetting(const char *key, size_t fallback);

#endif  // VAR_FEED_FEED_SETUP_H_
