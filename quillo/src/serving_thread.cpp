// serving_thread.cpp: see serving_thread.h.
#include "serving_thread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// Requests taken at one wake-up: those ready, at most this many. Each
// peer's are then served together, so that its replies reach ZeroMQ back to
// back and its I/O thread writes them at one wake-up, where the fair queue
// would interleave the peers and wake that thread for every reply.
constexpr size_t kBatchRequests = 128;

// A reply of at most this many bytes (a result, a value) is copied into one
// block with its bookkeeping (ReplyBudget::Copy), counted like any reply, and
// its buffer serves the next call: two allocations where a reply handed over
// with its own buffer costs three.
constexpr size_t kCopiedReply = 512;

// How often replies that wait for room are tried again while nothing arrives.
constexpr std::chrono::milliseconds kRetryInterval{2};

// A request received and the peer that sent it.
struct TakenRequest {
  RouterPeer *peer = nullptr;
  Frames frames;
};

class ServingThread final : public Deferrer {
 public:
  ServingThread(zmq::socket_t socket, const HandlerTable &handlers, ReplyBudget &budget,
                InboundLedger &ledger, InboundLedger::Reader &reader, PeerTable &peers,
                AccessGate gate, DeferredBound &deferred)
      : socket_(std::move(socket)),
        handlers_(handlers),
        budget_(budget),
        ledger_(ledger),
        reader_(reader),
        peers_(peers),
        gate_(gate),
        bound_(deferred),
        answers_(std::make_shared<AnswerQueue>()) {}

  ~ServingThread() { answers_->Close(); }

  // Throws zmq::error_t when the context is shut down. What one request
  // throws costs that request its reply; the rest of its batch is served on
  // the next call. With nothing to wait for but requests, it waits in the
  // receive itself; otherwise it polls the socket beside the answer queue.
  void ServeOne() {
    if (next_ == order_.size()) {
      if (!blocked_.empty() || outstanding_ > 0) {
        zmq::pollitem_t items[] = {{socket_.handle(), 0, ZMQ_POLLIN, 0},
                                   {nullptr, answers_->fd(), ZMQ_POLLIN, 0}};
        {
          InboundLedger::Waiting waiting(reader_);
          zmq::poll(items, 2, blocked_.empty() ? std::chrono::milliseconds(-1) : kRetryInterval);
        }
        if (items[1].revents & ZMQ_POLLIN) TakeAnswers();
        RetryBlocked();
        if (!(items[0].revents & ZMQ_POLLIN)) return;
      }
      TakeBatch();
    }
    while (next_ < order_.size()) {
      TakenRequest &request = batch_[order_[next_++]];
      ServeOrPark(request.peer, request.frames);
      request.frames.clear();
    }
  }

  DeferredCall *Defer(CallContext &call) override {
    if (deferring_ == nullptr || deferred_ != nullptr) return nullptr;
    auto made = std::make_unique<DeferredCall>(answers_, deferring_, deferring_id_);
    if (!reserved_ && !bound_.Take()) return nullptr;
    reserved_ = false;
    deferred_ = made.release();
    call.HandOver(deferred_);
    return deferred_;
  }

 private:
  // A request runs at once unless the peer's earlier ones wait unrun, or
  // its reply could not be kept in order (see Place). Only a parked
  // request's frames are moved away.
  void ServeOrPark(RouterPeer *peer, Frames &frames) {
    // A peer the guard refuses is being cut off: nothing of it is served.
    if (!peer->admitted) {
      if (ledger_.AwaitVerdict(peer->fd) != InboundLedger::Verdict::kAdmitted) return;
      peer->admitted = true;
    }
    if (peer->waiting.empty()) {
      const Placing place = Place(peer);
      if (place != kMustWait) {
        Serve(peer, frames, place == kHoldsPlace);
        return;
      }
    }
    Park(peer, std::move(frames));
    Block(peer);
  }

  // Waits for a request, takes those ready behind it, and orders them by
  // peer, each peer's in the order they came.
  void TakeBatch() {
    // Never while a batch holds pointers to peers.
    if (peers_.size() >= sweep_at_) Sweep();
    size_t taken = 0;
    while (taken < kBatchRequests && Take(&batch_[taken], taken == 0)) ++taken;
    order_.clear();
    next_ = 0;
    for (size_t i = 0; i < taken; ++i) order_.push_back(i);
    std::stable_sort(order_.begin(), order_.end(),
                     [this](size_t a, size_t b) { return batch_[a].peer < batch_[b].peer; });
  }

  // Receives one request into *taken, waiting for it when `wait`, else only
  // when one is ready; false when none came.
  bool Take(TakenRequest *taken, bool wait) {
    taken->frames.clear();
    const uint64_t wire_bytes = ReceiveBounded(&taken->frames, wait);
    if (taken->frames.size() < 2) {
      taken->frames.clear();
      return false;
    }
    taken->peer = PeerOf(taken->frames);
    ledger_.Add(taken->peer->fd, wire_bytes);
    reader_.Took();
    return true;
  }

