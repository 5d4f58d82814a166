// feed_setup.cpp: starting and ending the change feed.
#include "feed/feed_setup.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "feed/change_feed.h"
#include "feed/remote_lease.h"
#include "frame/companions.h"
#include "manage/var_manage.h"

namespace {

constexpr char kConfigSection[] = "var";
constexpr char kJournalKey[] = "feed_journal";
constexpr char kLeaseKey[] = "feed_lease";

// Made with the feed, stopped before the registry goes.
RemoteLease *lease = nullptr;

}  // namespace

size_t FeedSetting(const char *key, size_t fallback) {
  const auto get_sys_cfg = companions.config.get_sys_cfg;
  const char *text = get_sys_cfg != nullptr ? get_sys_cfg(kConfigSection, key) : nullptr;
  if (text == nullptr || *text < '0' || *text > '9') return fallback;
  char *end = nullptr;
  errno = 0;
  const unsigned long long count = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0') return fallback;
  return static_cast<size_t>(count);
}

// The feed keeps the journal's size within its bounds.
void StartChangeFeed() {
  ChangeFeed::Start(FeedSetting(kJournalKey, ChangeFeed::kDefaultCapacity));
}

void StartRemoteFollowing() {
  const auto seconds = FeedSetting(kLeaseKey, RemoteLease::kDefaultLease.count());
  lease = new (std::nothrow) RemoteLease(std::chrono::seconds(seconds));
}

void StopChangeFeed() {
  if (ChangeFeed *feed = ChangeFeed::Current()) feed->Stop();
}

void StopRemoteFollowing() {
  delete lease;
  lease = nullptr;
}

RemoteFeedHold::RemoteFeedHold() : feed_(ChangeFeed::Current()) {
  if (feed_ != nullptr && lease != nullptr) lease->Begin(feed_);
}

RemoteFeedHold::~RemoteFeedHold() {
  if (feed_ != nullptr && lease != nullptr) lease->End();
}

bool RemoteFollowing() { return lease != nullptr && lease->following(); }

void FinishChangeFeed() { ChangeFeed::Finish(); }

// Events take their names from the cells, so the feed needs none of the
// cells a first listener is handed.
uint64_t FollowChangeFeed(ChangeFeed *feed) {
  uint64_t position = 0;
  CVarManage::Instance()->AddListener(
      feed, [&](const std::vector<CVarManage::CellEntry> &) { position = feed->Follow(); });
  return position;
}

void UnfollowChangeFeed(ChangeFeed *feed) {
  CVarManage::Instance()->RemoveListener([feed] { return feed->Unfollow() == 0; });
}
