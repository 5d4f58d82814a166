// peer_stream_test.cpp: a peer's bytes, from its greeting to its messages,
// read the way a serving loop reads them, in any pieces.
#include "zmtp/peer_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "zmtp/frame_reader.h"
#include "zmtp/greeting.h"
#include "zmtp/null_mechanism.h"

namespace quillo::zmtp {
namespace {

using std::string_literals::operator""s;

// NULL adds no seal room, so this is also the largest frame body the streams here accept.
constexpr uint64_t kMaxPart = 1000;
constexpr uint64_t kMessageLimit = 4000;

// Takes the greeting AppendGreeting writes and patches single bytes: offset 10 holds the major
// version, offset 32 the as-server flag.
std::string Greeting(std::string_view mechanism, char major = 3) {
  std::string greeting;
  AppendGreeting(mechanism, &greeting);
  greeting[10] = major;
  greeting[32] = 0;  // as a client
  return greeting;
}

// Spells out the wire layout itself rather than calling AppendMetadataProperty, so an error in
// that function cannot slip into the input the parser is tested with.
std::string Property(std::string_view name, std::string_view value) {
  std::string bytes(1, static_cast<char>(name.size()));
  bytes.append(name);
  for (int shift = 24; shift >= 0; shift -= 8)
    bytes.push_back(static_cast<char>(value.size() >> shift));
  bytes.append(value);
  return bytes;
}

std::string Command(std::string_view name, std::string_view data) {
  std::string body(1, static_cast<char>(name.size()));
  body.append(name);
  body.append(data);
  std::string frame;
  AppendFrame(kFlagCommand, body, &frame);
  return frame;
}

std::string Ready(std::string_view socket_type) {
  return Command("READY", Property("Socket-Type", socket_type));
}

std::string Message(const std::vector<std::string> &parts) {
  std::string bytes;
  // Each part but the last carries kFlagMore; the last one's flags of 0 end the message.
  for (size_t i = 0; i < parts.size(); ++i)
    AppendFrame(i + 1 < parts.size() ? kFlagMore : 0, parts[i], &bytes);
  return bytes;
}

// Keeps every message it is handed, or refuses them while `refusing`.
class Sink : public MessageSink {
 public:
  bool MayTakeMessage() override { return true; }
  bool OnMessage(std::span<const std::string_view> parts) override {
    // Makes the stream hold the message until OfferHeld is called with `refusing` cleared.
    if (refusing) return false;
    // Copies the parts into strings, since the views point into the stream's own part buffers,
    // which the next message overwrites.
    messages.emplace_back(parts.begin(), parts.end());
    return true;
  }
  std::vector<std::vector<std::string>> messages;
  bool refusing = false;
};

// Feeds the bytes in pieces of `piece` bytes, keeping what is not taken as
// a loop keeps it; answers the last status.
PeerStream::Status Feed(PeerStream &stream, const std::string &bytes, size_t piece, Sink &sink,
                        std::string *out) {
  std::string pending;
  PeerStream::Status status = PeerStream::Status::kOpen;
  // Stops at the first status other than kOpen, after which the stream must be given nothing more.
  // substr shortens the last piece when the bytes do not divide evenly.
  for (size_t at = 0; at < bytes.size() && status == PeerStream::Status::kOpen; at += piece) {
    pending.append(bytes.substr(at, piece));
    // Consume runs before erase does, so the bytes it reads are still in place; an incomplete
    // frame stays at the front for the next piece to extend.
    pending.erase(0, stream.Consume(pending, sink, out, &status));
  }
  return status;
}

std::unique_ptr<PeerStream> NullStream() {
  return std::make_unique<PeerStream>(std::make_unique<NullMechanism>(), kMaxPart, kMessageLimit);
}

TEST(PeerStreamTest, MessagesComeTheSameInAnyPieces) {
  const std::string bytes = Greeting("NULL") + Ready("DEALER") + Message({"", "first"}) +
                            Message({"", std::string(300, 'l')}) +  // a long frame
                            Message({"", "a", "b", "c", "d"});      // parts past those kept
  // One byte at a time cuts the greeting and every frame header apart; the last size hands
  // everything over in one call.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, bytes.size()}) {
    SCOPED_TRACE(piece);
    // The stream carries its phase and gathered parts between calls, so each piece size needs a
    // fresh one.
    const auto stream = NullStream();
    Sink sink;
    std::string out;
    EXPECT_EQ(Feed(*stream, bytes, piece, sink, &out), PeerStream::Status::kOpen);
    // An ASSERT, since the lines below index into the messages.
    ASSERT_EQ(sink.messages.size(), 3u);
    EXPECT_EQ(sink.messages[0], (std::vector<std::string>{"", "first"}));
    EXPECT_EQ(sink.messages[1][1], std::string(300, 'l'));
    // Five parts were sent, but only the first kKeptParts, 3, reach the sink; "c" and "d" are read
    // and dropped.
    EXPECT_EQ(sink.messages[2], (std::vector<std::string>{"", "a", "b"}));
    // The server's READY names it a ROUTER.
    EXPECT_NE(out.find("Socket-Type"), std::string::npos);
    EXPECT_NE(out.find("ROUTER"), std::string::npos);
  }
}

TEST(PeerStreamTest, WrongGreetingsAndHandshakesAreRefused) {
  std::string bad_signature = Greeting("NULL");
  bad_signature[0] = 'G';  // "GET /" and the like
  // Each case is a full byte stream up to its fault. The cut property keeps 14 of its 22 bytes: 1
  // + 11 for the name and 2 of the 4 size bytes, so TakeProperty, which wants at least 16, refuses
  // it. The oversized frame declares 0x10000, 65536 bytes, against kMaxPart of 1000, and is judged
  // though no body follows.
  const struct {
    const char *what;
    std::string bytes;
    PeerStream::Status status;
  } cases[] = {
      {"another protocol", bad_signature, PeerStream::Status::kClose},
      {"major version 2", Greeting("NULL", 2), PeerStream::Status::kClose},
      {"major version 4", Greeting("NULL", 4), PeerStream::Status::kClose},
      {"another mechanism", Greeting("CURVE"), PeerStream::Status::kClose},
      {"a message before READY", Greeting("NULL") + Message({"", "x"}), PeerStream::Status::kClose},
      {"a command other than READY", Greeting("NULL") + Command("HELLO", ""),
       PeerStream::Status::kClose},
      {"a READY without a socket type",
       Greeting("NULL") + Command("READY", Property("Identity", "i")), PeerStream::Status::kClose},
      {"a property past the command's end",
       Greeting("NULL") + Command("READY", Property("Socket-Type", "DEALER").substr(0, 14)),
       PeerStream::Status::kClose},
      {"a socket type that does not talk to a ROUTER", Greeting("NULL") + Ready("PUB"),
       PeerStream::Status::kRefused},
      {"reserved flags", Greeting("NULL") + Ready("REQ") + "\x10\x00"s, PeerStream::Status::kClose},
      {"a frame over the largest part",
       Greeting("NULL") + Ready("REQ") + "\x02\x00\x00\x00\x00\x00\x01\x00\x00"s,
       PeerStream::Status::kTooLarge},
      {"a declared size of 2^64 - 1",
       Greeting("NULL") + Ready("REQ") + "\x02" + std::string(8, '\xff'),
       PeerStream::Status::kTooLarge},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The verdict must not depend on how the bytes are cut, so each case runs byte by byte and
    // whole.
    for (size_t piece : {size_t{1}, c.bytes.size()}) {
      const auto stream = NullStream();
      Sink sink;
      std::string out;
      EXPECT_EQ(Feed(*stream, c.bytes, piece, sink, &out), c.status);
      EXPECT_TRUE(sink.messages.empty());
      // kRefused is the one status here that comes with an answer to send before closing.
      if (c.status == PeerStream::Status::kRefused) {
        EXPECT_NE(out.find("ERROR"), std::string::npos);
      }
    }
  }
}

// The bound acts on the bytes as they come: the declared size of a frame is
// judged with its header, and an endless message when it passes the limit,
// however small its frames.
TEST(PeerStreamTest, AnEndlessMessageIsCutAtItsLimit) {
  const auto stream = NullStream();
  Sink sink;
  std::string out;
  std::string bytes = Greeting("NULL") + Ready("DEALER");
  // Each empty frame takes 2 bytes on the wire, so 10000 of them make 20000 bytes, well past
  // kMessageLimit.
  for (int i = 0; i < 10000; ++i) AppendFrame(kFlagMore, "", &bytes);
  EXPECT_EQ(Feed(*stream, bytes, 512, sink, &out), PeerStream::Status::kUnfinished);
  EXPECT_GT(stream->message_bytes(), kMessageLimit);
  // The limit itself is allowed: 2000 frames reach 4000 bytes and pass, and the 2001st makes 4002
  // and ends the stream. The overshoot is thus at most one frame.
  EXPECT_LE(stream->message_bytes(), kMessageLimit + 2);
}

TEST(PeerStreamTest, AHeldMessageStopsTheStreamUntilItIsTaken) {
  const auto stream = NullStream();
  Sink sink;
  std::string out;
  PeerStream::Status status;
  const std::string handshake = Greeting("NULL") + Ready("DEALER");
  // Leaves the stream ready and with no bytes pending, so the counts below concern the messages
  // alone.
  ASSERT_EQ(stream->Consume(handshake, sink, &out, &status), handshake.size());
  const std::string two = Message({"", "one"}) + Message({"", "two"});
  sink.refusing = true;
  const size_t used = stream->Consume(two, sink, &out, &status);
  // Both messages take 7 bytes, 2 for the empty part and 5 for the word, so half is exactly the
  // first. It counts as consumed though the sink refused it, because the stream has kept its
  // parts.
  EXPECT_EQ(used, two.size() / 2);
  EXPECT_TRUE(stream->held());
  // MayTakeMessage still answers true here; it is the held message that stops the stream.
  EXPECT_EQ(stream->Consume(std::string_view(two).substr(used), sink, &out, &status), 0u);
  sink.refusing = false;
  // Delivers the first message from the kept parts, without its bytes being given again.
  EXPECT_TRUE(stream->OfferHeld(sink));
  EXPECT_EQ(stream->Consume(std::string_view(two).substr(used), sink, &out, &status), used);
  ASSERT_EQ(sink.messages.size(), 2u);
  EXPECT_EQ(sink.messages[1][1], "two");
}

TEST(PeerStreamTest, APingIsAnsweredWithItsContext) {
  const auto stream = NullStream();
  Sink sink;
  std::string out;
  // The PING's data is a 2-byte TTL, then the context. The literal is split because "\x0a" would
  // otherwise take the "c" of "ctx" as another hex digit, and the s suffix keeps the leading zero
  // byte from ending the string.
  const std::string bytes = Greeting("NULL") + Ready("DEALER") +
                            Command("PING",
                                    "\x00\x0a"
                                    "ctx"s);
  EXPECT_EQ(Feed(*stream, bytes, bytes.size(), sink, &out), PeerStream::Status::kOpen);
  std::string pong;
  AppendFrame(kFlagCommand, "\x04PONGctx", &pong);
  // Only the end is compared, since `out` begins with the server's READY. The PONG repeats the
  // context but not the TTL.
  EXPECT_TRUE(out.ends_with(pong));
}

}  // namespace
}  // namespace quillo::zmtp
