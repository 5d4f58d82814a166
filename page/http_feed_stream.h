// http_feed_stream.h: one browser's view of the change feed, as server-sent
// events.
//
// Each page that connects gets its own follower. The first message is a
// snapshot of every variable; then each batch of changes is one message.
// When the follower falls behind the journal it sends a fresh snapshot, which
// the page loads in place of what it had. Every text goes out as JSON, and
// the page puts it in the document as text only.
#ifndef VARPAGE_HTTP_FEED_STREAM_H_
#define VARPAGE_HTTP_FEED_STREAM_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "var.h"

namespace varpage {

class FeedStream {
 public:
  // writable tells the page whether it may offer writing.
  explicit FeedStream(bool writable);
  ~FeedStream();
  FeedStream(const FeedStream &) = delete;
  FeedStream &operator=(const FeedStream &) = delete;

  // False when no follower could be opened (the library is down).
  bool ok() const { return feed_ != nullptr; }

  // The next message, waiting up to wait_ms for a change; a comment line
  // when nothing changed, so that a closed connection is noticed; "" when
  // the follower failed and the stream should end.
  std::string Next(int wait_ms);
  // Every variable's state now, as the JSON of a snapshot message; the
  // stream goes on from it.
  std::string SnapshotJson();

 private:
  std::string Snapshot();
  nlohmann::json SnapshotData();
  std::string Changes();
  void ReadRecords();

  var_feed *feed_;
  const bool writable_;
  bool snapshot_sent_ = false;
  std::vector<var_state> states_;
  std::vector<var_event> events_;
  std::vector<var_info> records_;
};

}  // namespace varpage

#endif  // VARPAGE_HTTP_FEED_STREAM_H_
