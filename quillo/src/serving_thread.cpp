// serving_thread.cpp: see serving_thread.h.
#include "serving_thread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// ZeroMQ keeps a frame of up to this many bytes inside its message itself.
constexpr size_t kBytesInsideMessage = 33;

// How often replies that wait for room are tried again while nothing arrives.
constexpr std::chrono::milliseconds kRetryInterval{2};

class ServingThread {
 public:
  ServingThread(zmq::socket_t socket, const HandlerTable &handlers, ReplyBudget &budget,
                InboundLedger &ledger, InboundLedger::Reader &reader, PeerTable &peers,
                AccessGate gate)
      : socket_(std::move(socket)),
        handlers_(handlers),
        budget_(budget),
        ledger_(ledger),
        reader_(reader),
        peers_(peers),
        gate_(gate) {}

  // Throws zmq::error_t when the context is shut down.
  void ServeOne() {
    if (!blocked_.empty()) {
      zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
      {
        InboundLedger::Waiting waiting(reader_);
        zmq::poll(&item, 1, kRetryInterval);
      }
      RetryBlocked();
      if (!(item.revents & ZMQ_POLLIN)) return;
    }
    Frames frames;
    const uint64_t wire_bytes = ReceiveBounded(&frames);
    if (frames.size() < 2) return;
    PeerState *peer = PeerOf(frames);
    ledger_.Add(peer->fd, wire_bytes);
    if (peer->withheld) {
      Park(peer, std::move(frames));
      return;
    }
    if (!Serve(peer, frames)) blocked_.push_back(peer);
  }

 private:
  // Answers the bytes of the frames as they travelled; the peer's identity,
  // which ZeroMQ adds, is not counted.
  uint64_t ReceiveBounded(Frames *frames) {
    uint64_t wire_bytes = 0;
    bool more = true;
    while (more) {
      zmq::message_t frame;
      if (!(frames->empty() ? ReceiveFirst(&frame) : socket_.recv(frame))) return wire_bytes;
      more = frame.more();
      if (!frames->empty()) wire_bytes += ledger_.WireSize(frame);
      if (frames->size() < kKeptRequestFrames) frames->push_back(std::move(frame));
    }
    return wire_bytes;
  }

  // The first frame of the next request. While none has come the thread is
  // shown waiting: whatever a peer's inbox holds then is not a whole request.
  bool ReceiveFirst(zmq::message_t *frame) {
    if (!socket_.recv(*frame, zmq::recv_flags::dontwait)) {
      InboundLedger::Waiting waiting(reader_);
      if (!socket_.recv(*frame)) return false;
    }
    reader_.Took();
    return true;
  }