  // Answers the bytes of the frames as they travelled; the peer's identity,
  // which ZeroMQ adds, is not counted.
  uint64_t ReceiveBounded(Frames *frames, bool wait) {
    uint64_t wire_bytes = 0;
    bool more = true;
    while (more) {
      zmq::message_t frame;
      // A message arrives whole: only its first frame can be missing.
      if (frames->empty() ? !ReceiveFirst(&frame, wait) : !socket_.recv(frame)) return wire_bytes;
      more = frame.more();
      if (!frames->empty()) wire_bytes += ledger_.WireSize(frame);
      if (frames->size() < kKeptRequestFrames) frames->push_back(std::move(frame));
    }
    return wire_bytes;
  }

  // The first frame of a request, waited for when `wait`. While none has
  // come the thread is shown waiting: whatever a peer's inbox holds then is
  // not a whole request.
  bool ReceiveFirst(zmq::message_t *frame, bool wait) {
    if (socket_.recv(*frame, zmq::recv_flags::dontwait)) return true;
    if (!wait) return false;
    InboundLedger::Waiting waiting(reader_);
    return socket_.recv(*frame).has_value();
  }

  // Whether the peer's next request may run now: kMustWait while its queue
  // is full, or while its reply would wait behind a deferred one and the
  // bound is reached; kHoldsPlace when it runs holding a place in the bound.
  enum Placing { kMustWait, kRunsFree, kHoldsPlace };
  Placing Place(const RouterPeer *peer) {
    if (peer->unsent.empty()) return kRunsFree;
    if (peer->unsent.front().deferred == nullptr || !bound_.Take()) return kMustWait;
    return kHoldsPlace;
  }

  // Runs one request and sends its reply, or keeps it behind the replies
  // before it. `counted`: a place in the deferred bound is held for it.
  void Serve(RouterPeer *peer, const Frames &frames, bool counted) {
    IncomingRequest request;
    std::string body;
    std::array<std::string_view, kKeptRequestFrames - 1> views;
    for (size_t i = 1; i < frames.size(); ++i) views[i - 1] = frames[i].to_string_view();
    Verdict verdict = ParseRequest(std::span(views.data(), frames.size() - 1), &request);
    // The sender's role came with its handshake, on every frame it sends.
    const char *user_id = ServerSecurity::UserIdOf(frames[1]);
    if (verdict.status == QUILLO_OK) {
      deferring_ = peer;
      deferring_id_ = request.id;
      reserved_ = counted;
      verdict = Dispatch(request, user_id, &body);
      counted = reserved_ || deferred_ != nullptr;
      deferring_ = nullptr;
    }
    if (deferred_ != nullptr) {
      peer->unsent.push_back({deferred_, zmq::message_t(), true});
      ++peer->deferred;
      ++outstanding_;
      deferred_ = nullptr;
      return;
    }
    Queue(peer, MakeReply(&peer->budget, request.id, verdict, std::move(body)), counted);
  }

