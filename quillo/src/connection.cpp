// connection.cpp: see connection.h.
#include "connection.h"

#include <cerrno>
#include <new>

#include "wire.h"

namespace quillo {
namespace {

using Frames = std::vector<zmq::message_t>;
using Milliseconds = std::chrono::milliseconds;

constexpr size_t kMaxReplyFrames = wire::kReplyLeadFrames + QUILLO_REPLY_ITEMS_MAX;
constexpr size_t kMaxReplyBytes = QUILLO_REPLY_MAX + QUILLO_REPLY_ITEMS_MAX * wire::kTagSize;

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool IsEndpointError(int error) {
  return error == EINVAL || error == EPROTONOSUPPORT || error == ENOCOMPATPROTO;
}

// Reads one whole message. False when it outgrows the reply limits; the
// rest of it is then read and dropped.
bool ReceiveBounded(zmq::socket_t &socket, Frames *frames) {
  size_t bytes = 0;
  bool fits = true;
  bool more = true;
  while (more) {
    zmq::message_t frame;
    (void)socket.recv(frame, zmq::recv_flags::none);
    more = frame.more();
    bytes += frame.size();
    if (frames->size() >= kMaxReplyFrames || bytes > kMaxReplyBytes) fits = false;
    if (fits) frames->push_back(std::move(frame));
  }
  return fits;
}

int DecodeItem(const zmq::message_t &frame, ReplyItem *item) {
  if (frame.size() < wire::kTagSize || frame.size() > wire::kTagSize + QUILLO_ITEM_MAX) {
    return QUILLO_ERR_BAD_REPLY;
  }
  const char *bytes = frame.data<char>();
  const int kind = static_cast<unsigned char>(bytes[0]);
  if (kind != QUILLO_ITEM_PARAM && kind != QUILLO_ITEM_STRING) return QUILLO_ERR_BAD_REPLY;
  item->kind = kind;
  item->bytes.assign(bytes + wire::kTagSize, frame.size() - wire::kTagSize);
  if (kind == QUILLO_ITEM_STRING && item->bytes.find('\0') != std::string::npos) {
    return QUILLO_ERR_BAD_REPLY;
  }
  return QUILLO_OK;
}

// [empty] [header] [status] [item]...; *id is the request the reply answers.
int DecodeReply(const Frames &frames, uint32_t *id, quillo_reply *reply) {
  if (frames.size() < wire::kReplyLeadFrames || frames[0].size() != 0) return QUILLO_ERR_BAD_REPLY;
  const auto header = wire::DecodeHeader(frames[1].data(), frames[1].size());
  if (!header || header->version != QUILLO_PROTOCOL_VERSION || header->kind != wire::Kind::kReply) {
    return QUILLO_ERR_BAD_REPLY;
  }
  *id = header->id;
  if (frames[2].size() != wire::kStatusSize) return QUILLO_ERR_BAD_REPLY;
  const auto *status = frames[2].data<unsigned char>();
  reply->status = wire::GetInt32(status);
  reply->code = wire::GetInt32(status + wire::kIntSize);
  const size_t item_count = frames.size() - wire::kReplyLeadFrames;
  // An error reply carries nothing but its status.
  if (reply->status != QUILLO_OK && item_count != 0) return QUILLO_ERR_BAD_REPLY;
  reply->items.resize(item_count);
  for (size_t i = 0; i < item_count; ++i) {
    if (const int rc = DecodeItem(frames[wire::kReplyLeadFrames + i], &reply->items[i])) return rc;
  }
  return QUILLO_OK;
}

}  // namespace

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
  try {
    zmq::socket_t socket(context_, zmq::socket_type::dealer);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::maxmsgsize, int64_t{QUILLO_FRAME_MAX});
    socket.set(zmq::sockopt::ipv6, 1);
    if (keys_) ApplyClientKeys(*keys_, socket);
    watch_.Watch(context_, socket);
    socket.connect(endpoint_);
    socket_.emplace(std::move(socket));
  } catch (const zmq::error_t &error) {
    return IsEndpointError(error.num()) ? QUILLO_ERR_ENDPOINT : QUILLO_ERR_TRANSPORT;
  }
  return QUILLO_OK;
}

int Connection::Call(const quillo_request &request, quillo_reply *reply) {
  // A reconnection after an earlier timeout may have failed; try it again.
  if (!socket_) {
    if (const int rc = Connect()) return rc;
  }
  const uint32_t id = NextId();
  const auto deadline = Clock::now() + Milliseconds(timeout_ms_);
  int rc;
  try {
    rc = Send(request, id, deadline);
    if (rc == QUILLO_OK) rc = Receive(id, deadline, reply);
  } catch (const zmq::error_t &) {
    rc = QUILLO_ERR_TRANSPORT;
  } catch (const std::bad_alloc &) {
    rc = QUILLO_ERR_NO_MEMORY;
  }
  if (rc == QUILLO_ERR_TIMEOUT || rc == QUILLO_ERR_TRANSPORT || rc == QUILLO_ERR_REFUSED) (void)Connect();
  return rc;
}

int Connection::Send(const quillo_request &request, uint32_t id, Clock::time_point deadline) {
  zmq::socket_t &socket = *socket_;
  socket.set(zmq::sockopt::sndtimeo, MillisecondsLeft(deadline));
  unsigned char header[wire::kHeaderSize];
  wire::EncodeHeader(wire::Kind::kRequest, id, header);
  // Once the first frame is taken, ZeroMQ takes the whole message.
  if (!socket.send(zmq::message_t(), zmq::send_flags::sndmore)) return QUILLO_ERR_TIMEOUT;
  (void)socket.send(zmq::buffer(header), zmq::send_flags::sndmore);
  const auto last = request.frames.empty() ? zmq::send_flags::none : zmq::send_flags::sndmore;
  (void)socket.send(zmq::buffer(request.procedure), last);
  for (size_t i = 0; i < request.frames.size(); ++i) {
    const bool final = i + 1 == request.frames.size();
    (void)socket.send(zmq::buffer(request.frames[i]),
                      final ? zmq::send_flags::none : zmq::send_flags::sndmore);
  }
  return QUILLO_OK;
}

int Connection::Receive(uint32_t id, Clock::time_point deadline, quillo_reply *reply) {
  zmq::socket_t &socket = *socket_;
  for (;;) {
    zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0}, {watch_.events().handle(), 0, ZMQ_POLLIN, 0}};
    zmq::poll(items, std::size(items), Milliseconds(MillisecondsLeft(deadline)));
    if ((items[1].revents & ZMQ_POLLIN) && watch_.TakeFailure()) return QUILLO_ERR_REFUSED;
    if (!(items[0].revents & ZMQ_POLLIN)) {
      if (items[1].revents & ZMQ_POLLIN) continue;  // events of no consequence
      return QUILLO_ERR_TIMEOUT;
    }
    Frames frames;
    if (!ReceiveBounded(socket, &frames)) return QUILLO_ERR_BAD_REPLY;
    uint32_t answered = 0;
    quillo_reply decoded;
    const int rc = DecodeReply(frames, &answered, &decoded);
    if (rc == QUILLO_OK && answered != id) continue;  // a late reply to an earlier call
    if (rc == QUILLO_OK) *reply = std::move(decoded);
    return rc;
  }
}

// 0 stands for "no id" in the server's replies to unreadable headers.
uint32_t Connection::NextId() {
  if (++last_id_ == 0) ++last_id_;
  return last_id_;
}

}  // namespace quillo
