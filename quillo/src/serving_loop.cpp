// serving_loop.cpp: see serving_loop.h and peer_connection.h.
#include "serving_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "call_context.h"
#include "incoming_request.h"
#include "peer_connection.h"
#include "quillo_protocol.h"
#include "wire.h"
#include "zmtp/greeting.h"

namespace quillo {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes read at once; a connection that had more waits for the next turn,
// so that one peer cannot hold the loop.
constexpr size_t kReadSize = 64 << 10;
constexpr int kReadsPerTurn = 4;
constexpr int kEventsPerWait = 256;
constexpr int kAcceptsPerTurn = 64;
// How often requests that wait for a place in the deferred bound are tried again.
constexpr std::chrono::milliseconds kRetryInterval{2};
// When descriptors run out, the listener rests this long before accepting again.
constexpr std::chrono::milliseconds kListenerRest{100};
// An output buffer grown past this is given back once it has been written.
constexpr size_t kKeptOutput = 1 << 20;

// The empty frame before each reply's body; a view with bytes behind it,
// which a mechanism may copy from.
constexpr std::string_view kDelimiter = "";

// Epoll tags that are not connections.
enum : uint64_t { kListenerTag = 1, kAnswersTag = 2, kStopTag = 3, kFirstSerial = 16 };

class ServingLoop final : public Deferrer, public zmtp::MessageSink {
 public:
  ServingLoop(int listen_fd, bool shared_listener, ServingShared &shared)
      : listen_fd_(listen_fd),
        shared_listener_(shared_listener),
        shared_(shared),
        limits_(shared.limits),
        handlers_(shared.handlers),
        budget_(shared.budget),
        bound_(shared.deferred),
        counters_(shared.counters),
        answers_(std::make_shared<AnswerQueue>()),
        epoll_fd_(epoll_create1(EPOLL_CLOEXEC)),
        scratch_(kReadSize, '\0') {
    if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    Watch(shared.stop_fd, EPOLLIN, kStopTag);
    Watch(answers_->fd(), EPOLLIN, kAnswersTag);
    WatchListener();
  }

  ~ServingLoop() {
    answers_->Close();
    for (auto &[serial, peer] : peers_) {
      if (!peer->closed) Close(peer.get());
    }
    close(epoll_fd_);
  }

  ServingLoop(const ServingLoop &) = delete;
  ServingLoop &operator=(const ServingLoop &) = delete;

  void Run() {
    epoll_event events[kEventsPerWait];
    for (;;) {
      const int count = epoll_wait(epoll_fd_, events, kEventsPerWait, NextTimeout());
      if (count < 0 && errno != EINTR)
        throw std::system_error(errno, std::generic_category(), "epoll_wait");
      for (int i = 0; i < count; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kStopTag) return;
        if (tag == kListenerTag) {
          Accept();
        } else if (tag == kAnswersTag) {
          TakeAnswers();
        } else {
          OnEvents(tag, events[i].events);
        }
      }
      Turn();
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
  // What every wake-up ends with: connections with more to read get their
  // next turn, deadlines and retries are seen to, and every output is written.
  void Turn() {
    std::vector<PeerState *> again;
    again.swap(again_);
    for (PeerState *peer : again) {
      if (!peer->closed) Read(peer);
    }
    ExpireHandshakes();
    if (!blocked_.empty() && Clock::now() >= retry_at_) RetryBlocked();
    if (listener_rests_ && Clock::now() >= listener_wakes_) WatchListener();
    FlushAll();
    FreeClosed();
  }

  int NextTimeout() const {
    if (!again_.empty()) return 0;
    Clock::time_point next = Clock::time_point::max();
    if (!deadlines_.empty()) next = deadlines_.front().at;
    if (!blocked_.empty()) next = std::min(next, retry_at_);
    if (listener_rests_) next = std::min(next, listener_wakes_);
    if (next == Clock::time_point::max()) return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(wait, 0, 60000));
  }

  void Watch(int fd, uint32_t events, uint64_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0)
      throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }

  // Loops sharing a listener are woken one at a time for it.
  void WatchListener() {
    Watch(listen_fd_, EPOLLIN | (shared_listener_ ? EPOLLEXCLUSIVE : 0u), kListenerTag);
    listener_rests_ = false;
  }

  // A newcomer past the cap on peers is closed at once, before a byte of
  // it is read; so is every newcomer while descriptors have run out.
  void Accept() {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
          listener_rests_ = true;
          listener_wakes_ = Clock::now() + kListenerRest;
        }
        return;  // EAGAIN: none left; another error concerns that connection alone
      }
      if (shared_.connected.fetch_add(1, std::memory_order_relaxed) >= limits_.max_peers) {
        shared_.connected.fetch_sub(1, std::memory_order_relaxed);
        // Counted as a handshake cut too, as the counters' meaning has it.
        AccessCounters::Count(counters_.peers_over_cap);
        AccessCounters::Count(counters_.cut_handshakes);
        close(fd);
        continue;
      }
      Open(fd);
    }
  }

  void Open(int fd) {
    const int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails for ipc alone
    auto made = std::make_unique<PeerState>(shared_.make_mechanism(), QUILLO_REQUEST_MAX,
                                            limits_.peer_partial);
    PeerState *peer = made.get();
    peer->fd = fd;
    peer->serial = next_serial_++;
    zmtp::AppendGreeting(peer->stream.mechanism().name(), &peer->out);
    Recount(peer);
    peers_.emplace(peer->serial, std::move(made));
    Watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, peer->serial);
    deadlines_.push_back(
        {Clock::now() + std::chrono::milliseconds(limits_.handshake_timeout_ms), peer->serial});
    Flush(peer);
  }

  void OnEvents(uint64_t serial, uint32_t events) {
    const auto found = peers_.find(serial);
    if (found == peers_.end() || found->second->closed) return;
    PeerState *peer = found->second.get();
    if (events & (EPOLLERR | EPOLLHUP)) {
      Close(peer);
      return;
    }
    if (events & EPOLLOUT) Flush(peer);
    if (events & (EPOLLIN | EPOLLRDHUP)) {
      peer->readable = true;
      Read(peer);
    }
  }

  // Reads while the kernel has bytes and the peer may be served; a short
  // read means none are left until the next edge.
  void Read(PeerState *peer) {
    if (peer->lingering) {
      if (!peer->closed) Drain(peer);
      return;
    }
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
      if (peer->closed || !peer->readable || MustWait(peer)) return;
      const ssize_t got = recv(peer->fd, scratch_.data(), scratch_.size(), 0);
      if (got == 0) {  // the peer has said all it will: what it is owed goes first
        Flush(peer);
        Close(peer);
        return;
      }
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          peer->readable = false;
        else
          Close(peer);
        return;
      }
      const auto size = static_cast<size_t>(got);
      if (size < scratch_.size()) peer->readable = false;
      Take(peer, std::string_view(scratch_.data(), size));
      if (!peer->readable) return;
    }
    again_.push_back(peer);
  }

  // Takes what can be taken of the bytes received; what is left (a frame
  // still arriving, or requests that must wait) stays in the peer's `in`.
  void Take(PeerState *peer, std::string_view received) {
    size_t used = 0;
    if (peer->in.empty()) {
      used = Consume(peer, received);
      if (!peer->closed && used < received.size()) peer->in.assign(received.substr(used));
    } else {
      peer->in.append(received);
      used = Consume(peer, peer->in);
      if (!peer->closed) peer->in.erase(0, used);
    }
    if (!peer->closed) CheckInbox(peer);
  }

  // Takes the requests waiting in `in`, now that the peer may be served.
  void TakeWaiting(PeerState *peer) {
    if (peer->in.empty()) return;
    const size_t used = Consume(peer, peer->in);
    if (peer->closed) return;
    peer->in.erase(0, used);
    CheckInbox(peer);
  }

  // The bounds on what a peer's bytes hold here. While the peer may be
  // served, what `in` holds is a frame still arriving, part of the message
  // arriving; while it must wait, whole requests.
  void CheckInbox(PeerState *peer) {
    const size_t held = peer->in.size();
    if (held >= peer->in_counted)
      shared_.inbox_total.fetch_add(held - peer->in_counted, std::memory_order_relaxed);
    else
      shared_.inbox_total.fetch_sub(peer->in_counted - held, std::memory_order_relaxed);
    peer->in_counted = held;
    const uint64_t unfinished = MustWait(peer) ? 0 : peer->stream.message_bytes() + held;
    if (unfinished > limits_.peer_partial) {
      Cut(peer, "a peer's unfinished message", unfinished);
    } else if (held > limits_.peer_inbox) {
      Cut(peer, "a peer's unfinished requests", held);
    } else if (held > 0 &&
               shared_.inbox_total.load(std::memory_order_relaxed) > limits_.inbox_total) {
      Cut(peer, "a peer's inbox, all peers' being past their total,", held);
    }
    if (!peer->closed && held < peer->in.capacity() / 4 && peer->in.capacity() > kReadSize)
      peer->in.shrink_to_fit();
  }

  void Cut(PeerState *peer, const char *why, uint64_t bytes) {
    std::fprintf(stderr, "quillo: %s held %llu bytes; it is cut off\n", why,
                 static_cast<unsigned long long>(bytes));
    AccessCounters::Count(counters_.cut_inboxes);
    Close(peer);
  }

  // Hands the bytes to the peer's stream, which serves each whole request
  // through OnMessage; answers how many it took.
  size_t Consume(PeerState *peer, std::string_view bytes) {
    zmtp::PeerStream::Status status;
    current_ = peer;
    const size_t used = peer->stream.Consume(bytes, *this, &peer->out, &status);
    current_ = nullptr;
    Recount(peer);  // for what the protocol itself answered
    MarkForFlush(peer);
    switch (status) {
      case zmtp::PeerStream::Status::kOpen: break;
      case zmtp::PeerStream::Status::kRefused:
        // A key refused; NULL refuses only a socket type, which no key could mend.
        if (peer->stream.mechanism().name() != "NULL") {
          shared_.refusals.Refuse(PeerAddress(peer->fd));
          peer->refused = true;
        }
        Linger(peer);
        break;
      case zmtp::PeerStream::Status::kUnfinished:
        Cut(peer, "a peer's unfinished message", peer->stream.message_bytes());
        break;
      case zmtp::PeerStream::Status::kClose:
        // A handshake gone wrong: the peer is to read our greeting and
        // tell its user why, which an abrupt close could take from it.
        if (!peer->stream.ready())
          Linger(peer);
        else
          Close(peer);
        break;
      case zmtp::PeerStream::Status::kTooLarge: Close(peer); break;
    }
    return used;
  }

  // Sends what is owed, then ends our side and waits for the peer's end (or
  // the handshake deadline) before closing: a close with the peer's bytes
  // unread resets the connection, and the reset can take our last words
  // (a greeting, an ERROR) from the peer before it has read them.
  void Linger(PeerState *peer) {
    Flush(peer);
    if (peer->closed) return;
    shutdown(peer->fd, SHUT_WR);
    peer->lingering = true;
    Drain(peer);
  }

  // Reads and drops what a lingering peer still sends, until its end; one
  // that keeps sending gets its next turn after the others.
  void Drain(PeerState *peer) {
    for (int reads = 0; reads < kReadsPerTurn; ++reads) {
      const ssize_t got = recv(peer->fd, scratch_.data(), scratch_.size(), 0);
      if (got > 0 || (got < 0 && errno == EINTR)) continue;
      if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) Close(peer);
      peer->readable = false;
      return;
    }
    peer->readable = true;
    again_.push_back(peer);
  }

  bool MayTakeMessage() override { return !MustWait(current_); }

  bool OnMessage(std::span<const std::string_view> parts) override {
    PeerState *peer = current_;
    const Placing place = Place(peer);
    if (place == kMustWait) {
      Block(peer);
      return false;
    }
    Serve(peer, parts, place == kHoldsPlace);
    return true;
  }

  // Whether the peer's next request must wait: while a whole one already
  // waits, or while its replies not yet read are past its backlog, or past
  // the server's reply memory.
  bool MustWait(const PeerState *peer) const {
    if (peer->stream.held()) return true;
    const size_t pending = peer->out.size() - peer->sent;
    if (pending == 0) return false;
    return pending > budget_.peer_limit() || budget_.total() > budget_.total_limit();
  }

  // Whether a whole request may run now: kMustWait while its reply would
  // wait behind a deferred one and the bound is reached; kHoldsPlace when
  // it runs holding a place in the bound.
  enum Placing { kMustWait, kRunsFree, kHoldsPlace };
  Placing Place(const PeerState *peer) {
    if (peer->unsent.empty()) return kRunsFree;
    return bound_.Take() ? kHoldsPlace : kMustWait;
  }

  // Runs one request and appends its reply, or keeps it behind the replies
  // before it. `counted`: a place in the deferred bound is held for it.
  void Serve(PeerState *peer, std::span<const std::string_view> parts, bool counted) {
    IncomingRequest request;
    std::string body;
    Verdict verdict = ParseRequest(parts, &request);
    if (verdict.status == QUILLO_OK) {
      deferring_ = peer;
      deferring_id_ = request.id;
      reserved_ = counted;
      verdict = Dispatch(request, peer->stream.mechanism().role(), &body);
      counted = reserved_ || deferred_ != nullptr;
      deferring_ = nullptr;
    }
    if (deferred_ != nullptr) {
      peer->unsent.push_back({deferred_, std::string(), true});
      ++peer->deferred;
      ++outstanding_;
      deferred_ = nullptr;
      return;
    }
    if (peer->unsent.empty()) {
      AppendReply(peer, request.id, verdict, std::move(body), &peer->out);
      if (counted) bound_.Give();
      MarkForFlush(peer);
      return;
    }
    UnsentReply &kept = peer->unsent.emplace_back();
    kept.counted = counted;
    AppendReply(peer, request.id, verdict, std::move(body), &kept.frames);
    peer->unsent_bytes += kept.frames.size();
    Recount(peer);
  }

  // The reply's verdict, and when it is QUILLO_OK its body with room for the
  // header and status in front. A handler that deferred leaves deferred_ set.
  Verdict Dispatch(const IncomingRequest &request, Role role, std::string *body) {
    if (request.procedure == wire::kPingProcedure) {
      if (const int refused = ServerSecurity::Admit(role, ProcedureKind::kReads, counters_))
        return {refused, 0};
      body->assign(CallContext::kReplyLeadSize, '\0');
      unsigned char pid[wire::kIntSize];
      wire::PutInt32(pid, static_cast<int32_t>(getpid()));
      wire::AppendItem(body, QUILLO_ITEM_PARAM, pid, sizeof pid);
      return {};
    }
    const Procedure procedure = handlers_.Find(request.procedure);
    const quillo_handler handler = procedure.handler;
    if (handler == nullptr) {
      AccessCounters::Count(counters_.unknown_procedures);
      return {QUILLO_ERR_UNKNOWN, 0};
    }
    if (const int refused = ServerSecurity::Admit(role, procedure.kind, counters_))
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

  // Appends the reply's frames, [empty] [header, status, items], to *out,
  // counted against the peer. A reply past the budget goes as an error
  // reply of its header and status alone. The body's buffer serves the
  // next call.
  void AppendReply(PeerState *peer, uint32_t id, Verdict verdict, std::string body,
                   std::string *out) {
    if (verdict.status == QUILLO_OK) {
      if (const int refused = budget_.Admit(peer->budget, body.size())) verdict = {refused, 0};
    }
    if (verdict.status != QUILLO_OK) body.clear();
    body.resize(std::max(body.size(), CallContext::kReplyLeadSize));
    auto *lead = reinterpret_cast<unsigned char *>(body.data());
    wire::EncodeHeader(wire::Kind::kReply, id, lead);
    wire::EncodeStatus(verdict.status, verdict.code, lead + wire::kHeaderSize);
    peer->stream.mechanism().Seal(true, kDelimiter, out);
    peer->stream.mechanism().Seal(false, body, out);
    if (out == &peer->out) Recount(peer);
    if (body.capacity() <= kKeptOutput) reply_buffer_ = std::move(body);
  }

  // Brings what the budget counts for the peer to what it holds: its output
  // not yet written, and the replies kept behind a deferred answer.
  void Recount(PeerState *peer) {
    const size_t holds = peer->closed ? 0 : peer->out.size() - peer->sent + peer->unsent_bytes;
    if (holds > peer->charged)
      budget_.Charge(&peer->budget, holds - peer->charged);
    else if (holds < peer->charged)
      budget_.Discharge(&peer->budget, peer->charged - holds);
    peer->charged = holds;
  }

  void MarkForFlush(PeerState *peer) {
    if (peer->flushing || peer->closed || peer->sent == peer->out.size()) return;
    peer->flushing = true;
    flush_.push_back(peer);
  }

  void FlushAll() {
    std::vector<PeerState *> flush;
    flush.swap(flush_);
    for (PeerState *peer : flush) {
      peer->flushing = false;
      if (!peer->closed) Flush(peer);
    }
    if (flush_.empty()) flush_.swap(flush);  // keeps the capacity
    flush_.clear();
  }

  // Writes what the kernel takes now; the rest goes at the next EPOLLOUT.
  // A peer whose output has drained may be served again.
  void Flush(PeerState *peer) {
    const bool was_waiting = MustWait(peer);
    while (peer->sent < peer->out.size()) {
      const ssize_t wrote = send(peer->fd, peer->out.data() + peer->sent,
                                 peer->out.size() - peer->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) Close(peer);
        break;
      }
      peer->sent += static_cast<size_t>(wrote);
    }
    if (peer->closed) return;
    if (peer->sent == peer->out.size()) {
      peer->out.clear();
      peer->sent = 0;
      if (peer->out.capacity() > kKeptOutput) std::string().swap(peer->out);
    }
    Recount(peer);
    if (was_waiting && !MustWait(peer)) Resume(peer);
  }

  // Serves what waited for room: a whole request, then those still unread.
  void Resume(PeerState *peer) {
    current_ = peer;
    const bool taken = peer->stream.OfferHeld(*this);
    current_ = nullptr;
    if (!taken) return;
    MarkForFlush(peer);
    TakeWaiting(peer);
    if (!peer->closed && peer->readable && !MustWait(peer)) again_.push_back(peer);
  }

  void Block(PeerState *peer) {
    if (peer->blocked) return;
    peer->blocked = true;
    blocked_.push_back(peer);
    retry_at_ = Clock::now() + kRetryInterval;
  }

  void RetryBlocked() {
    std::vector<PeerState *> blocked;
    blocked.swap(blocked_);
    for (PeerState *peer : blocked) {
      peer->blocked = false;
      if (!peer->closed) Resume(peer);
    }
    if (!blocked_.empty()) retry_at_ = Clock::now() + kRetryInterval;
  }

  // Each answer takes its place among its peer's replies; those first in
  // line go out.
  void TakeAnswers() {
    for (DeferredCall *call : answers_->Take()) {
      --outstanding_;
      PeerState *peer = call->peer<PeerState>();
      --peer->deferred;
      const auto unsent = std::find_if(peer->unsent.begin(), peer->unsent.end(),
                                       [call](const UnsentReply &u) { return u.deferred == call; });
      // Found: a deferred call keeps its place even when its peer has gone.
      std::string body;
      const Verdict verdict = Outcome(call->answer(), *call, &body);
      unsent->deferred = nullptr;
      if (!peer->closed) {
        AppendReply(peer, call->request_id(), verdict, std::move(body), &unsent->frames);
        peer->unsent_bytes += unsent->frames.size();
      }
      delete call;
      SendFirstInLine(peer);
    }
  }

  void SendFirstInLine(PeerState *peer) {
    while (!peer->unsent.empty() && peer->unsent.front().deferred == nullptr) {
      UnsentReply &first = peer->unsent.front();
      if (!peer->closed) peer->out.append(first.frames);
      peer->unsent_bytes -= first.frames.size();
      if (first.counted) bound_.Give();
      peer->unsent.pop_front();
    }
    if (peer->closed) return;
    Recount(peer);
    MarkForFlush(peer);
    if (peer->stream.held()) Block(peer);
  }

  void ExpireHandshakes() {
    const Clock::time_point now = Clock::now();
    while (!deadlines_.empty() && deadlines_.front().at <= now) {
      const uint64_t serial = deadlines_.front().serial;
      deadlines_.pop_front();
      const auto found = peers_.find(serial);
      if (found == peers_.end()) continue;
      PeerState *peer = found->second.get();
      if (peer->closed || peer->stream.ready()) continue;
      Close(peer);
    }
  }

  // Closes the descriptor and gives back what the peer held; the state
  // itself goes at the end of the turn, or once its deferred calls are back.
  void Close(PeerState *peer) {
    if (peer->closed) return;
    peer->closed = true;
    if (!peer->stream.ready() && !peer->refused) AccessCounters::Count(counters_.cut_handshakes);
    close(peer->fd);  // which takes it out of the epoll set
    shared_.connected.fetch_sub(1, std::memory_order_relaxed);
    shared_.inbox_total.fetch_sub(peer->in_counted, std::memory_order_relaxed);
    peer->in_counted = 0;
    std::string().swap(peer->in);
    std::erase_if(peer->unsent, [this](const UnsentReply &unsent) {
      if (unsent.deferred != nullptr) return false;
      if (unsent.counted) bound_.Give();
      return true;
    });
    peer->unsent_bytes = 0;
    std::string().swap(peer->out);
    peer->sent = 0;
    Recount(peer);
    closed_.push_back(peer->serial);
  }

  void FreeClosed() {
    std::vector<uint64_t> kept;
    for (uint64_t serial : closed_) {
      const auto found = peers_.find(serial);
      if (found == peers_.end()) continue;
      if (found->second->deferred > 0)
        kept.push_back(serial);
      else
        peers_.erase(found);
    }
    closed_.swap(kept);
  }

  struct Deadline {
    Clock::time_point at;
    uint64_t serial;
  };

  const int listen_fd_;
  const bool shared_listener_;
  ServingShared &shared_;
  const ServingLimits &limits_;
  HandlerView handlers_;
  ReplyBudget &budget_;
  DeferredBound &bound_;
  AccessCounters &counters_;
  std::shared_ptr<AnswerQueue> answers_;
  const int epoll_fd_;
  std::string scratch_;  // each read lands here first

  std::unordered_map<uint64_t, std::unique_ptr<PeerState>> peers_;  // by serial
  uint64_t next_serial_ = kFirstSerial;
  std::deque<Deadline> deadlines_;    // of handshakes, in the order they end
  std::vector<PeerState *> again_;    // connections with more to read
  std::vector<PeerState *> flush_;    // connections with output to write
  std::vector<PeerState *> blocked_;  // waiting for a place in the deferred bound
  std::vector<uint64_t> closed_;      // closed, to be freed
  Clock::time_point retry_at_{};
  bool listener_rests_ = true;
  Clock::time_point listener_wakes_{};
  size_t outstanding_ = 0;  // deferred calls of this loop not yet given back
  std::string reply_buffer_;
  // The request whose handler runs: its peer and id, whether it holds a
  // place in the bound, and its deferred call once it defers.
  PeerState *deferring_ = nullptr;
  uint32_t deferring_id_ = 0;
  bool reserved_ = false;
  DeferredCall *deferred_ = nullptr;
  PeerState *current_ = nullptr;  // the peer whose bytes its stream takes now
};

}  // namespace

void RunServingLoop(int listen_fd, bool shared_listener, ServingShared &shared) {
  ServingLoop loop(listen_fd, shared_listener, shared);
  for (;;) {
    try {
      loop.Run();
      return;
    } catch (const std::system_error &error) {
      std::fprintf(stderr, "quillo: a serving loop stopped: %s\n", error.what());
      return;
    } catch (const std::exception &error) {
      // Memory ran out, most likely; the peer goes without a reply, the loop serves on.
      std::fprintf(stderr, "quillo: a request failed: %s\n", error.what());
    }
  }
}

}  // namespace quillo