  // The reply's verdict, and when it is QUILLO_OK its body with room for the
  // header and status in front. A handler that deferred leaves deferred_ set.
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
    CallContext call(request, std::move(reply_buffer_));
    call.set_deferrer(this);
    // Once deferred, only quillo_answer answers; the return is not looked at.
    const int answer = handler(&call);
    if (deferred_ != nullptr) return {};
    return Outcome(answer, call, body);
  }

  static Verdict Outcome(int answer, CallContext &call, std::string *body) {
    if (answer != 0) return {QUILLO_ERR_HANDLER, answer};
    if (call.failure() != QUILLO_OK) return {call.failure(), 0};
    *body = call.TakeReplyBody();
    return {};
  }

  // The reply's body: [header] [status] [items]; an error reply's body is its
  // header and status alone. A reply is counted by the memory it holds, not
  // by its length; one that is refused gives its memory back at once, not
  // with the error reply that goes out in its place. A small reply is copied
  // (see kCopiedReply), and its buffer serves the next call.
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
    if (body.size() > kCopiedReply) return budget_.Message(peer, std::move(body));
    zmq::message_t copy = budget_.Copy(peer, body);
    reply_buffer_ = std::move(body);
    return copy;
  }

  // Sends the reply now when nothing is before it, else keeps it in order.
  void Queue(RouterPeer *peer, zmq::message_t reply, bool counted) {
    if (peer->unsent.empty() && Send(peer, reply)) {
      if (counted) bound_.Give();
      return;
    }
    peer->unsent.push_back({nullptr, std::move(reply), counted});
    if (peer->unsent.size() == 1) Block(peer);
  }

  // [peer] [empty] [body]. A full queue takes none of it (the sockets are
  // ROUTER_MANDATORY): false, and the reply is left to the caller to keep.
  // A peer that has gone needs no reply: true, and what it waits for is
  // dropped.
  bool Send(RouterPeer *peer, zmq::message_t &reply) {
    zmq::message_t identity;
    identity.copy(peer->identity);
    try {
      if (!socket_.send(identity, zmq::send_flags::sndmore | zmq::send_flags::dontwait))
        return false;
    } catch (const zmq::error_t &error) {
      if (error.num() != EHOSTUNREACH) throw;
      Forget(peer);
      return true;
    }
    (void)socket_.send(zmq::message_t(), zmq::send_flags::sndmore);
    (void)socket_.send(reply, zmq::send_flags::none);
    return true;
  }

  // A request that came while its peer's replies wait: run later, in order.
  // What waits is bounded by the peer's backlog and by the server's reply
  // memory, as the replies themselves are.
  void Park(RouterPeer *peer, Frames frames) {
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

  // Drops what waits for a peer that has gone or been cut off. Its deferred
  // calls still come back; they are let go then.
  void Forget(RouterPeer *peer) {
    std::erase_if(peer->unsent, [this](const RouterReply &unsent) {
      if (unsent.deferred != nullptr) return false;
      if (unsent.counted) bound_.Give();
      return true;
    });
    peer->waiting.clear();
    budget_.Return(peer->waiting_bytes);
    peer->waiting_bytes = 0;
  }

  // Puts the peer on the list once; a peer on it stays there while Resume
  // runs for it.
  void Block(RouterPeer *peer) {
    if (peer->blocked) return;
    peer->blocked = true;
    blocked_.push_back(peer);
  }

  void RetryBlocked() {
    std::erase_if(blocked_, [this](RouterPeer *peer) {
      peer->blocked = !Resume(peer);
      return !peer->blocked;
    });
  }

  // Each answer takes its place among its peer's replies; those that are
  // first go out.
  void TakeAnswers() {
    for (DeferredCall *call : answers_->Take()) {
      --outstanding_;
      RouterPeer *peer = call->peer<RouterPeer>();
      --peer->deferred;
      const auto unsent = std::find_if(peer->unsent.begin(), peer->unsent.end(),
                                       [call](const RouterReply &u) { return u.deferred == call; });
      // Found: a deferred call keeps its place even when its peer has gone.
      std::string body;
      const Verdict verdict = Outcome(call->answer(), *call, &body);
      unsent->reply = MakeReply(&peer->budget, call->request_id(), verdict, std::move(body));
      unsent->deferred = nullptr;
      if (unsent == peer->unsent.begin()) Block(peer);
      delete call;
    }
  }

  // Sends the replies that are first in line, then runs the waiting
  // requests while there is room; true when nothing needs trying again.
  bool Resume(RouterPeer *peer) {
    while (!peer->unsent.empty() && peer->unsent.front().deferred == nullptr) {
      RouterReply first = std::move(peer->unsent.front());
      peer->unsent.pop_front();
      if (!Send(peer, first.reply)) {
        peer->unsent.push_front(std::move(first));
        return false;
      }
      if (first.counted) bound_.Give();
    }
    while (!peer->waiting.empty()) {
      const Placing place = Place(peer);
      if (place == kMustWait) return false;
      Frames frames = std::move(peer->waiting.front());
      peer->waiting.pop_front();
      const size_t bytes = HeldBytes(frames);
      peer->waiting_bytes -= bytes;
      budget_.Return(bytes);
      Serve(peer, frames, place == kHoldsPlace);
    }
    return peer->unsent.empty() || peer->unsent.front().deferred != nullptr;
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
  RouterPeer *PeerOf(const Frames &frames) {
    std::unique_ptr<RouterPeer> &peer = peers_[frames[0].to_string()];
    if (peer == nullptr) {
      peer = std::make_unique<RouterPeer>();
      peer->fd = zmq_msg_get(frames[1].handle(), ZMQ_SRCFD);
      peer->identity.rebuild(frames[0].data(), frames[0].size());
    }
    return peer.get();
  }

  void Sweep() {
    std::erase_if(peers_, [](const auto &entry) {
      const RouterPeer &peer = *entry.second;
      return peer.unsent.empty() && peer.waiting.empty() && peer.deferred == 0 && !peer.blocked &&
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
  DeferredBound &bound_;
  std::shared_ptr<AnswerQueue> answers_;
  std::vector<RouterPeer *> blocked_;  // peers whose replies or requests wait for room
  size_t outstanding_ = 0;             // deferred calls of this thread not yet given back
  // The requests taken at one wake-up, their frames' vectors kept for the
  // next, the order they are served in and the next to serve.
  std::array<TakenRequest, kBatchRequests> batch_;
  std::vector<size_t> order_;
  size_t next_ = 0;
  std::string reply_buffer_;  // the buffer of the last small reply, for the next
  size_t sweep_at_ = kMinPeersBeforeSweep;
  // The request whose handler runs: its peer and id, whether it holds a
  // place in the bound, and its deferred call once it defers.
  RouterPeer *deferring_ = nullptr;
  uint32_t deferring_id_ = 0;
  bool reserved_ = false;
  DeferredCall *deferred_ = nullptr;
};

}  // namespace

void RunServingThread(zmq::socket_t socket, const HandlerTable &handlers, ReplyBudget &budget,
                      InboundLedger &ledger, InboundLedger::Reader &reader, PeerTable &peers,
                      AccessGate gate, DeferredBound &deferred) {
  ServingThread thread(std::move(socket), handlers, budget, ledger, reader, peers, gate, deferred);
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
