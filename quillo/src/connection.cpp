// connection.cpp: see connection.h.
#include "connection.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "cpus.h"
#include "wire.h"

namespace quillo {
namespace {

using Frames = std::vector<zmq::message_t>;
using Milliseconds = std::chrono::milliseconds;

// QUILLO_CLIENT_IO_THREADS, read when the first connection of the process
// is made: a load generator's many connections want several I/O threads, a
// peer of one connection needs one. Default: half the CPUs, at most 4.
constexpr const char *kClientIoThreadsVariable = "QUILLO_CLIENT_IO_THREADS";
constexpr int kDefaultMaxClientIoThreads = 4;
constexpr int kMaxClientIoThreads = 64;

int ClientIoThreads() {
  const int fallback = std::clamp(UsableCpus() / 2, 1, kDefaultMaxClientIoThreads);
  const char *text = std::getenv(kClientIoThreadsVariable);
  if (text == nullptr || text[0] == '\0') return fallback;
  int threads = 0;
  const char *end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, threads);
  return error == std::errc() && stop == end && threads >= 1 && threads <= kMaxClientIoThreads
             ? threads
             : fallback;
}

constexpr size_t kReplyLeadSize = wire::kHeaderSize + wire::kStatusSize;
// Frames kept of a reply: one more than a reply has, to tell it is too many.
constexpr size_t kKeptReplyFrames = wire::kMessageFrames + 1;

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool IsEndpointError(int error) {
  return error == EINVAL || error == EPROTONOSUPPORT || error == ENOCOMPATPROTO;
}

// Reads one whole message; frames beyond the kept ones are read and dropped.
void ReceiveBounded(zmq::socket_t &socket, Frames *frames) {
  bool more = true;
  while (more) {
    zmq::message_t frame;
    (void)socket.recv(frame, zmq::recv_flags::none);
    more = frame.more();
    if (frames->size() < kKeptReplyFrames) frames->push_back(std::move(frame));
  }
}

int DecodeItems(const unsigned char *data, size_t size, quillo_reply *reply) {
  wire::ItemReader reader(data, size);
  while (!reader.done()) {
    const auto item = reader.Next();
    if (!item || item->size > QUILLO_ITEM_MAX) return QUILLO_ERR_BAD_REPLY;
    if (item->kind != QUILLO_ITEM_PARAM && item->kind != QUILLO_ITEM_STRING)
      return QUILLO_ERR_BAD_REPLY;
    ReplyItem &decoded = reply->items.emplace_back();
    decoded.kind = item->kind;
    decoded.bytes.assign(reinterpret_cast<const char *>(item->data), item->size);
    if (item->kind == QUILLO_ITEM_STRING && decoded.bytes.find('\0') != std::string::npos) {
      return QUILLO_ERR_BAD_REPLY;
    }
  }
  return QUILLO_OK;
}

}  // namespace

int DecodeReply(const std::vector<zmq::message_t> &frames, uint32_t *id, quillo_reply *reply) {
  if (frames.size() != wire::kMessageFrames || frames[0].size() != 0) return QUILLO_ERR_BAD_REPLY;
  const auto *body = frames[1].data<unsigned char>();
  const size_t size = frames[1].size();
  const auto header = wire::DecodeHeader(body, size);
  if (!header || header->version != QUILLO_PROTOCOL_VERSION || header->kind != wire::Kind::kReply ||
      size < kReplyLeadSize) {
    return QUILLO_ERR_BAD_REPLY;
  }
  *id = header->id;
  reply->status = wire::GetInt32(body + wire::kHeaderSize);
  reply->code = wire::GetInt32(body + wire::kHeaderSize + wire::kIntSize);
  // An error reply carries nothing but its status.
  if (reply->status != QUILLO_OK && size != kReplyLeadSize) return QUILLO_ERR_BAD_REPLY;
  return DecodeItems(body + kReplyLeadSize, size - kReplyLeadSize, reply);
}

std::shared_ptr<zmq::context_t> Connection::SharedContext() {
  static std::mutex mutex;
  static std::weak_ptr<zmq::context_t> shared;
  std::lock_guard hold(mutex);
  std::shared_ptr<zmq::context_t> context = shared.lock();
  if (context == nullptr) {
    context = std::make_shared<zmq::context_t>(ClientIoThreads());
    shared = context;
  }
  return context;
}

int Connection::Open(const char *endpoint, int timeout_ms, const ClientKeys *keys,
                     std::unique_ptr<Connection> *connection) {
  if (endpoint == nullptr || connection == nullptr || timeout_ms <= 0) return QUILLO_ERR_ARGUMENT;
  if (!wire::IsServableEndpoint(endpoint)) return QUILLO_ERR_ENDPOINT;
  std::unique_ptr<Connection> made(new Connection(endpoint, timeout_ms));
  std::string error;
  if (keys != nullptr) {
    made->keys_ = *keys;
  } else if (!ReadClientKeysFromEnvironment(&made->keys_, &error)) {
    return QUILLO_ERR_KEY;
  }
  if (const int rc = made->Connect()) return rc;
  *connection = std::move(made);
  return QUILLO_OK;
}

