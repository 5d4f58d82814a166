// registry_view.h: the registry as a peer of the change feed knows it.
//
// A view is a snapshot walked page by page, then kept up to date with the
// events after it, by the rule of docs/protocol.md: an event counts when it
// is newer than the page that covers its variable.
#ifndef VARCTL_REGISTRY_VIEW_H_
#define VARCTL_REGISTRY_VIEW_H_

#include <cstdint>
#include <map>
#include <vector>

#include "feed_client.h"
#include "outcome.h"

namespace varctl {

struct View {
  struct Page {
    int32_t after, last;
    uint64_t seq;
  };
  uint64_t epoch = 0;
  uint64_t position = 0;  // the events after it are still to come
  std::map<int32_t, VarState> vars;
  std::vector<Page> pages;  // forgotten once the position passes them all

  // Whether an event brings news to the view.
  bool Counts(const FeedEvent &event) const;
  void Apply(const FeedEvent &event);
  void Advance(uint64_t seq);
};

// Walks a snapshot, page by page; a walk that meets two epochs starts again.
Outcome Walk(FeedClient &client, View *view);

}  // namespace varctl

#endif  // VARCTL_REGISTRY_VIEW_H_
