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
  ServingThread(zmq::socket_t socket, const HandlerTable &handlers, ReplyBudget &budget,
                InboundLedger &ledger, PeerTable &peers, AccessGate gate)
      : socket_(std::move(socket)),
        handlers_(handlers),
        budget_(budget),
        ledger_(ledger),
        peers_(peers),
        gate_(gate) {}

  // Throws zmq::error_t when the context is shut down.
  void ServeOne() {
    const uint64_t wire_bytes = ReceiveBounded();
    if (frames_.size() < 2) return;
    PeerState *peer = PeerOf(frames_);
    ledger_.Add(peer->fd, wire_bytes);
    IncomingRequest request;
    std::string body;
    Verdict verdict = ParseRequest(std::span<const zmq::message_t>(frames_).subspan(1), &request);
    // The sender's role came with its handshake, on every frame it sends.
    const char *user_id = ServerSecurity::UserIdOf(frames_[1]);
    if (verdict.status == QUILLO_OK) verdict = Dispatch(request, user_id, &body);
    SendReply(&peer->budget, request.id, verdict, std::move(body));
  }

 private:
  // Answers the bytes of the frames as they travelled; the peer's identity,
  // which ZeroMQ adds, is not counted.
  uint64_t ReceiveBounded() {
    frames_.clear();
    uint64_t wire_bytes = 0;
    bool more = true;
    while (more) {
      zmq::message_t frame;
      if (!socket_.recv(frame, zmq::recv_flags::none)) return wire_bytes;
      more = frame.more();
      if (!frames_.empty()) wire_bytes += InboundLedger::WireSize(frame);
      if (frames_.size() < kKeptRequestFrames) frames_.push_back(std::move(frame));
    }
    return wire_bytes;
  }

  // The reply's verdict, and when it is QUILLO_OK its body with room for the
  // header and status in front.
  Verdict Dispatch(const IncomingRequest &request, const char *user_id, std::string *body) {
    if (request.procedure == wire::kPingProcedure) {
      if (const int refused =
              gate_.security.Admit(user_id, ProcedureKind::kReads, gate_.counters)) {
        return {refused, 0};
      }
      body->assign(CallContext::kReplyLeadSize, '\0');
      unsigned char pid[wire::kIntSize];
      wire::PutInt32(pid, static_cast<int32_t>(getpid()));
      wire::AppendItem(body, QUILLO_ITEM_PARAM, pid, sizeof pid);
      return {};
    }
    const Procedure procedure = handlers_.Find(request.procedure);
    const quillo_handler handler = procedure.handler;
    if (handler == nullptr) {
      AccessCounters::Count(gate_.counters.unknown_procedures);
      return {QUILLO_ERR_UNKNOWN, 0};
    }
    if (const int refused = gate_.security.Admit(user_id, procedure.kind, gate_.counters))
      return {refused, 0};
    CallContext call(request);
    const int answer = handler(&call);
    if (answer != 0) return {QUILLO_ERR_HANDLER, answer};
    if (call.failure() != QUILLO_OK) return {call.failure(), 0};
    *body = call.TakeReplyBody();
    return {};
  }

  // [peer] [empty] [body]; an error reply's body is its header and status alone.
  void SendReply(ReplyBudget::Peer *peer, uint32_t id, Verdict verdict, std::string body) {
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

  // frames: [identity] then at least one frame of the request.
  PeerState *PeerOf(const Frames &frames) {
    if (peers_.size() >= sweep_at_) Sweep();
    std::unique_ptr<PeerState> &peer = peers_[frames[0].to_string()];
    if (peer == nullptr) {
      peer = std::make_unique<PeerState>();
      peer->fd = zmq_msg_get(frames[1].handle(), ZMQ_SRCFD);
    }
    return peer.get();
  }

  void Sweep() {
    std::erase_if(peers_, [](const auto &entry) {
      return entry.second->budget.queued.load(std::memory_order_acquire) == 0;
    });
    sweep_at_ = std::max(kMinPeersBeforeSweep, 2 * peers_.size());
  }

  zmq::socket_t socket_;
  HandlerView handlers_;
  ReplyBudget &budget_;
  InboundLedger &ledger_;
  Frames frames_;
  PeerTable &peers_;
  AccessGate gate_;
  size_t sweep_at_ = kMinPeersBeforeSweep;
};

}  // namespace

void RunServingThread(zmq::socket_t socket, const HandlerTable &handlers, ReplyBudget &budget,
                      InboundLedger &ledger, PeerTable &peers, AccessGate gate) {
  ServingThread thread(std::move(socket), handlers, budget, ledger, peers, gate);
  for (;;) {
    try {
      thread.ServeOne();
    } catch (const zmq::error_t &error) {
      if (error.num() == EINTR) continue;
      if (error.num() != ETERM)
        std::fprintf(stderr, "quillo: a serving thread stopped: %s\n", error.what());
      return;
    } catch (const std::exception &error) {
      // Memory ran out, most likely; the peer goes without a reply, the server serves on.
      std::fprintf(stderr, "quillo: a request failed: %s\n", error.what());
    }
  }
}

}  // namespace quillo
