// serving_thread.cpp: see serving_thread.h.
#include "serving_thread.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_context.h"
#include "incoming_request.h"
#include "wire.h"

namespace quillo {
namespace {

using Frames = std::vector<zmq::message_t>;

// The peer's identity and the two frames of a request; one frame more is
// kept, so that a request of too many frames is told so. Frames beyond are
// read and dropped.
constexpr size_t kKeptRequestFrames = 1 + wire::kMessageFrames + 1;

// Peers whose replies are all read are forgotten when the table has grown to
// twice what it held after the last sweep, and never below this.
constexpr size_t kMinPeersBeforeSweep = 1024;

class ServingThread {
 public:
  ServingThread(zmq::socket_t socket, const HandlerTable &handlers, ReplyBudget &budget)
      : socket_(std::move(socket)), handlers_(handlers), budget_(budget) {}

  // Throws zmq::error_t when the context is shut down.
  void ServeOne() {
    ReceiveBounded();
    if (frames_.empty()) return;
    IncomingRequest request;
    std::string body;
    Verdict verdict = ParseRequest(std::span<const zmq::message_t>(frames_).subspan(1), &request);
    if (verdict.status == QUILLO_OK) verdict = Dispatch(request, &body);
    SendReply(request.id, verdict, std::move(body));
  }

 private:
  void ReceiveBounded() {
    frames_.clear();
    bool more = true;
    while (more) {
      zmq::message_t frame;
      if (!socket_.recv(frame, zmq::recv_flags::none)) return;
      more = frame.more();
      if (frames_.size() < kKeptRequestFrames) frames_.push_back(std::move(frame));
    }
  }

  // The reply's verdict, and when it is QUILLO_OK its body with room for the
  // header and status in front.
  Verdict Dispatch(const IncomingRequest &request, std::string *body) {
    if (request.procedure == wire::kPingProcedure) {
      body->assign(CallContext::kReplyLeadSize, '\0');
      unsigned char pid[wire::kIntSize];
      wire::PutInt32(pid, static_cast<int32_t>(getpid()));
      wire::AppendItem(body, QUILLO_ITEM_PARAM, pid, sizeof pid);
      return {};
    }
    const quillo_handler handler = handlers_.Find(request.procedure);
    if (handler == nullptr) return {QUILLO_ERR_UNKNOWN, 0};
    CallContext call(request);
    const int answer = handler(&call);
    if (answer != 0) return {QUILLO_ERR_HANDLER, answer};
    if (call.failure() != QUILLO_OK) return {call.failure(), 0};
    *body = call.TakeReplyBody();
    return {};
  }

  // [peer] [empty] [body]; an error reply's body is its header and status alone.
  void SendReply(uint32_t id, Verdict verdict, std::string body) {
    ReplyBudget::Peer *peer = PeerOf(frames_.front());
    if (verdict.status != QUILLO_OK) body.clear();
    if (verdict.status == QUILLO_OK) {
      if (const int refused = budget_.Admit(*peer, body.size())) {
        verdict = {refused, 0};
        body.clear();
      }
    }
    body.resize(std::max(body.size(), CallContext::kReplyLeadSize));
    auto *lead = reinterpret_cast<unsigned char *>(body.data());
    wire::EncodeHeader(wire::Kind::kReply, id, lead);
    wire::EncodeStatus(verdict.status, verdict.code, lead + wire::kHeaderSize);
    zmq::message_t message = budget_.Message(peer, std::move(body));
    (void)socket_.send(frames_.front(), zmq::send_flags::sndmore);
    (void)socket_.send(zmq::message_t(), zmq::send_flags::sndmore);
    (void)socket_.send(message, zmq::send_flags::none);
  }

  ReplyBudget::Peer *PeerOf(const zmq::message_t &identity) {
    if (peers_.size() >= sweep_at_) Sweep();
    std::unique_ptr<ReplyBudget::Peer> &peer = peers_[identity.to_string()];
    if (peer == nullptr) peer = std::make_unique<ReplyBudget::Peer>();
    return peer.get();
  }

  void Sweep() {
    std::erase_if(peers_, [](const auto &entry) { return entry.second->queued.load(std::memory_order_acquire) == 0; });
    sweep_at_ = std::max(kMinPeersBeforeSweep, 2 * peers_.size());
  }

  zmq::socket_t socket_;
  HandlerView handlers_;
  ReplyBudget &budget_;
  Frames frames_;
  std::unordered_map<std::string, std::unique_ptr<ReplyBudget::Peer>> peers_;
  size_t sweep_at_ = kMinPeersBeforeSweep;
};

}  // namespace

void RunServingThread(zmq::socket_t socket, const HandlerTable &handlers, ReplyBudget &budget) {
  ServingThread thread(std::move(socket), handlers, budget);
  for (;;) {
    try {
      thread.ServeOne();
    } catch (const zmq::error_t &error) {
      if (error.num() == EINTR) continue;
      if (error.num() != ETERM) std::fprintf(stderr, "quillo: a serving thread stopped: %s\n", error.what());
      return;
    } catch (const std::exception &error) {
      // Memory ran out, most likely; the peer goes without a reply, the server serves on.
      std::fprintf(stderr, "quillo: a request failed: %s\n", error.what());
    }
  }
}

}  // namespace quillo
