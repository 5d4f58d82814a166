// zmtp_peer.cpp: see zmtp_peer.h.
#include "zmtp_peer.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "zmtp/mechanism.h"

namespace {

// Dials a stream socket, exchanges greetings and a handshake, then carries requests and replies as
// messages of two frames. Connect must succeed before anything else is used. Queue only adds to
// out_ and Flush sends it, while ReadReplies gathers bytes in in_ and TakeFrames cuts them into
// bodies. With keys, curve_ seals each part on its way out and opens it on its way in. WriteAll
// may read into in_ too, so replies can be waiting there before ReadReplies runs.
constexpr size_t kGreetingSize = 64;
constexpr size_t kMechanismOffset = 12;
constexpr size_t kMechanismSize = 20;
using quillo::zmtp::AppendFrameHeader;
using quillo::zmtp::kFlagCommand;
using quillo::zmtp::kFlagLong;
using quillo::zmtp::kFlagMore;
constexpr size_t kShortLead = 2;
// One flags byte and a length of eight bytes, where the short form has a single length byte.
constexpr size_t kLongLead = 9;
constexpr size_t kReadChunk = 64 * 1024;
// Replies hold a few items; anything this large is a framing fault.
constexpr uint64_t kLargestFrame = 16 << 20;

// Where each read lands before its bytes join a peer's input.
thread_local char read_chunk[kReadChunk];

std::string Greeting(std::string_view mechanism) {
  std::string greeting(kGreetingSize, '\0');
  greeting[0] = static_cast<char>(0xFF);
  greeting[9] = 0x7F;
  greeting[10] = 3;  // version 3.0
  greeting[11] = 0;
  // The name must fit the 20-byte field. "NULL" fills 4 bytes and leaves 16 zeros, which Handshake
  // compares as well.
  std::memcpy(&greeting[kMechanismOffset], mechanism.data(), mechanism.size());
  return greeting;  // as-server 0, filler zero
}

constexpr std::string_view kSocketType = "DEALER";

std::string ReadyCommand() {
  std::string body = "\x05READY";
  const std::string_view name = "Socket-Type";
  body.push_back(static_cast<char>(name.size()));
  body.append(name);
  // A property name has a one-byte length, its value a four-byte one, high byte first: DEALER
  // gives 0, 0, 0, 6. The whole body comes to 6 + 12 + 4 + 6 = 28 bytes.
  for (int shift = 24; shift >= 0; shift -= 8)
    body.push_back(static_cast<char>(kSocketType.size() >> shift));
  body.append(kSocketType);
  return body;
}

// A connected stream socket to the endpoint, or -1 with *error set.
int Dial(const std::string &endpoint, std::string *error) {
  if (endpoint.rfind("ipc://", 0) == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = endpoint.substr(6);
    // The strict bound keeps a zero byte after the path, since address starts zeroed and only the
    // path's own bytes are copied in.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
      *error = "an ipc path of 1 to 107 bytes";
      return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
      return fd;
    *error = std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  if (endpoint.rfind("tcp://", 0) != 0) {
    *error = "not a tcp:// or ipc:// endpoint";
    return -1;
  }
  const std::string rest = endpoint.substr(6);
  // The last colon splits off the port, because an IPv6 host has colons of its own: "[::1]:5555"
  // gives "[::1]" and "5555". The brackets then go, as getaddrinfo takes the bare address.
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) {
    *error = "no port";
    return -1;
  }
  std::string host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), rest.substr(colon + 1).c_str(), &hints, &found)) {
    *error = gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // Tries the addresses in the order given and stops at the first that connects; after a failed
  // connect, *error holds the reason until a later one replaces it.
  for (addrinfo *at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd >= 0 && connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      *error = std::strerror(errno);
      // The reason was taken from errno first, because close may overwrite it.
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) {
    const int on = 1;
    // Otherwise the kernel may hold a small burst back until earlier bytes are acknowledged, and
    // that delay would show up in the measurements.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

}  // namespace

ZmtpPeer::~ZmtpPeer() {
  if (fd_ >= 0) close(fd_);
}

bool ZmtpPeer::Connect(const std::string &endpoint, int timeout_ms, const quillo::ClientKeys *keys,
                       std::string *error) {
  // Set before the handshake, which picks the mechanism by whether curve_ is null.
  if (keys != nullptr) curve_ = std::make_unique<CurveClient>(*keys);
  fd_ = Dial(endpoint, error);
  if (fd_ < 0) return false;
  // Dial connects while the socket still blocks, so the connection stands by now. From here on
  // read and send return EAGAIN, and the loops below wait in poll. If this or the handshake fails,
  // fd_ stays set and the destructor closes it.
  if (fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  return Handshake(timeout_ms, error);
}

bool ZmtpPeer::Handshake(int timeout_ms, std::string *error) {
  const std::string greeting = Greeting(curve_ != nullptr ? "CURVE" : "NULL");
  char theirs[kGreetingSize];
  if (!WriteAll(greeting.data(), greeting.size()) ||
      !ReadExactly(theirs, sizeof theirs, timeout_ms)) {
    *error = "no greeting from the host";
    return false;
  }
  // Byte 10 is the major version, of which 3 or more will do. The mechanism must match over its
  // whole padded field, so a host with keys and a client without, or the reverse, part here.
  if (static_cast<uint8_t>(theirs[0]) != 0xFF || theirs[9] != 0x7F || theirs[10] < 3 ||
      std::string_view(theirs + kMechanismOffset, kMechanismSize) !=
          std::string_view(greeting.data() + kMechanismOffset, kMechanismSize)) {
    *error = curve_ != nullptr ? "the host does not speak ZMTP 3 with keys"
                               : "the host does not speak ZMTP 3 without keys";
    return false;
  }
  if (curve_ != nullptr) return CurveHandshake(timeout_ms, error);
  std::string body;
  if (!SendCommand(ReadyCommand()) || !ReadCommand(timeout_ms, &body) ||
      body.rfind("\x05READY", 0) != 0) {
    *error = "the host refused the handshake";
    return false;
  }
  return true;
}

// Two round trips in a fixed order: HELLO is answered by WELCOME, INITIATE by READY. INITIATE
// returns the cookie that came in WELCOME, so it cannot be built earlier.
bool ZmtpPeer::CurveHandshake(int timeout_ms, std::string *error) {
  std::string body;
  if (!SendCommand(curve_->Hello()) || !ReadCommand(timeout_ms, &body) ||
      !curve_->TakeWelcome(body)) {
    *error = "no WELCOME from the server of the expected key";
    return false;
  }
  if (!SendCommand(curve_->Initiate(kSocketType)) || !ReadCommand(timeout_ms, &body) ||
      !curve_->TakeReady(body)) {
    *error = "the host refused this client's key";
    return false;
  }
  return true;
}

bool ZmtpPeer::SendCommand(std::string_view body) {
  if (body.empty()) return false;
  std::string frame;
  AppendFrameHeader(kFlagCommand, body.size(), &frame);
  frame.append(body);
  return WriteAll(frame.data(), frame.size());
}

// Reads straight from the socket and no further than the frame's end, so that whatever follows the
// handshake is left for ReadReplies.
bool ZmtpPeer::ReadCommand(int timeout_ms, std::string *body) {
  char lead[kLongLead];
  if (!ReadExactly(lead, kShortLead, timeout_ms)) return false;
  const auto flags = static_cast<uint8_t>(lead[0]);
  if ((flags & kFlagCommand) == 0) return false;
  uint64_t size = static_cast<uint8_t>(lead[1]);
  if ((flags & kFlagLong) != 0) {
    if (!ReadExactly(lead + kShortLead, kLongLead - kShortLead, timeout_ms)) return false;
    size = 0;
    // High byte first: length bytes of 0, 0, 0, 0, 0, 0, 1, 44 give 1 * 256 + 44 = 300.
    for (size_t i = 1; i < kLongLead; ++i) size = size << 8 | static_cast<uint8_t>(lead[i]);
  }
  // Checked before the buffer is sized, since the length is whatever the other side wrote.
  if (size > kLargestFrame) return false;
  body->assign(size, '\0');
  return ReadExactly(body->data(), body->size(), timeout_ms);
}

// The timeout bounds each wait for more bytes and starts afresh after every piece. A size of zero
// succeeds without touching the socket, as for an empty command body.
bool ZmtpPeer::ReadExactly(char *data, size_t size, int timeout_ms) {
  while (size > 0) {
    const ssize_t got = read(fd_, data, size);
    if (got > 0) {
      data += got;
      size -= static_cast<size_t>(got);
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    pollfd wait{fd_, POLLIN, 0};
    if (poll(&wait, 1, timeout_ms) <= 0) return false;
  }
  return true;
}

// While the host cannot take more, what it sent meanwhile is read into in_,
// so that neither side waits for the other with both buffers full.
bool ZmtpPeer::WriteAll(const char *data, size_t size) {
  while (size > 0) {
    // With MSG_NOSIGNAL a closed connection comes back as an error instead of a SIGPIPE that would
    // end the process.
    const ssize_t put = send(fd_, data, size, MSG_NOSIGNAL);
    if (put > 0) {
      data += put;
      size -= static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd wait{fd_, POLLIN | POLLOUT, 0};
    if (poll(&wait, 1, -1) < 0 && errno != EINTR) return false;
    if ((wait.revents & POLLIN) != 0) {
      const ssize_t got = read(fd_, read_chunk, sizeof read_chunk);
      if (got == 0) return false;
      if (got > 0) in_.append(read_chunk, static_cast<size_t>(got));
    }
  }
  return true;
}

void ZmtpPeer::Queue(std::string_view body) {
  QueuePart(true, {});  // the empty delimiter
  QueuePart(false, body);
}

// Under CURVE the flags of the part travel inside the box; the frame that
// carries a MESSAGE command has none of its own.
void ZmtpPeer::QueuePart(bool more, std::string_view part) {
  if (curve_ != nullptr) {
    curve_->Seal(more, part, &sealed_);
    AppendFrameHeader(0, sealed_.size(), &out_);
    out_.append(sealed_);
  } else {
    AppendFrameHeader(more ? kFlagMore : 0, part.size(), &out_);
    out_.append(part);
  }
}

bool ZmtpPeer::Flush() {
  const bool sent = WriteAll(out_.data(), out_.size());
  // Emptied after a failure too: part of it may have gone out, and sending it again from the start
  // would break the framing.
  out_.clear();
  return sent;
}

bool ZmtpPeer::ReadReplies(const std::function<void(std::string_view body)> &on_reply) {
  // Level-triggered: a read that did not fill the chunk took all there
  // was, and anything later wakes the caller again.
  for (;;) {
    const ssize_t got = read(fd_, read_chunk, sizeof read_chunk);
    if (got > 0) {
      in_.append(read_chunk, static_cast<size_t>(got));
      if (static_cast<size_t>(got) < sizeof read_chunk) break;
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    break;
  }
  // Runs even when nothing was read just now, because WriteAll may have left whole replies in in_.
  return TakeFrames(on_reply);
}

// Parsing stops at the first incomplete frame and resumes there on the next call. Say in_ holds
// the 2-byte delimiter frame and 6 of the 7 bytes of a frame with a 5-byte body: the delimiter is
// taken, in_start_ becomes 2, expect_delimiter_ turns false, and the loop ends as 6 < 7.
bool ZmtpPeer::TakeFrames(const std::function<void(std::string_view body)> &on_reply) {
  for (;;) {
    const size_t left = in_.size() - in_start_;
    if (left < kShortLead) break;
    const auto *at = reinterpret_cast<const uint8_t *>(in_.data() + in_start_);
    const bool is_long = (at[0] & kFlagLong) != 0;
    const size_t lead = is_long ? kLongLead : kShortLead;
    if (left < lead) break;
    uint64_t size = at[1];
    if (is_long) {
      size = 0;
      for (size_t i = 1; i < kLongLead; ++i) size = size << 8 | at[i];
    }
    if (size > kLargestFrame) return false;
    if (left < lead + size) break;
    // The view points into in_, which is why in_ is trimmed only after the loop. on_reply must
    // copy what it wants to keep.
    std::string_view body(in_.data() + in_start_ + lead, size);
    bool more = (at[0] & kFlagMore) != 0;
    in_start_ += lead + size;
    if ((at[0] & kFlagCommand) != 0) continue;  // a PING, say: nothing to answer for
    // Open replaces both the body and the more flag, as the outer frame's flag says nothing about
    // the part inside.
    if (curve_ != nullptr && !curve_->Open(body, &body, &more)) return false;
    if (expect_delimiter_) {
      if (!more || !body.empty()) return false;
      expect_delimiter_ = false;
    } else {
      if (more) return false;
      expect_delimiter_ = true;
      on_reply(body);
    }
  }
  if (in_start_ == in_.size()) {
    in_.clear();
    in_start_ = 0;
  } else if (in_start_ > kReadChunk) {
    // Erasing moves all the bytes behind, so it waits until more than 64 KiB has been consumed;
    // until then only in_start_ advances.
    in_.erase(0, in_start_);
    in_start_ = 0;
  }
  return true;
}
