// http_feed_stream.cpp: snapshots and changes, framed as server-sent events.
#include "http_feed_stream.h"

#include <nlohmann/json.hpp>

namespace varpage {
namespace {

using nlohmann::json;

// Room for this many variables at the first snapshot; it grows to fit.
constexpr size_t kFirstSnapshotRoom = 256;
// Changes read from the follower at once, sent as one message.
constexpr size_t kEventBatch = 256;
constexpr const char *kKeepAlive = ": idle\n\n";

// A value text may hold any bytes; the page gets them as UTF-8 with any
// invalid sequence replaced, never a broken message.
std::string Dump(const json &data) {
  return data.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Message(const char *event, const json &data) {
  return std::string("event: ") + event + "\ndata: " + Dump(data) + "\n\n";
}

// A write or a wait changes only the value; any other change (a create, an
// update, a lock) may change what the feed's event does not carry, so those
// are read beside it, once per such event.
bool ChangesOnlyTheValue(int32_t kind) {
  return kind == VAR_CHANGE_WRITE || kind == VAR_CHANGE_WAIT;
}

void AddRecordFields(int32_t id, json *change) {
  var_info info{};
  if (get_var_info(id, &info) != VAR_OK) return;  // gone with a restart: the next snapshot says
  (*change)["desc"] = info.desc;
  (*change)["persist"] = info.persist != 0;
  (*change)["locked"] = ipvar_islock(get_ipvar(id)) != 0;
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

std::string FeedStream::Snapshot() { return Message("snapshot", SnapshotData()); }

std::string FeedStream::SnapshotJson() { return Dump(SnapshotData()); }

json FeedStream::SnapshotData() {
  if (states_.empty()) states_.resize(kFirstSnapshotRoom);
  uint64_t seq = 0;
  int32_t count = 0;
  for (;;) {
    count = var_feed_snapshot(feed_, states_.data(), static_cast<int32_t>(states_.size()), &seq);
    if (count <= static_cast<int32_t>(states_.size())) break;
    states_.resize(static_cast<size_t>(count));
  }
  ReadRecords();
  json vars = json::array();
  size_t record = 0;
  for (int32_t i = 0; i < count; ++i) {
    const var_state &state = states_[static_cast<size_t>(i)];
    // Both lists ascend by id; a variable made since the snapshot is only in
    // the records, and is skipped.
    while (record < records_.size() && records_[record].id < state.id) ++record;
    const bool described = record < records_.size() && records_[record].id == state.id;
    vars.push_back({{"id", state.id},
                    {"name", state.name},
                    {"desc", described ? records_[record].desc : ""},
                    {"type", state.type},
                    {"value", state.value},
                    {"locked", state.locked != 0},
                    {"persist", state.persist != 0}});
  }
  snapshot_sent_ = true;
  // The epoch goes as a string: it exceeds the integers a script holds exactly.
  return {{"epoch", std::to_string(var_feed_epoch())},
          {"seq", seq},
          {"write", writable_},
          {"vars", vars}};
}

// The descriptions are not in the feed's snapshot: one listing of the
// registry gives them all, growing the room when variables were created.
void FeedStream::ReadRecords() {
  if (records_.size() < states_.size()) records_.resize(states_.size());
  for (;;) {
    const int32_t total =
        get_var_list_capped(records_.data(), static_cast<int32_t>(records_.size()));
    if (total <= static_cast<int32_t>(records_.size())) {
      records_.resize(static_cast<size_t>(total));
      return;
    }
    records_.resize(static_cast<size_t>(total));
  }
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
    if (!ChangesOnlyTheValue(event.kind)) AddRecordFields(event.id, &change);
    changes.push_back(change);
  }
  return Message("changes", changes);
}

}  // namespace varpage
