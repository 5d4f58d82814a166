// broker.cpp: see broker.h.
#include "broker.h"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <vector>

#include <zmq_addon.hpp>

#include "quillo_protocol.h"
#include "server_security.h"
#include "wire.h"

namespace quillo {
namespace {

using Frames = std::vector<zmq::message_t>;

// The peer's identity, then the lead frames and items; one frame beyond the
// item limit is kept, so that the worker can tell the peer it sent too many.
constexpr size_t kKeptRequestFrames = 1 + wire::kRequestLeadFrames + QUILLO_ITEMS_MAX + 1;

// Reads one whole message; frames beyond `keep` are read and dropped.
void ReceiveBounded(zmq::socket_t &socket, size_t keep, Frames *frames) {
  frames->clear();
  bool more = true;
  while (more) {
    zmq::message_t frame;
    (void)socket.recv(frame, zmq::recv_flags::none);
    more = frame.more();
    if (frames->size() < keep) frames->push_back(std::move(frame));
  }
}

void SendAll(zmq::socket_t &socket, Frames::iterator first, Frames::iterator last) {
  for (auto it = first; it != last; ++it) {
    const auto flags = (it + 1 == last) ? zmq::send_flags::none : zmq::send_flags::sndmore;
    (void)socket.send(*it, flags);
  }
}

class Broker {
 public:
  Broker(zmq::socket_t frontend, zmq::socket_t backend)
      : frontend_(std::move(frontend)), backend_(std::move(backend)) {}

  void Run() {
    for (;;) {
      zmq::pollitem_t items[] = {{backend_.handle(), 0, ZMQ_POLLIN, 0},
                                 {frontend_.handle(), 0, ZMQ_POLLIN, 0}};
      // The frontend is watched only while a worker can take its request.
      const size_t watched = idle_.empty() ? 1 : 2;
      zmq::poll(items, watched, std::chrono::milliseconds(-1));
      if (items[0].revents & ZMQ_POLLIN) TakeFromWorker();
      if (watched == 2 && (items[1].revents & ZMQ_POLLIN)) PassToWorker();
    }
  }

 private:
  // A worker's message is [worker] followed by a reply for a peer, or, the
  // first time, by one empty frame that only says it is ready.
  void TakeFromWorker() {
    Frames frames;
    (void)zmq::recv_multipart(backend_, std::back_inserter(frames));
    if (frames.empty()) return;
    if (frames.size() > 2) SendAll(frontend_, frames.begin() + 1, frames.end());
    idle_.push_back(std::move(frames.front()));
  }

  // The worker gets [user id] in front of the request: the sender's
  // authenticated user id does not travel with frames over inproc.
  void PassToWorker() {
    ReceiveBounded(frontend_, kKeptRequestFrames, &request_);
    const char *user_id = request_.size() > 1 ? ServerSecurity::UserIdOf(request_[1]) : nullptr;
    (void)backend_.send(idle_.front(), zmq::send_flags::sndmore);
    (void)backend_.send(zmq::buffer(std::string_view(user_id != nullptr ? user_id : "")), zmq::send_flags::sndmore);
    idle_.pop_front();
    SendAll(backend_, request_.begin(), request_.end());
  }

  zmq::socket_t frontend_;
  zmq::socket_t backend_;
  std::deque<zmq::message_t> idle_;  // identities of the workers without a request
  Frames request_;
};

}  // namespace

void RunBroker(zmq::socket_t frontend, zmq::socket_t backend) {
  Broker broker(std::move(frontend), std::move(backend));
  for (;;) {
    try {
      broker.Run();
    } catch (const zmq::error_t &error) {
      if (error.num() == EINTR) continue;
      if (error.num() != ETERM) std::fprintf(stderr, "quillo: the server stopped: %s\n", error.what());
      return;
    }
  }
}

}  // namespace quillo
