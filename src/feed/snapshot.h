// snapshot.h: reading the registry's state exactly at one sequence number,
// page by page, without stopping writers.
//
// A page is read in three steps: the feed's position s0, then each cell's
// type and value in one consistent read (a read that met a write in
// progress is made again after it), then the position s1. Every value read
// is that of an event numbered at most s1, since a write numbers its event
// before its hold of the cell ends, or of a write made while nobody
// followed, which came before s0. Replaying the journal's events in
// (s0, s1] over the page, creates included, makes it exactly the state at
// s1. When writes outrun the journal meanwhile, the page is read again.
#ifndef VAR_FEED_SNAPSHOT_H_
#define VAR_FEED_SNAPSHOT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "feed/change_feed.h"
#include "var.h"

struct SnapshotPage {
  uint64_t seq = 0;
  std::vector<var_state> states;  // ascending ids
  bool more = false;              // variables with higher ids remain
};

// Reads up to limit variables with ids above after, exact at page->seq. The
// caller follows the feed, so that the journal records. The lock and
// persistence flags are those read during the page: they are no events.
// Answers VAR_OK, VAR_ERR_MISSED when writes outran the journal at every
// attempt, or VAR_ERR_PARAM when memory ran out.
int32_t ReadSnapshotPage(ChangeFeed *feed, int32_t after, size_t limit, SnapshotPage *page);

#endif  // VAR_FEED_SNAPSHOT_H_
