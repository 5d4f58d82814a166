// settings.h: what the environment tells the server when it starts.
//
//   QUILLO_ENDPOINT       the address to listen on (default tcp://127.0.0.1:7411)
//   QUILLO_WORKERS        serving threads, each an event loop with its own share of the
//                         peers (default: the CPUs this process may run on)
//   QUILLO_IO_THREADS     the I/O threads of the publish socket's ZeroMQ context (default 1)
//   QUILLO_PEER_BACKLOG   bytes of replies that may wait for one peer to read them
//   QUILLO_REPLY_MEMORY   bytes of replies that may wait for all peers together
//   QUILLO_MAX_DEFERRED   answers that handlers have deferred, with the replies
//                         that wait behind them, for all peers together (default 65536)
//   QUILLO_PEER_PARTIAL   bytes one peer's unfinished message may take on the wire
//                         (default: see peer_guard.h)
//   QUILLO_PEER_INBOX     bytes one peer's unread requests may hold
//                         (default: see peer_guard.h)
//   QUILLO_INBOX_TOTAL    bytes all peers' unfinished requests may hold
//                         together (default 16 MiB, see peer_guard.h)
//   QUILLO_MAX_PEERS      peers connected at once (default: as many as the
//                         descriptor limit allows, see peer_guard.h)
//   QUILLO_HANDSHAKE_TIMEOUT  milliseconds a new connection may take to finish
//                         its handshake before it is cut (default 3000)
//   QUILLO_PUBLISH_ENDPOINT  the address of the publish socket (default: beside
//                         the endpoint, see publisher.h)
//   QUILLO_PUBLISH_QUEUE  bytes of published messages that may wait for the
//                         publisher thread; more are dropped (default 16 MiB)
//   QUILLO_PUBLISH_HWM    messages that may wait for one subscriber before it
//                         misses the next ones (default 4096)
//   QUILLO_MAX_SUBSCRIBERS  subscribers connected at once (default 128)
//   QUILLO_SECRET_KEY_FILE, QUILLO_CLIENT_KEYS_FILE, QUILLO_ALLOW_INSECURE,
//   QUILLO_IPC_GROUP      who may connect, see server_security.h
#ifndef QUILLO_SETTINGS_H_
#define QUILLO_SETTINGS_H_

#include <cstddef>
#include <string>

#include "server_security.h"

namespace quillo {

struct ServerSettings {
  std::string endpoint;
  std::string publish_endpoint;  // empty: derived from the endpoint
  size_t publish_queue;
  int publish_hwm;
  int max_subscribers;
  int workers;
  int io_threads;
  size_t peer_backlog;
  size_t reply_memory;
  size_t max_deferred;
  int max_peers;
  size_t peer_partial;
  size_t peer_inbox;
  size_t inbox_total;
  int handshake_timeout_ms;
  SecuritySettings security;  // keys and exposure, see server_security.h
};

constexpr int kMaxWorkers = 256;
constexpr int kMaxIoThreads = 64;
constexpr size_t kDefaultPeerBacklog = size_t{32} << 20;
constexpr size_t kDefaultReplyMemory = size_t{512} << 20;
constexpr int kMaxPeers = 1 << 20;
// A deferred answer holds a few hundred bytes until it is given: the default
// bounds them all to some tens of MiB.
constexpr size_t kDefaultMaxDeferred = 65536;
constexpr long long kMaxDeferred = 1LL << 24;
// A handshake on the loopback takes well under a millisecond, a CURVE one
// over a slow link some round trips: seconds are room enough, and a
// connection that says nothing holds its descriptor no longer.
constexpr int kDefaultHandshakeTimeoutMs = 3000;
constexpr int kMaxHandshakeTimeoutMs = 600000;
constexpr size_t kDefaultPublishQueue = size_t{16} << 20;
// With kDefaultMaxSubscribers, what waits for subscribers stays near 200 MB
// at most (feed events are at most about 350 bytes); a subscriber that falls
// further behind misses events and resynchronises.
constexpr int kDefaultPublishHwm = 4096;
constexpr int kDefaultMaxSubscribers = 128;
constexpr int kMaxPublishHwm = 1 << 24;

// A value that is not a whole number in its range is reported on stderr and
// replaced by its default.
ServerSettings ReadServerSettings();

}  // namespace quillo

#endif  // QUILLO_SETTINGS_H_
