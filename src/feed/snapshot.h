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
// s1. When writes outrun the journal meanwhile, the page is read again. A
// lock or an unlock among them sets the page's lock flag; persistence is as
// read during the page, and a lock flag read may already show a change whose
// event comes after s1 (replaying that event leaves it so).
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
  uint64_t events_during = 0;     // events numbered while the cells were read
};

// Reads up to limit variables with ids above after, exact at page->seq. The
// caller follows the feed, so that the journal records.
// Answers VAR_OK, VAR_ERR_MISSED when writes outran the journal at every
// attempt, or VAR_ERR_PARAM when memory ran out.
int32_t ReadSnapshotPage(ChangeFeed *feed, int32_t after, size_t limit, SnapshotPage *page);

// Reads every variable, in ascending ids, exact at *seq, page by page so
// that it succeeds whatever the rate of writes: a page that writes outran is
// read again smaller. Answers as ReadSnapshotPage; VAR_ERR_MISSED only when
// the reading thread was held up past the journal again and again.
int32_t ReadWholeSnapshot(ChangeFeed *feed, std::vector<var_state> *states, uint64_t *seq);

#endif  // VAR_FEED_SNAPSHOT_H_