Connection::~Connection() {
  if (socket_) watch_.Stop(*socket_);
}

int Connection::Connect() {
  if (socket_) watch_.Stop(*socket_);
  socket_.reset();
  pending_.clear();
  try {
    zmq::socket_t socket(*context_, zmq::socket_type::dealer);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::maxmsgsize, int64_t{kReplyLeadSize + QUILLO_REPLY_MAX});
    socket.set(zmq::sockopt::ipv6, 1);
    if (keys_) ApplyClientKeys(*keys_, socket);
    watch_.Watch(*context_, socket);
    socket.connect(endpoint_);
    socket_.emplace(std::move(socket));
  } catch (const zmq::error_t &error) {
    return IsEndpointError(error.num()) ? QUILLO_ERR_ENDPOINT : QUILLO_ERR_TRANSPORT;
  }
  return QUILLO_OK;
}

int Connection::Call(const quillo_request &request, quillo_reply *reply) {
  pending_.clear();  // replies to requests sent without waiting are dropped from here on
  if (const int rc = Send(request)) return rc;
  return Receive(reply);
}

int Connection::Send(const quillo_request &request) {
  // A reconnection after an earlier timeout may have failed; try it again.
  if (!socket_) {
    if (const int rc = Connect()) return rc;
  }
  const uint32_t id = NextId();
  const int rc = Guarded([&] { return SendFrames(request, id); });
  if (rc == QUILLO_OK) pending_.push_back(id);
  return rc;
}

int Connection::Receive(quillo_reply *reply) {
  if (pending_.empty()) return QUILLO_ERR_NO_ITEM;
  if (!socket_) return QUILLO_ERR_TRANSPORT;
  const auto deadline = Clock::now() + Milliseconds(timeout_ms_);
  return Guarded([&] { return ReceiveFrames(deadline, reply); });
}

// Runs one step on the socket, answering a code for every failure; after a
// timeout or a failure of the transport the connection is made anew.
template <typename Step>
int Connection::Guarded(Step step) {
  int rc;
  try {
    rc = step();
  } catch (const zmq::error_t &) {
    rc = QUILLO_ERR_TRANSPORT;
  } catch (const std::bad_alloc &) {
    rc = QUILLO_ERR_NO_MEMORY;
  }
  if (rc == QUILLO_ERR_TIMEOUT || rc == QUILLO_ERR_TRANSPORT || rc == QUILLO_ERR_REFUSED) {
    pending_.clear();
    (void)Connect();
  }
  return rc;
}

int Connection::SendFrames(const quillo_request &request, uint32_t id) {
  zmq::socket_t &socket = *socket_;
  socket.set(zmq::sockopt::sndtimeo, timeout_ms_);
  std::string &body = scratch_;
  body.resize(wire::kHeaderSize);
  wire::EncodeHeader(wire::Kind::kRequest, id, reinterpret_cast<unsigned char *>(body.data()));
  body += static_cast<char>(request.procedure.size());
  body += request.procedure;
  body += request.items;
  // Once the first frame is taken, ZeroMQ takes the whole message.
  if (!socket.send(zmq::message_t(), zmq::send_flags::sndmore)) return QUILLO_ERR_TIMEOUT;
  (void)socket.send(zmq::buffer(body), zmq::send_flags::none);
  return QUILLO_OK;
}

// The reply to the oldest request still pending. Replies to none of them
// (late answers to calls given up on) are dropped; a pending request whose
// reply is skipped by a later one's will not be answered any more.
int Connection::ReceiveFrames(Clock::time_point deadline, quillo_reply *reply) {
  zmq::socket_t &socket = *socket_;
  for (;;) {
    zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0},
                               {watch_.events().handle(), 0, ZMQ_POLLIN, 0}};
    zmq::poll(items, std::size(items), Milliseconds(MillisecondsLeft(deadline)));
    if ((items[1].revents & ZMQ_POLLIN) && watch_.TakeFailure()) return QUILLO_ERR_REFUSED;
    if (!(items[0].revents & ZMQ_POLLIN)) {
      if (items[1].revents & ZMQ_POLLIN) continue;  // events of no consequence
      return QUILLO_ERR_TIMEOUT;
    }
    Frames frames;
    ReceiveBounded(socket, &frames);
    uint32_t answered = 0;
    quillo_reply decoded;
    const int rc = DecodeReply(frames, &answered, &decoded);
    if (rc != QUILLO_OK) return rc;
    const auto found = std::find(pending_.begin(), pending_.end(), answered);
    if (found == pending_.end()) continue;
    pending_.erase(pending_.begin(), found + 1);
    *reply = std::move(decoded);
    return QUILLO_OK;
  }
}

// 0 stands for "no id" in the server's replies to unreadable headers.
uint32_t Connection::NextId() {
  if (++last_id_ == 0) ++last_id_;
  return last_id_;
}

}  // namespace quillo
