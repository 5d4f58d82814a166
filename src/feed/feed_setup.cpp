// feed_setup.cpp: starting and ending the change feed.
#include "feed/feed_setup.h"

#include <cerrno>
#include <cstdlib>

#include "feed/change_feed.h"
#include "frame/companions.h"

namespace {

constexpr char kConfigSection[] = "var";
constexpr char kJournalKey[] = "feed_journal";

size_t JournalCapacity() {
  const auto get_sys_cfg = companions.config.get_sys_cfg;
  const char *text = get_sys_cfg != nullptr ? get_sys_cfg(kConfigSection, kJournalKey) : nullptr;
  if (text == nullptr || *text == '\0') return ChangeFeed::kDefaultCapacity;
  char *end = nullptr;
  errno = 0;
  const unsigned long long events = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || *text == '-') return ChangeFeed::kDefaultCapacity;
  return static_cast<size_t>(events);  // clamped by the feed to its bounds
}

}  // namespace

void StartChangeFeed() { ChangeFeed::Start(JournalCapacity()); }

void StopChangeFeed() {
  if (ChangeFeed *feed = ChangeFeed::Current()) feed->Stop();
}

void FinishChangeFeed() { ChangeFeed::Finish(); }
