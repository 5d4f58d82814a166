// feed_client.h: the procedures libvar registers after the eleven, as calls
// on a RemoteVars connection.
//
// Each function packs its request in the order the handler pops it and
// unpacks the reply in the order the handler pushes it; a reply that breaks
// that order is a bad reply. A result other than VAR_OK is an Outcome of
// kind kResult, except where the reply goes on after it (changes answers
// VAR_ERR_MISSED with the host's epoch and position, and batches answer a
// result per item).
#ifndef VARCTL_FEED_CLIENT_H_
#define VARCTL_FEED_CLIENT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "outcome.h"
#include "remote_vars.h"

namespace varctl {

// A variable, by id unless the id is 0, then by name.
struct VarTarget {
  int32_t id = 0;
  std::string name;
};

struct VarState {
  int32_t id = 0;
  int32_t type = 0;
  int32_t locked = 0;
  int32_t persist = 0;
  std::string name;
  std::string value;
};

struct SnapshotPage {
  uint64_t epoch = 0;
  uint64_t seq = 0;
  bool more = false;
  std::vector<VarState> states;
};

struct FeedEvent {
  uint64_t seq = 0;
  int32_t id = 0;
  int32_t kind = 0;
  int32_t type = 0;
  std::string name;
  std::string value;
};

struct ChangesReply {
  bool missed = false;  // VAR_ERR_MISSED: resynchronise from a snapshot
  uint64_t epoch = 0;
  uint64_t seq = 0;  // the host's latest number
  std::vector<FeedEvent> events;
};

struct ItemResult {
  int32_t result = 0;
  int32_t type = 0;
  std::string value;
};

struct Description {
  int32_t id = 0;
  int32_t type = 0;
  int32_t locked = 0;
  int32_t persist = 0;
  std::string name;
  std::string desc;
  std::string value;
  std::string initval;
};

struct ProcedureFigures {
  std::string name;
  uint64_t calls = 0, errors = 0, p50_us = 0, p99_us = 0;
};

struct ServerStats {
  std::vector<ProcedureFigures> procedures;
  std::vector<std::pair<std::string, uint64_t>> counters;
};

// What one request may carry, from the transport's 64 items per request.
constexpr size_t kBatchGetMax = 31;
constexpr size_t kBatchSetMax = 21;
// What one reply of changes holds at most, and how long the host holds a
// subscribe at most.
constexpr int32_t kEventsPerCall = 1000;
constexpr int kLongestHoldMs = 1000;
// The pause after a subscribe answered empty at once (the host had no room
// to hold it), before asking again.
constexpr int kBusyPauseMs = 20;

class FeedClient {
 public:
  explicit FeedClient(RemoteVars &remote) : remote_(remote) {}

  Outcome Snapshot(int32_t after, int32_t limit, SnapshotPage *page);
  // wait_ms 0: "changes"; above 0: "subscribe", held up to that long.
  Outcome Changes(uint64_t epoch, uint64_t after, int32_t max, int32_t wait_ms,
                  ChangesReply *reply);
  // At most kBatchGetMax / kBatchSetMax items.
  Outcome BatchGet(const std::vector<VarTarget> &targets, std::vector<ItemResult> *results);
  Outcome BatchSet(const std::vector<VarTarget> &targets, const std::vector<std::string> &values,
                   std::vector<int32_t> *results);
  Outcome Save();
  Outcome Lock(const VarTarget &target, bool locks);
  Outcome Describe(const VarTarget &target, Description *description);
  Outcome Stats(ServerStats *stats);

 private:
  Outcome CallForResult(const quillo::Request &request, quillo::Reply *reply);
  Outcome TransportStats(ServerStats *stats);

  RemoteVars &remote_;
};

}  // namespace varctl

#endif  // VARCTL_FEED_CLIENT_H_
