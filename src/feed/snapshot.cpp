// snapshot.cpp: a page of the registry, read and then made exact.
#include "feed/snapshot.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "manage/var_manage.h"

namespace {

// Reads of a page before giving up on writes that outrun the journal.
constexpr int kPageAttempts = 4;
// The whole registry is read in pages of at most this many variables, fewer
// after a page that writes outran, down to one variable, which any journal
// outlasts, and more again after each page read in time.
constexpr size_t kWholePage = 1024;
// A page whose reading saw more than this share of the journal written is
// read smaller next time.
constexpr uint64_t kShareOfJournal = 4;
// Fresh starts of a whole snapshot before giving up on it: enough for the
// page to shrink to one variable and to be tried then, and for a thread
// that a busy machine held up past the journal now and then.
constexpr int kWholeAttempts = 32;

void ReadCell(const CVarManage::CellEntry &entry, var_state *state) {
  *state = var_state{};
  state->id = entry.id;
  state->persist = entry.persist;
  memcpy(state->name, entry.name, sizeof state->name);
  state->locked = entry.cell->islock() ? 1 : 0;
  state->type = entry.cell->ReadTyped(state->value);
}

void Apply(const var_event &event, var_state *state) {
  state->type = event.type;
  memcpy(state->name, event.name, sizeof state->name);
  memcpy(state->value, event.value, sizeof state->value);
  if (event.kind == VAR_CHANGE_LOCK || event.kind == VAR_CHANGE_UNLOCK)
    state->locked = event.kind == VAR_CHANGE_LOCK ? 1 : 0;
}

// The page covers ids in (after, last]; the last page covers all ids above
// after, so that a variable created meanwhile lands in it.
void Replay(const std::vector<var_event> &events, int32_t after, int32_t last,
            std::vector<var_state> *states) {
  for (const var_event &event : events) {
    if (event.id <= after || event.id > last) continue;
    auto at = std::lower_bound(states->begin(), states->end(), event.id,
                               [](const var_state &state, int32_t id) { return state.id < id; });
    if (at == states->end() || at->id != event.id) {
      if (event.kind != VAR_CHANGE_CREATE) continue;
      at = states->insert(at, var_state{});
      at->id = event.id;
    }
    Apply(event, &*at);
  }
}

// One read of a page: the position s0, the cells, the position s1, then the
// events from *from (s0 when 0) to s1, replayed over the page. False when
// the journal no longer holds them.
bool ReadPageOnce(ChangeFeed *feed, int32_t after, size_t limit, uint64_t from, SnapshotPage *page,
                  std::vector<var_event> *events) {
  const uint64_t start = feed->Position();
  std::vector<CVarManage::CellEntry> cells;
  CVarManage::Instance()->ListCells(after, limit + 1, &cells);
  page->more = cells.size() > limit;
  if (page->more) cells.pop_back();
  page->states.resize(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) ReadCell(cells[i], &page->states[i]);

  const uint64_t end = feed->Position();
  page->seq = end;
  page->events_during = end - start;
  events->clear();
  if (!feed->Between(from != 0 ? from : start, end, events)) return false;
  const int32_t last = page->more ? page->states.back().id : INT32_MAX;
  Replay(*events, after, last, &page->states);
  return true;
}

// One whole read, page by page: each page is exact at its own number, and
// the pages before it are brought forward to that number by the same events,
// so that no stretch of events to replay spans more than one page's read.
// A page that writes outran makes the read start again, with smaller pages.
int32_t ReadPages(ChangeFeed *feed, size_t *page_size, std::vector<var_state> *states,
                  uint64_t *seq) {
  states->clear();
  uint64_t position = feed->Position();
  int32_t after = INT32_MIN;
  std::vector<var_event> events;
  for (;;) {
    SnapshotPage page;
    if (!ReadPageOnce(feed, after, *page_size, position, &page, &events)) {
      // Smaller pages help only when the page's own reading let through
      // much of the journal; a thread that was merely held up tries the
      // same size again.
      if (page.events_during * kShareOfJournal > feed->capacity())
        *page_size = std::max<size_t>(*page_size / 2, 1);
      return VAR_ERR_MISSED;
    }
    *page_size = std::min(*page_size * 2, kWholePage);
    Replay(events, INT32_MIN, after, states);
    position = page.seq;
    states->insert(states->end(), page.states.begin(), page.states.end());
    if (!page.more) {
      *seq = page.seq;
      return VAR_OK;
    }
    after = page.states.back().id;
  }
}

}  // namespace

int32_t ReadSnapshotPage(ChangeFeed *feed, int32_t after, size_t limit, SnapshotPage *page) {
  try {
    std::vector<var_event> events;
    for (int attempt = 0; attempt < kPageAttempts; ++attempt)
      if (ReadPageOnce(feed, after, limit, 0, page, &events)) return VAR_OK;
  } catch (const std::bad_alloc &) {
    return VAR_ERR_PARAM;
  }
  return VAR_ERR_MISSED;
}

int32_t ReadWholeSnapshot(ChangeFeed *feed, std::vector<var_state> *states, uint64_t *seq) {
  size_t page_size = kWholePage;
  try {
    for (int attempt = 0; attempt < kWholeAttempts; ++attempt) {
      const int32_t result = ReadPages(feed, &page_size, states, seq);
      if (result != VAR_ERR_MISSED) return result;
    }
  } catch (const std::bad_alloc &) {
    return VAR_ERR_PARAM;
  }
  return VAR_ERR_MISSED;
}
