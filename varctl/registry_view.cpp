// registry_view.cpp: see registry_view.h.
#include "registry_view.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace varctl {
namespace {

// Builds a view of the registry from snapshot pages, each with its own sequence number, and folds
// later events into it. For an event, Counts must be asked before Advance: Advance may drop the
// pages, after which Counts accepts everything.
constexpr int32_t kPageSize = 1000;

}  // namespace

bool View::Counts(const FeedEvent &event) const {
  for (const Page &page : pages)
    if (event.id > page.after && event.id <= page.last) return event.seq > page.seq;
  return true;
}

void View::Apply(const FeedEvent &event) {
  VarState &state = vars[event.id];
  state.id = event.id;
  state.name = event.name;
  state.type = event.type;
  state.value = event.value;
}

void View::Advance(uint64_t seq) {
  position = std::max(position, seq);
  const bool passed = std::all_of(pages.begin(), pages.end(),
                                  [&](const Page &page) { return page.seq <= position; });
  if (passed) pages.clear();
}

Outcome Walk(FeedClient &client, View *view) {
  for (;;) {
    View fresh;
    int32_t after = 0;
    bool more = true, restarted = false;
    while (more) {
      SnapshotPage page;
      Outcome outcome = client.Snapshot(after, kPageSize, &page);
      if (!outcome.ok()) return outcome;
      if (fresh.pages.empty()) fresh.epoch = page.epoch;
      if (page.epoch != fresh.epoch) {
        restarted = true;
        break;
      }
      more = page.more;
      // The final page reaches to INT32_MAX, so it also covers ids above the last one it lists.
      const int32_t last = more && !page.states.empty() ? page.states.back().id : INT32_MAX;
      fresh.pages.push_back({after, last, page.seq});
      for (VarState &state : page.states) fresh.vars[state.id] = std::move(state);
      after = last;
    }
    if (restarted) continue;
    fresh.position = fresh.pages.front().seq;
    // Starts from the oldest page, since events after it may be missing there; Counts drops those
    // that newer pages already hold.
    for (const View::Page &page : fresh.pages) fresh.position = std::min(fresh.position, page.seq);
    *view = std::move(fresh);
    return Outcome::Ok();
  }
}

}  // namespace varctl
