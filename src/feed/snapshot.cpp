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

}  // namespace

int32_t ReadSnapshotPage(ChangeFeed *feed, int32_t after, size_t limit, SnapshotPage *page) {
  CVarManage *registry = CVarManage::Instance();
  try {
    for (int attempt = 0; attempt < kPageAttempts; ++attempt) {
      const uint64_t start = feed->Position();
      std::vector<CVarManage::CellEntry> cells;
      registry->ListCells(after, limit + 1, &cells);
      page->more = cells.size() > limit;
      if (page->more) cells.pop_back();
      page->states.resize(cells.size());
      for (size_t i = 0; i < cells.size(); ++i) ReadCell(cells[i], &page->states[i]);

      const uint64_t end = feed->Position();
      std::vector<var_event> events;
      if (!feed->Since(start, end - start, &events)) continue;
      const int32_t last = page->more ? page->states.back().id : INT32_MAX;
      Replay(events, after, last, &page->states);
      page->seq = end;
      return VAR_OK;
    }
  } catch (const std::bad_alloc &) {
    return VAR_ERR_PARAM;
  }
  return VAR_ERR_MISSED;
}
