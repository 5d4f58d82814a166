// peer_stream.cpp: see peer_stream.h.
#include "zmtp/peer_stream.h"

#include <algorithm>

#include "zmtp/frame_reader.h"
#include "zmtp/greeting.h"
#include "zmtp/null_mechanism.h"

namespace quillo::zmtp {
namespace {

// Room a mechanism's seal may add to a frame around the part it carries.
constexpr uint64_t kSealRoom = 64;
// ZMTP 3.1's PING: [name] [TTL, 2 bytes] [context, at most 16 bytes].
constexpr size_t kPingTtlSize = 2;
constexpr size_t kPingContextMax = 16;

}  // namespace

PeerStream::PeerStream(std::unique_ptr<Mechanism> mechanism, uint64_t max_part,
                       uint64_t message_limit)
    : mechanism_(std::move(mechanism)),
      max_part_(max_part),
      // NULL carries each part as it is; another mechanism seals it.
      max_frame_(max_part + (mechanism_->name() == "NULL" ? 0 : kSealRoom)),
      message_limit_(message_limit) {}

size_t PeerStream::Consume(std::string_view bytes, MessageSink &sink, std::string *out,
                           Status *status) {
  *status = Status::kOpen;
  size_t at = 0;
  while (*status == Status::kOpen) {
    if (phase_ == Phase::kGreeting) {
      const GreetingCheck check =
          CheckGreeting(bytes.substr(at, kGreetingSize), mechanism_->name());
      if (check == GreetingCheck::kRefused) *status = Status::kClose;
      if (check != GreetingCheck::kAccepted) break;
      at += kGreetingSize;
      phase_ = Phase::kHandshake;
      continue;
    }
    // Between messages the sink decides whether the next may come.
    if (phase_ == Phase::kReady && (held_ || (part_count_ == 0 && !sink.MayTakeMessage()))) break;
    Frame frame;
    size_t used = 0;
    const FrameCheck check = ReadFrame(bytes.substr(at), max_frame_, &frame, &used);
    if (check == FrameCheck::kIncomplete) break;
    if (check != FrameCheck::kFrame) {
      *status = check == FrameCheck::kTooLarge ? Status::kTooLarge : Status::kClose;
      break;
    }
    at += used;
    *status = phase_ == Phase::kHandshake ? OnHandshake(frame.flags, frame.body, out)
                                          : OnFrame(frame.flags, frame.body, used, sink, out);
  }
  return at;
}

PeerStream::Status PeerStream::OnHandshake(uint8_t flags, std::string_view body, std::string *out) {
  if ((flags & kFlagCommand) == 0) return Status::kClose;
  switch (mechanism_->OnCommand(body, out)) {
    case Mechanism::Step::kContinue: return Status::kOpen;
    case Mechanism::Step::kReady: phase_ = Phase::kReady; return Status::kOpen;
    case Mechanism::Step::kRefused: return Status::kRefused;
    case Mechanism::Step::kBroken: break;
  }
  return Status::kClose;
}

PeerStream::Status PeerStream::OnFrame(uint8_t flags, std::string_view body, size_t wire_bytes,
                                       MessageSink &sink, std::string *out) {
  std::string_view part;
  bool more = false;
  bool command = false;
  if (!mechanism_->Open(flags, body, &part, &more, &command)) return Status::kClose;
  if (command) {
    AnswerCommand(part, out);
    return Status::kOpen;
  }
  if (part.size() > max_part_) return Status::kTooLarge;
  message_bytes_ += wire_bytes;
  if (part_count_ < kKeptParts) parts_[part_count_].assign(part);
  ++part_count_;
  if (more) return message_bytes_ > message_limit_ ? Status::kUnfinished : Status::kOpen;
  held_ = !Deliver(sink);
  return Status::kOpen;
}

bool PeerStream::OfferHeld(MessageSink &sink) {
  if (held_) held_ = !Deliver(sink);
  return !held_;
}

bool PeerStream::Deliver(MessageSink &sink) {
  const size_t kept = std::min(part_count_, kKeptParts);
  std::array<std::string_view, kKeptParts> parts;
  for (size_t i = 0; i < kept; ++i) parts[i] = parts_[i];
  if (!sink.OnMessage(std::span<const std::string_view>(parts.data(), kept))) return false;
  part_count_ = 0;
  message_bytes_ = 0;
  return true;
}

// A PING is answered with a PONG carrying its context, sealed as the
// mechanism seals commands; other commands (none is defined for these
// sockets) are let pass.
void PeerStream::AnswerCommand(std::string_view body, std::string *out) {
  std::string_view name;
  std::string_view data;
  if (!SplitCommand(body, &name, &data) || name != "PING" || data.size() < kPingTtlSize) return;
  std::string pong = "\x04PONG";
  pong.append(data.substr(kPingTtlSize, kPingContextMax));
  mechanism_->SealCommand(pong, out);
}

}  // namespace quillo::zmtp
