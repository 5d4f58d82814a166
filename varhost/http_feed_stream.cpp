// http_feed_stream.cpp: snapshots and changes, framed as server-sent events.
#include "http_feed_stream.h"

#include <nlohmann/json.hpp>

namespace varhost {
namespace {

using nlohmann::json;

// Room for this many variables at the first snapshot; it grows to fit.
constexpr size_t kFirstSnapshotRoom = 256;
// Changes read from the follower at once, sent as one message.
constexpr size_t kEventBatch = 256;
constexpr const char *kKeepAlive = ": idle\n\n";

// A value text may hold any bytes; the page gets them as UTF-8 with any
// invalid sequence replaced, never a broken message.
std::string Message(const char *event, const json &data) {
  return std::string("event: ") + event +
         "\ndata: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

// The description is not part of the feed; it is read beside it, and read
// again at each create or update, the only changes that alter it.
std::string Description(int32_t id) {
  var_info info{};
  return get_var_info(id, &info) == VAR_OK ? std::string(info.desc) : std::string();
}

}  // namespace

FeedStream::FeedStream(bool writable) : feed_(var_feed_open()), writable_(writable) {}

FeedStream::~FeedStream() {
  if (feed_ != nullptr) var_feed_close(feed_);
}

std::string FeedStream::Next(int wait_ms) {
  if (!snapshot_sent_) return Snapshot();
  if (var_feed_wait(feed_, wait_ms) == 0) return kKeepAlive;
  return Changes();
}

std::string FeedStream::Snapshot() {
  if (states_.empty()) states_.resize(kFirstSnapshotRoom);
  uint64_t seq = 0;
  int32_t count = 0;
  for (;;) {
    count = var_feed_snapshot(feed_, states_.data(), static_cast<int32_t>(states_.size()), &seq);
    if (count <= static_cast<int32_t>(states_.size())) break;
    states_.resize(static_cast<size_t>(count));
  }
  json vars = json::array();
  for (int32_t i = 0; i < count; ++i) {
    const var_state &state = states_[static_cast<size_t>(i)];
    vars.push_back({{"id", state.id},
                    {"name", state.name},
                    {"desc", Description(state.id)},
                    {"type", state.type},
                    {"value", state.value},
                    {"locked", state.locked != 0},
                    {"persist", state.persist != 0}});
  }
  snapshot_sent_ = true;
  // The epoch goes as a string: it exceeds the integers a script holds exactly.
  return Message("snapshot", {{"epoch", std::to_string(var_feed_epoch())},
                              {"seq", seq},
                              {"write", writable_},
                              {"vars", vars}});
}

std::string FeedStream::Changes() {
  events_.resize(kEventBatch);
  const int32_t count = var_feed_next(feed_, events_.data(), static_cast<int32_t>(events_.size()));
  if (count == VAR_ERR_MISSED) return Snapshot();
  if (count < 0) return "";  // the follower is unusable: end the stream
  if (count == 0) return kKeepAlive;
  json changes = json::array();
  for (int32_t i = 0; i < count; ++i) {
    const var_event &event = events_[static_cast<size_t>(i)];
    json change = {{"seq", event.seq},   {"id", event.id},     {"kind", event.kind},
                   {"type", event.type}, {"name", event.name}, {"value", event.value}};
    if (event.kind == VAR_CHANGE_CREATE || event.kind == VAR_CHANGE_UPDATE)
      change["desc"] = Description(event.id);
    changes.push_back(change);
  }
  return Message("changes", changes);
}

}  // namespace varhost
