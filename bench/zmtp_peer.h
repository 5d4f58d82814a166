// zmtp_peer.h: a bare DEALER peer of a keyless host, for load generation.
//
// It speaks ZeroMQ's wire protocol itself (ZMTP 3.0: the 64-byte greeting,
// the handshake of the NULL or the CURVE mechanism, then each message as its
// frames, boxed under CURVE, see curve_client.h) over
// one plain non-blocking TCP or Unix socket, so that a load thread can drive
// many connections from one epoll set and send a whole burst of requests in
// one write. A ZeroMQ client spends several microseconds of CPU and two
// thread hand-offs on each request, which at high rates made the load
// generator, not the host, the thing measured.
//
// Requests and replies are quillo bodies (docs/protocol.md); each message is
// the empty delimiter frame and the body frame.
#ifndef BENCH_ZMTP_PEER_H_
#define BENCH_ZMTP_PEER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client_keys.h"
#include "curve_client.h"

class ZmtpPeer {
 public:
  ZmtpPeer() = default;
  ZmtpPeer(const ZmtpPeer &) = delete;
  ZmtpPeer &operator=(const ZmtpPeer &) = delete;
  ~ZmtpPeer();

  // Connects to a tcp:// or ipc:// endpoint and finishes the handshake,
  // with CURVE when keys are given, waiting up to timeout_ms; false with
  // the reason in *error.
  bool Connect(const std::string &endpoint, int timeout_ms, const quillo::ClientKeys *keys,
               std::string *error);

  int fd() const { return fd_; }

  // Adds one request body to what the next Flush sends.
  void Queue(std::string_view body);
  // Sends everything queued, waiting for room as needed; false when the
  // connection failed.
  bool Flush();

  // Reads what has arrived (without waiting) and calls on_reply with the
  // body of each whole reply, in order. False when the connection ended
  // or broke the framing.
  bool ReadReplies(const std::function<void(std::string_view body)> &on_reply);

 private:
  bool Handshake(int timeout_ms, std::string *error);
  bool CurveHandshake(int timeout_ms, std::string *error);
  bool SendCommand(std::string_view body);
  bool ReadCommand(int timeout_ms, std::string *body);
  // One frame of a message part, boxed under CURVE.
  void QueuePart(bool more, std::string_view part);
  bool ReadExactly(char *data, size_t size, int timeout_ms);
  bool WriteAll(const char *data, size_t size);
  // Takes whole frames off the front of in_; false on a framing fault.
  bool TakeFrames(const std::function<void(std::string_view body)> &on_reply);

  int fd_ = -1;
  std::unique_ptr<CurveClient> curve_;  // null without keys
  std::string sealed_;                  // a boxed part on its way out
  std::string out_;
  std::string in_;
  size_t in_start_ = 0;
  bool expect_delimiter_ = true;
};

#endif  // BENCH_ZMTP_PEER_H_