  // Runs one request and sends its reply, or keeps the reply while the
  // peer's queue is full; false then.
  bool Serve(PeerState *peer, const Frames &frames) {
    IncomingRequest request;
    std::string body;
    Verdict verdict = ParseRequest(std::span<const zmq::message_t>(frames).subspan(1), &request);
    // The sender's role came with its handshake, on every frame it sends.
    const char *user_id = ServerSecurity::UserIdOf(frames[1]);
    if (verdict.status == QUILLO_OK) verdict = Dispatch(request, user_id, &body);
    return Send(peer, MakeReply(&peer->budget, request.id, verdict, std::move(body)));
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

  // The reply's body: [header] [status] [items]; an error reply's body is its
  // header and status alone. A reply is counted by the memory it holds, not
  // by its length; one that is refused gives its memory back at once, not
  // with the error reply that goes out in its place.
  zmq::message_t MakeReply(ReplyBudget::Peer *peer, uint32_t id, Verdict verdict,
                           std::string body) {
    if (verdict.status == QUILLO_OK) {
      if (const int refused = budget_.Admit(*peer, body.capacity())) verdict = {refused, 0};
    }
    if (verdict.status != QUILLO_OK) std::string().swap(body);
    body.resize(std::max(body.size(), CallContext::kReplyLeadSize));
    auto *lead = reinterpret_cast<unsigned char *>(body.data());
    wire::EncodeHeader(wire::Kind::kReply, id, lead);
    wire::EncodeStatus(verdict.status, verdict.code, lead + wire::kHeaderSize);
    return budget_.Message(peer, std::move(body));
  }

  // [peer] [empty] [body]. A full queue takes none of it (the sockets are
  // ROUTER_MANDATORY): the reply is kept, to be sent once there is room. A
  // peer that has gone needs no reply.
  bool Send(PeerState *peer, zmq::message_t reply) {
    zmq::message_t identity;
    identity.copy(peer->identity);
    try {
      if (!socket_.send(identity, zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
        peer->withheld.emplace(std::move(reply));
        return false;
      }
    } catch (const zmq::error_t &error) {
      if (error.num() != EHOSTUNREACH) throw;
      Forget(peer);
      return true;
    }
    (void)socket_.send(zmq::message_t(), zmq::send_flags::sndmore);
    (void)socket_.send(reply, zmq::send_flags::none);
    return true;
  }

  // A request that came while its peer's reply waits: run later, in order.
  // What waits is bounded by the peer's backlog and by the server's reply
  // memory, as the replies themselves are.
  void Park(PeerState *peer, Frames frames) {
    const size_t bytes = HeldBytes(frames);
    if (peer->waiting_bytes + bytes > budget_.peer_limit() || !budget_.Hold(bytes)) {
      std::fprintf(stderr,
                   "quillo: a peer sent more requests than it reads replies; it is cut off\n");
      AccessCounters::Count(gate_.counters.cut_backlogs);
      shutdown(peer->fd, SHUT_RDWR);
      Forget(peer);
      return;
    }
    peer->waiting.push_back(std::move(frames));
    peer->waiting_bytes += bytes;
  }

  // Drops what waits for a peer that has gone or been cut off.
  void Forget(PeerState *peer) {
    peer->withheld.reset();
    peer->waiting.clear();
    budget_.Return(peer->waiting_bytes);
    peer->waiting_bytes = 0;
  }

  void RetryBlocked() {
    std::erase_if(blocked_, [this](PeerState *peer) { return Resume(peer); });
  }

  // Sends what waited for the peer, then runs its waiting requests while
  // their replies find room; true when nothing waits any more.
  bool Resume(PeerState *peer) {
    if (!peer->withheld) return true;
    zmq::message_t reply = std::move(*peer->withheld);
    peer->withheld.reset();
    if (!Send(peer, std::move(reply))) return false;
    while (!peer->waiting.empty()) {
      Frames frames = std::move(peer->waiting.front());
      peer->waiting.pop_front();
      const size_t bytes = HeldBytes(frames);
      peer->waiting_bytes -= bytes;
      budget_.Return(bytes);
      if (!Serve(peer, frames)) return false;
    }
    return true;
  }

  // The memory a kept request holds: each frame's message, and its bytes
  // where they do not fit inside it.
  static size_t HeldBytes(const Frames &frames) {
    size_t bytes = 0;
    for (const zmq::message_t &frame : frames) {
      bytes += sizeof(zmq_msg_t) + (frame.size() > kBytesInsideMessage ? frame.size() : 0);
    }
    return bytes;
  }

  // frames: [identity] then at least one frame of the request.
  PeerState *PeerOf(const Frames &frames) {
    if (peers_.size() >= sweep_at_) Sweep();
    std::unique_ptr<PeerState> &peer = peers_[frames[0].to_string()];
    if (peer == nullptr) {
      peer = std::make_unique<PeerState>();
      peer->fd = zmq_msg_get(frames[1].handle(), ZMQ_SRCFD);
      peer->identity.rebuild(frames[0].data(), frames[0].size());
    }
    return peer.get();
  }

  void Sweep() {
    std::erase_if(peers_, [](const auto &entry) {
      const PeerState &peer = *entry.second;
      return !peer.withheld && peer.waiting.empty() &&
             peer.budget.queued.load(std::memory_order_acquire) == 0;
    });
    sweep_at_ = std::max(kMinPeersBeforeSweep, 2 * peers_.size());
  }

  zmq::socket_t socket_;
  HandlerView handlers_;
  ReplyBudget &budget_;
  InboundLedger &ledger_;
  InboundLedger::Reader &reader_;
  PeerTable &peers_;
  AccessGate gate_;
  std::vector<PeerState *> blocked_;  // peers with a withheld reply
  size_t sweep_at_ = kMinPeersBeforeSweep;
};

}  // namespace

void RunServingThread(zmq::socket_t socket, const HandlerTable &handlers, ReplyBudget &budget,
                      InboundLedger &ledger, InboundLedger::Reader &reader, PeerTable &peers,
                      AccessGate gate) {
  ServingThread thread(std::move(socket), handlers, budget, ledger, reader, peers, gate);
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
