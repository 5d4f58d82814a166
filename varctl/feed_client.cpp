// feed_client.cpp: see feed_client.h.
#include "feed_client.h"

#include "protocol/wide_int.h"
#include "var.h"

namespace varctl {
namespace {

Outcome BadReply() { return Outcome::Server(QUILLO_ERR_BAD_REPLY, 0); }

// Reads one 64-bit number sent as a block of kWideSize bytes. On failure value is left untouched.
bool Wide(quillo::Reply &reply, uint64_t *value) {
  unsigned char bytes[var_protocol::kWideSize];
  if (reply.NextParam(bytes, sizeof bytes) != QUILLO_OK) return false;
  *value = var_protocol::DecodeWide(bytes);
  return true;
}

void AddWide(quillo::Request &request, uint64_t value) {
  unsigned char bytes[var_protocol::kWideSize];
  var_protocol::EncodeWide(value, bytes);
  request.Param(bytes, sizeof bytes);
}

bool Int(quillo::Reply &reply, int32_t *value) { return reply.NextInt(value) == QUILLO_OK; }
bool Text(quillo::Reply &reply, std::string *text) { return reply.NextString(text) == QUILLO_OK; }

// A count the rest of the reply cannot hold, at so many items each, is a lie.
bool Count(quillo::Reply &reply, int items_each, int32_t *count) {
  // The count itself is already consumed when remaining() is asked, so the division covers only
  // what follows: with 13 items left at 6 each, a count of 2 passes and 3 is refused. Callers size
  // their vectors from the count, so this also keeps a bad one from causing a huge allocation.
  return Int(reply, count) && *count >= 0 && *count <= reply.remaining() / items_each;
}

void AddTarget(quillo::Request &request, const VarTarget &target) {
  // Both fields go out whatever the id is, so a target takes two items of the request.
  request.Int(target.id).String(target.name.c_str());
}

}  // namespace

// Reads the leading result; kOk leaves the rest of the reply to the caller.
Outcome FeedClient::CallForResult(const quillo::Request &request, quillo::Reply *reply) {
  Outcome outcome = remote_.Call(request, reply);
  if (!outcome.ok()) return outcome;
  int32_t result = 0;
  if (!Int(*reply, &result)) return BadReply();
  if (result == VAR_OK) return Outcome::Ok();
  // A refusal must stand alone in the reply, so extra items after it make a bad reply.
  return reply->remaining() == 0 ? Outcome::Result(result) : BadReply();
}

Outcome FeedClient::Snapshot(int32_t after, int32_t limit, SnapshotPage *page) {
  quillo::Reply reply;
  Outcome outcome = CallForResult(quillo::Request("snapshot").Int(after).Int(limit), &reply);
  if (!outcome.ok()) return outcome;
  int32_t more = 0, count = 0;
  constexpr int kItemsEach = 6;
  if (!Wide(reply, &page->epoch) || !Wide(reply, &page->seq) || !Int(reply, &more) ||
      !Count(reply, kItemsEach, &count))
    return BadReply();
  page->more = more != 0;
  // Sizing first lets the loop fill the entries in place. After a bad reply the page may hold some
  // filled entries and some default ones, so it is of use only with an ok outcome.
  page->states.assign(static_cast<size_t>(count), VarState{});
  for (VarState &state : page->states) {
    if (!Text(reply, &state.name) || !Text(reply, &state.value) || !Int(reply, &state.id) ||
        !Int(reply, &state.type) || !Int(reply, &state.locked) || !Int(reply, &state.persist))
      return BadReply();
  }
  return reply.remaining() == 0 ? Outcome::Ok() : BadReply();
}

Outcome FeedClient::Changes(uint64_t epoch, uint64_t after, int32_t max, int32_t wait_ms,
                            ChangesReply *changes) {
  // The two procedures share one layout, except that subscribe takes the wait as a last item; a
  // wait_ms of 0 or less picks changes and sends no wait.
  quillo::Request request(wait_ms > 0 ? "subscribe" : "changes");
  AddWide(request, epoch);
  AddWide(request, after);
  request.Int(max);
  if (wait_ms > 0) request.Int(wait_ms);
  quillo::Reply reply;
  // CallForResult does not fit here: it turns a reply that goes on after a result other than
  // VAR_OK into a bad reply, and VAR_ERR_MISSED is followed by the same epoch, position and event
  // list as a success.
  Outcome outcome = remote_.Call(request, &reply);
  if (!outcome.ok()) return outcome;
  int32_t result = 0, count = 0;
  if (!Int(reply, &result)) return BadReply();
  if (result != VAR_OK && result != VAR_ERR_MISSED)
    return reply.remaining() == 0 ? Outcome::Result(result) : BadReply();
  changes->missed = result == VAR_ERR_MISSED;
  constexpr int kItemsEach = 6;
  if (!Wide(reply, &changes->epoch) || !Wide(reply, &changes->seq) ||
      !Count(reply, kItemsEach, &count))
    return BadReply();
  changes->events.assign(static_cast<size_t>(count), FeedEvent{});
  for (FeedEvent &event : changes->events) {
    if (!Wide(reply, &event.seq) || !Int(reply, &event.id) || !Int(reply, &event.kind) ||
        !Int(reply, &event.type) || !Text(reply, &event.name) || !Text(reply, &event.value))
      return BadReply();
  }
  return reply.remaining() == 0 ? Outcome::Ok() : BadReply();
}

Outcome FeedClient::BatchGet(const std::vector<VarTarget> &targets,
                             std::vector<ItemResult> *results) {
  quillo::Request request("batch_get");
  request.Int(static_cast<int32_t>(targets.size()));
  // The count and two items per target make up the request, so 31 targets take 1 + 2 * 31 = 63
  // items, and one more would pass the transport's 64.
  for (const VarTarget &target : targets) AddTarget(request, target);
  quillo::Reply reply;
  Outcome outcome = CallForResult(request, &reply);
  if (!outcome.ok()) return outcome;
  int32_t count = 0;
  constexpr int kItemsEach = 3;
  // Results carry no id or name and match the targets by position, so the count has to equal the
  // number of targets.
  if (!Count(reply, kItemsEach, &count) || static_cast<size_t>(count) != targets.size())
    return BadReply();
  results->assign(targets.size(), ItemResult{});
  for (ItemResult &item : *results) {
    if (!Int(reply, &item.result) || !Int(reply, &item.type) || !Text(reply, &item.value))
      return BadReply();
  }
  return reply.remaining() == 0 ? Outcome::Ok() : BadReply();
}

// values must hold an entry for each target, since both are read at the same index. At three items
// each, 21 pairs and the count come to exactly 64 items.
Outcome FeedClient::BatchSet(const std::vector<VarTarget> &targets,
                             const std::vector<std::string> &values,
                             std::vector<int32_t> *results) {
  quillo::Request request("batch_set");
  request.Int(static_cast<int32_t>(targets.size()));
  for (size_t i = 0; i < targets.size(); ++i) {
    AddTarget(request, targets[i]);
    request.String(values[i].c_str());
  }
  quillo::Reply reply;
  Outcome outcome = CallForResult(request, &reply);
  if (!outcome.ok()) return outcome;
  int32_t count = 0;
  if (!Count(reply, 1, &count) || static_cast<size_t>(count) != targets.size()) return BadReply();
  results->assign(targets.size(), 0);
  for (int32_t &result : *results)
    if (!Int(reply, &result)) return BadReply();
  return reply.remaining() == 0 ? Outcome::Ok() : BadReply();
}

Outcome FeedClient::Save() {
  quillo::Reply reply;
  Outcome outcome = CallForResult(quillo::Request("save"), &reply);
  // CallForResult has already checked a refusal for stray items, so only a success is tested here.
  return outcome.ok() && reply.remaining() != 0 ? BadReply() : outcome;
}

Outcome FeedClient::Lock(const VarTarget &target, bool locks) {
  quillo::Request request(locks ? "lock_var" : "unlock_var");
  AddTarget(request, target);
  quillo::Reply reply;
  Outcome outcome = CallForResult(request, &reply);
  return outcome.ok() && reply.remaining() != 0 ? BadReply() : outcome;
}

Outcome FeedClient::Describe(const VarTarget &target, Description *description) {
  quillo::Request request("describe_var");
  AddTarget(request, target);
  quillo::Reply reply;
  Outcome outcome = CallForResult(request, &reply);
  if (!outcome.ok()) return outcome;
  Description &d = *description;
  // Evaluation stops at the first failed read, so the description may be partly filled when the
  // outcome is a bad reply.
  const bool read = Int(reply, &d.id) && Int(reply, &d.type) && Int(reply, &d.locked) &&
                    Int(reply, &d.persist) && Text(reply, &d.name) && Text(reply, &d.desc) &&
                    Text(reply, &d.value) && Text(reply, &d.initval);
  return read && reply.remaining() == 0 ? Outcome::Ok() : BadReply();
}

Outcome FeedClient::Stats(ServerStats *stats) {
  quillo::Reply reply;
  Outcome outcome = CallForResult(quillo::Request("stats"), &reply);
  if (!outcome.ok()) return outcome;
  int32_t count = 0;
  constexpr int kProcedureItems = 5, kCounterItems = 2;
  // Counters follow the procedures in the same reply, so this bound is only an upper limit, and
  // the test for leftover items has to wait until both lists are read.
  if (!Count(reply, kProcedureItems, &count)) return BadReply();
  stats->procedures.assign(static_cast<size_t>(count), ProcedureFigures{});
  for (ProcedureFigures &figures : stats->procedures) {
    if (!Text(reply, &figures.name) || !Wide(reply, &figures.calls) ||
        !Wide(reply, &figures.errors) || !Wide(reply, &figures.p50_us) ||
        !Wide(reply, &figures.p99_us))
      return BadReply();
  }
  if (!Count(reply, kCounterItems, &count)) return BadReply();
  stats->counters.assign(static_cast<size_t>(count), {});
  for (auto &[name, value] : stats->counters)
    if (!Text(reply, &name) || !Wide(reply, &value)) return BadReply();
  if (reply.remaining() != 0) return BadReply();
  // The second call appends to the same counters, so it comes after assign() has replaced them.
  return TransportStats(stats);
}

// The transport's own counters (refused handshakes and calls, unknown
// procedures), named "transport_..."; a server without them adds nothing.
Outcome FeedClient::TransportStats(ServerStats *stats) {
  quillo::Reply reply;
  // Every failure of this call, not just an unknown procedure, is treated as a server without
  // these counters.
  if (!remote_.Call(quillo::Request("quillo.stats"), &reply).ok()) return Outcome::Ok();
  // No count precedes these pairs; they run to the end of the reply, and a name without its number
  // is a bad reply.
  while (reply.remaining() > 0) {
    std::string name;
    uint64_t value = 0;
    if (!Text(reply, &name) || !Wide(reply, &value)) return BadReply();
    stats->counters.emplace_back("transport_" + name, value);
  }
  return Outcome::Ok();
}

}  // namespace varctl
