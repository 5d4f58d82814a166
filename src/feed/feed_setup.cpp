// feed_setup.cpp: starting and ending the change feed.
#include "feed/feed_setup.h"

#include <cerrno>
#include <cstdlib>

#include "feed/change_feed.h"
#include "frame/companions.h"

namespace {

constexpr char kConfigSection[] = "var";
constexpr char kJournalKey[] = "feed_journal";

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

void StopChangeFeed() {
  if (ChangeFeed *feed = ChangeFeed::Current()) feed->Stop();
}

void FinishChangeFeed() { ChangeFeed::Finish(); }
