// curve_server_test.cpp: CurveServer against ZeroMQ's own CURVE client over
// a TCP connection on the loopback, and against handshakes and messages cut
// short, reordered, tampered with or replayed.
#include "zmtp/curve_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "client_keys.h"
#include "key_file.h"
#include "test_keys.h"
#include "zmtp/curve_test_client.h"
#include "zmtp/metadata.h"

namespace quillo::zmtp {
namespace {

// Drives CurveServer from two sides. In the socket tests a real ZeroMQ client connects to
// Listener, and RawPeer with ServeHandshake and Echo carries frames between the accepted
// connection and the server under test. The other server tests use CurveTestClient in memory,
// where a test can alter one command or message and see that the server closes. The fixture
// supplies the key files, the accepted list and the server's keys to both kinds. A last test feeds
// ParseMetadata property lists directly, without a server.
constexpr size_t kGreetingSize = 64;
// ReadFrame checks a frame's size against this before it allocates, so a garbled size fails the
// test instead of asking for huge memory.
constexpr size_t kMaxTestFrame = 1 << 20;

using curve_testing::CompleteHandshake;
using curve_testing::CurveTestClient;
using curve_testing::Frame;
using curve_testing::SplitFrames;
using curve_testing::TestMetadata;
using Step = Mechanism::Step;

// One end of a TCP connection, every read bounded in time.
class RawPeer {
 public:
  // Takes over the descriptor and closes it at the end. A failed Accept gives -1, on which reads
  // and sends simply fail. With the five-second limit a silent client makes a read return false
  // rather than hang the run.
  explicit RawPeer(int fd) : fd_(fd) {
    timeval limit = {5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawPeer() { Close(); }
  RawPeer(const RawPeer &) = delete;
  RawPeer &operator=(const RawPeer &) = delete;

  // May be called early, as a test does to hang up on the client; the -1 keeps the destructor from
  // closing the descriptor twice.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // would end the whole test program. One call may take only some of the bytes, hence the
      // loop.
      const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }
  // Fails unless exactly `size` bytes arrive; after a failure *bytes is already resized but only
  // partly filled.
  bool Read(size_t size, std::string *bytes) {
    bytes->resize(size);
    for (size_t done = 0; done < size;) {
      const ssize_t got = recv(fd_, bytes->data() + done, size - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  bool ReadFrame(Frame *frame) {
    std::string head;
    if (!Read(1, &head)) return false;
    frame->flags = static_cast<uint8_t>(head[0]);
    // The size takes one byte, or eight in a long frame.
    if (!Read((frame->flags & kFlagLong) ? 8 : 1, &head)) return false;
    uint64_t size = 0;
    // Most significant byte first: a long size ending in 01 00 gives 1 * 256 + 0 = 256. The cast
    // keeps bytes above 127 from being sign-extended.
    for (char c : head) size = (size << 8) | static_cast<unsigned char>(c);
    return size <= kMaxTestFrame && Read(size, &frame->body);
  }

 private:
  int fd_;
};

// A greeting: ZMTP 3.0, the CURVE mechanism, `as_server` set or not.
std::string Greeting(bool as_server) {
  // Zero-filled, so what is not set below is padding: the rest of the signature, the mechanism's
  // name up to byte 31, and the filler after byte 32.
  std::string greeting(kGreetingSize, '\0');
  greeting[0] = '\xff';
  greeting[9] = '\x7f';
  // Bytes 10 and 11 are the major and minor version, here 3 and 1.
  greeting[10] = 3;
  greeting[11] = 1;
  memcpy(&greeting[12], "CURVE", 5);
  greeting[32] = as_server ? 1 : 0;
  return greeting;
}

// Listens on 127.0.0.1, on a port the kernel picks, for one peer at a time.
class Listener {
 public:
  // The port in `address` is left at 0, which asks the kernel for a free one; getsockname then
  // reads back which it chose, so the endpoint can only be built after it.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    endpoint_ = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    timeval limit = {5, 0};
    // On a listening socket the limit applies to accept, so Accept returns -1 if no client comes
    // within five seconds.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Listener() { close(fd_); }
  const std::string &endpoint() const { return endpoint_; }
  // A client may connect before this is called, on the same thread: the kernel completes the
  // connection and holds it in the backlog.
  int Accept() { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_;
  std::string endpoint_;
};

// What a client's socket monitor reports about a handshake.
constexpr int kHandshakeEvents =
    ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
    ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

class CurveServerTest : public ::testing::Test {
 protected:
  // The list is loaded before Make, and both outlive the servers that the tests create, because
  // CurveServer keeps a reference to the keys and the keys one to the list.
  CurveServerTest() {
    std::string error;
    EXPECT_TRUE(clients_.Load(keys_.list(), &error)) << error;
    server_keys_ = CurveServerKeys::Make(Secret("host"), clients_);
    EXPECT_NE(server_keys_, nullptr);
  }

  // Uses EXPECT rather than ASSERT, since gtest's ASSERT macros cannot stand in a function that
  // returns a value; a failed read yields an unset key and a recorded failure.
  CurveKey Secret(const std::string &name) const {
    CurveKey key;
    std::string error;
    EXPECT_TRUE(ReadSecretKeyFile(keys_.secret(name), &key, &error)) << error;
    return key;
  }
  CurveKey Public(const std::string &name) const {
    CurveKey key;
    std::string error;
    EXPECT_TRUE(ReadPublicKeyFile(keys_.public_file(name), &key, &error)) << error;
    return key;
  }

  // A ZeroMQ DEALER with the keys of `name`, expecting the server `server_key`.
  zmq::socket_t ZeroMqClient(const char *name, const char *server_key = "host") {
    zmq::socket_t socket(context_, zmq::socket_type::dealer);
    // With no linger, unsent messages are dropped at close. Otherwise ending the context could
    // wait for a peer that is gone.
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, 5000);
    ClientKeys keys;
    std::string error;
    EXPECT_TRUE(ReadClientKeys(keys_.secret(name).c_str(), keys_.public_file(server_key).c_str(),
                               &keys, &error))
        << error;
    // ZeroMQ applies such options to later connections only, so the keys are set before the caller
    // connects.
    ApplyClientKeys(keys, socket);
    return socket;
  }

  // Starts watching the client's handshakes; Outcome() then tells the first.
  void Monitor(zmq::socket_t &client) {
    ASSERT_EQ(zmq_socket_monitor(client.handle(), "inproc://curve-monitor", kHandshakeEvents), 0);
    events_.emplace(context_, zmq::socket_type::pair);
    events_->set(zmq::sockopt::linger, 0);
    events_->set(zmq::sockopt::rcvtimeo, 5000);
    events_->connect("inproc://curve-monitor");
  }
  // An event comes as two parts: the first opens with the 16-bit event number, the second is the
  // address. Returns 0, which is no event, if nothing arrives in time.
  int Outcome() {
    zmq::message_t event, address;
    if (!events_->recv(event) || !events_->recv(address)) return 0;
    uint16_t number;
    memcpy(&number, event.data(), sizeof number);
    return number;
  }

  // Takes the connection the client makes, exchanges greetings, then runs
  // the handshake until it ends, sending the server's answers.
  Step ServeHandshake(RawPeer &peer, CurveServer &server) {
    std::string greeting;
    if (!peer.Send(Greeting(true)) || !peer.Read(kGreetingSize, &greeting)) return Step::kBroken;
    // The sixth byte shows that the name ends there and is not the start of a longer one. The
    // explicit length keeps the NUL in the string.
    EXPECT_EQ(greeting.substr(12, 6), std::string("CURVE\0", 6));
    Step step = Step::kContinue;
    while (step == Step::kContinue) {
      Frame frame;
      if (!peer.ReadFrame(&frame)) return Step::kBroken;
      EXPECT_EQ(frame.flags & ~kFlagLong, kFlagCommand);
      std::string out;
      step = server.OnCommand(frame.body, &out);
      if (!peer.Send(out)) return Step::kBroken;
    }
    return step;
  }

  // Reads one message, opening each part, and sends it back sealed.
  std::vector<std::string> Echo(RawPeer &peer, CurveServer &server) {
    std::vector<std::string> parts;
    for (bool more = true; more;) {
      Frame frame;
      std::string_view part;
      // Starts as true so that the check below fails if Open does not write it.
      bool command = true;
      if (!peer.ReadFrame(&frame) ||
          !server.Open(frame.flags, frame.body, &part, &more, &command)) {
        ADD_FAILURE() << "the message did not open";
        return parts;
      }
      EXPECT_FALSE(command);
      // Copied, because the next Open reuses the buffer that `part` points to.
      parts.emplace_back(part);
    }
    std::string out;
    // Every part but the last is sealed with MORE: for two parts, i = 0 gives 1 < 2 and i = 1
    // gives 2 < 2.
    for (size_t i = 0; i < parts.size(); ++i) server.Seal(i + 1 < parts.size(), parts[i], &out);
    EXPECT_TRUE(peer.Send(out));
    return parts;
  }

  // The handshake of a scripted client, which must end READY.
  void Ready(CurveTestClient &client, CurveServer &server) {
    std::string metadata;
    ASSERT_TRUE(CompleteHandshake(client, server, &metadata));
    PeerMetadata server_said;
    ASSERT_TRUE(ParseMetadata(metadata, &server_said));
    EXPECT_EQ(server_said.socket_type, "ROUTER");
  }

  // Order matters here: members are destroyed last to first, so server_keys_ goes before the list
  // it refers to, and the monitor's socket goes before context_, whose end waits for its sockets
  // to be closed.
  testing::TestKeys keys_;
  KeyList clients_;
  std::unique_ptr<CurveServerKeys> server_keys_;
  zmq::context_t context_;
  std::optional<zmq::socket_t> events_;
  Listener listener_;
};

TEST_F(CurveServerTest, EchoesZeroMqMessagesOfEverySize) {
  zmq::socket_t client = ZeroMqClient("writer");
  client.connect(listener_.endpoint());
  RawPeer peer(listener_.Accept());
  CurveServer server(*server_keys_, "ROUTER");
  ASSERT_EQ(ServeHandshake(peer, server), Step::kReady);
  EXPECT_EQ(server.role(), Role::kWrite);
  EXPECT_EQ(server.peer().socket_type, "DEALER");

  // The 33 bytes around a part are added to these, so the frame's body runs from 33 bytes for an
  // empty part to 65569 for the largest.
  for (size_t size : {0, 1, 255, 256, 65536}) {
    std::string body(size, '\0');
    // Neighbouring bytes differ by 7, so a shifted or lost byte shows: for size 255 the bytes
    // start 255, then 262 cut to 6.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + size);
    // An empty first part checks that MORE is carried inside the box both ways, and that a part
    // without bytes survives.
    client.send(zmq::message_t(), zmq::send_flags::sndmore);
    client.send(zmq::buffer(body), zmq::send_flags::none);
    EXPECT_EQ(Echo(peer, server), (std::vector<std::string>{"", body})) << size;
    zmq::message_t empty, echoed;
    ASSERT_TRUE(client.recv(empty)) << size;
    ASSERT_TRUE(empty.more());
    ASSERT_TRUE(client.recv(echoed)) << size;
    EXPECT_FALSE(echoed.more());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(echoed.to_string(), body) << size;
  }
}

TEST_F(CurveServerTest, GivesEachAcceptedKeyItsRoleAndTheClientsIdentity) {
  const struct {
    const char *key;
    Role role;
    const char *identity;
  } cases[] = {{"reader", Role::kRead, "panel-7"}, {"writer", Role::kWrite, ""}};
  for (const auto &c : cases) {
    zmq::socket_t client = ZeroMqClient(c.key);
    // Set before connect, because the client sends its identity in the metadata of its INITIATE.
    if (*c.identity != '\0') client.set(zmq::sockopt::routing_id, c.identity);
    client.connect(listener_.endpoint());
    RawPeer peer(listener_.Accept());
    CurveServer server(*server_keys_, "ROUTER");
    ASSERT_EQ(ServeHandshake(peer, server), Step::kReady) << c.key;
    EXPECT_EQ(server.role(), c.role) << c.key;
    EXPECT_EQ(server.peer().identity, c.identity) << c.key;
  }
}

// The server's answer has to mean something to ZeroMQ itself: its monitor must report an
// authentication failure, not merely a lost connection.
TEST_F(CurveServerTest, RefusesAKeyNotOnTheListAsZeroMqReportsAnAuthenticationFailure) {
  zmq::socket_t client = ZeroMqClient("stranger");
  Monitor(client);
  client.connect(listener_.endpoint());
  RawPeer peer(listener_.Accept());
  CurveServer server(*server_keys_, "ROUTER");
  ASSERT_EQ(ServeHandshake(peer, server), Step::kRefused);
  EXPECT_EQ(Outcome(), ZMQ_EVENT_HANDSHAKE_FAILED_AUTH);
  // The client hangs up; nothing of its reaches the server.
  (void)client.send(zmq::str_buffer("request"), zmq::send_flags::dontwait);
  Frame frame;
  // Holds whether the client closes the connection or just stays silent until the read times out.
  EXPECT_FALSE(peer.ReadFrame(&frame));
  std::string_view part;
  bool more, command;
  EXPECT_FALSE(server.Open(0, "\x07MESSAGE", &part, &more, &command));
}

// The client seals its HELLO box for the stranger's key, so the server's shared key does not open
// it and the very first command breaks the handshake.
TEST_F(CurveServerTest, ClosesOnAClientThatExpectsAnotherServer) {
  zmq::socket_t client = ZeroMqClient("writer", "stranger");
  Monitor(client);
  client.connect(listener_.endpoint());
  RawPeer peer(listener_.Accept());
  CurveServer server(*server_keys_, "ROUTER");
  ASSERT_EQ(ServeHandshake(peer, server), Step::kBroken);
  // The server sends nothing, so the client learns of the failure from the hang-up and can report
  // no detail.
  peer.Close();
  EXPECT_EQ(Outcome(), ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL);
}

TEST_F(CurveServerTest, OpensTheHeartbeatsZeroMqBoxesAsCommandsAndSealsTheAnswer) {
  zmq::socket_t client = ZeroMqClient("writer");
  // In milliseconds. Nothing has been sent by the test yet, so the first frame after the handshake
  // is a PING.
  client.set(zmq::sockopt::heartbeat_ivl, 20);
  client.connect(listener_.endpoint());
  RawPeer peer(listener_.Accept());
  CurveServer server(*server_keys_, "ROUTER");
  ASSERT_EQ(ServeHandshake(peer, server), Step::kReady);
  Frame frame;
  ASSERT_TRUE(peer.ReadFrame(&frame));
  std::string_view part;
  bool more = true, command = false;
  ASSERT_TRUE(server.Open(frame.flags, frame.body, &part, &more, &command));
  EXPECT_TRUE(command);
  EXPECT_FALSE(more);
  // A PING is its name in 5 bytes, a time to live in 2, and then a context that may be empty.
  ASSERT_GE(part.size(), 7u);
  EXPECT_EQ(part.substr(0, 5), "\x04PING");
  // The PONG goes back sealed; the client takes it and goes on.
  std::string out;
  // The PONG returns the PING's context, which starts at byte 5 + 2 = 7. It is copied into a
  // string of its own before the buffer is used again.
  server.SealCommand("\x04PONG" + std::string(part.substr(7)), &out);
  ASSERT_TRUE(peer.Send(out));
  client.send(zmq::message_t(), zmq::send_flags::sndmore);
  client.send(zmq::str_buffer("after the pong"), zmq::send_flags::none);
  std::vector<std::string> parts;
  // More PINGs may arrive between the parts, so commands are opened, to keep up with the nonces,
  // but not collected.
  while (parts.size() < 2) {
    ASSERT_TRUE(peer.ReadFrame(&frame));
    ASSERT_TRUE(server.Open(frame.flags, frame.body, &part, &more, &command));
    if (!command) parts.emplace_back(part);
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"", "after the pong"}));
  out.clear();
  for (size_t i = 0; i < parts.size(); ++i) server.Seal(i == 0, parts[i], &out);
  ASSERT_TRUE(peer.Send(out));
  zmq::message_t empty, echoed;
  ASSERT_TRUE(client.recv(empty));
  ASSERT_TRUE(client.recv(echoed));
  EXPECT_EQ(echoed.to_string(), "after the pong");
}

// One property as it stands in the metadata: size of the name in one byte, name, size of the value
// in four, value. Property("X-Mine", "v") gives 1 + 6 + 4 + 1 = 12 bytes.
std::string Property(std::string_view name, std::string_view value) {
  std::string bytes;
  AppendMetadataProperty(name, value, &bytes);
  return bytes;
}

// A fault put into the handshake of a scripted client: into its HELLO, its
// state before INITIATE, its INITIATE, or the metadata it sends.
using CommandFault = std::function<void(CurveTestClient *client, std::string *body)>;
// An empty function leaves that command as the client made it, so each entry names just the part
// it spoils.
struct HandshakeFault {
  const char *name;
  CommandFault hello = {};
  CommandFault initiate = {};
  std::string metadata = TestMetadata("DEALER");
};

TEST_F(CurveServerTest, ClosesWithoutAWordOnABrokenHandshake) {
  const CurveKey stranger = Secret("stranger");
  const CurveKey stranger_public = Public("stranger");
  // Inverts the lowest bit of one byte and keeps the size, so the size checks pass and the
  // cryptography has to notice.
  const auto flip = [](size_t at) {
    return [at](CurveTestClient *, std::string *body) { (*body)[at] ^= 1; };
  };
  // Faults that change the client before it makes its INITIATE.
  const auto before = [](std::function<void(CurveTestClient *)> change) {
    return [change](CurveTestClient *client, std::string *initiate) {
      change(client);
      *initiate = client->Initiate(TestMetadata("DEALER"));
    };
  };
  // The offsets follow the layouts: byte 150 of HELLO lies in its box, which starts at 120; byte
  // 40 of INITIATE in the cookie, from 9 to 104; byte 200 in the box that starts at 113. Cutting
  // INITIATE to 256 bytes leaves it one short of the least allowed. In the last entry a value
  // claims 9 bytes and has 2; its literal is split because a and b are hexadecimal digits.
  const std::vector<HandshakeFault> faults = {
      {"HELLO cut short", [](CurveTestClient *, std::string *hello) { hello->pop_back(); }},
      {"HELLO too long", [](CurveTestClient *, std::string *hello) { hello->push_back('\0'); }},
      {"HELLO of version 2.0",
       [](CurveTestClient *c, std::string *hello) { *hello = c->Hello(2); }},
      {"HELLO box changed", flip(150)},
      {"HELLO twice",
       {},
       [](CurveTestClient *c, std::string *initiate) { *initiate = c->Hello(); }},
      {"INITIATE first",
       [](CurveTestClient *, std::string *hello) {
         *hello = "\x08INITIATE" + std::string(300, '\0');
       }},
      {"cookie changed", {}, flip(40)},
      {"INITIATE box changed", {}, flip(200)},
      {"INITIATE cut short", {}, [](CurveTestClient *, std::string *body) { body->resize(256); }},
      {"INITIATE with an old nonce", {}, before([](CurveTestClient *c) { c->next_nonce = 1; })},
      {"vouch signed by another key", {}, before([&](CurveTestClient *c) {
         // The box around it still opens; OpenVouch fails because the vouch was sealed with a
         // secret that does not belong to the key sent beside it.
         c->VouchWith(stranger);
       })},
      {"vouch for another server", {}, before([&](CurveTestClient *c) {
         // The vouch opens, but the server key in it is not this server's.
         c->VouchFor(stranger_public);
       })},
      {"vouch for another transient key", {}, before([](CurveTestClient *c) {
         // The vouch opens, but names a transient key other than the one in the HELLO.
         c->VouchForTransient(CurveTestClient::Key{1});
       })},
      {"INITIATE over its size limit",
       {},
       {},
       TestMetadata("DEALER") +
           Property("X-Padding", std::string(CurveServer::kMaxInitiateSize, 'x'))},
      {"no socket type", {}, {}, ""},
      {"identity over 255 bytes", {}, {}, TestMetadata("DEALER", std::string(256, 'i'))},
      {"property size past the end",
       {},
       {},
       TestMetadata("DEALER") + std::string("\x01X\0\0\0\x09"
                                            "ab",
                                            8)},
  };
  for (const HandshakeFault &fault : faults) {
    CurveTestClient client(Secret("writer"), Public("host"));
    CurveServer server(*server_keys_, "ROUTER");
    std::string hello = client.Hello();
    if (fault.hello) fault.hello(&client, &hello);
    std::string out;
    Step step = server.OnCommand(hello, &out);
    // A fault in the HELLO has already ended the handshake, so the INITIATE is made only for the
    // others.
    if (step == Step::kContinue) {
      ASSERT_TRUE(client.TakeWelcome(SplitFrames(out).at(0).body)) << fault.name;
      std::string initiate = client.Initiate(fault.metadata);
      if (fault.initiate) fault.initiate(&client, &initiate);
      out.clear();
      step = server.OnCommand(initiate, &out);
    }
    EXPECT_EQ(step, Step::kBroken) << fault.name;
    EXPECT_EQ(out, "") << fault.name;
    // Once broken, it stays so.
    EXPECT_EQ(server.OnCommand(client.Hello(), &out), Step::kBroken) << fault.name;
  }
}

// Both servers take the same HELLO, yet each draws its own s' and cookie key. The INITIATE answers
// the first one's WELCOME, so its cookie does not open at the second.
TEST_F(CurveServerTest, AnInitiateBelongsToTheConnectionOfItsCookie) {
  CurveTestClient client(Secret("writer"), Public("host"));
  CurveServer first(*server_keys_, "ROUTER"), second(*server_keys_, "ROUTER");
  const std::string hello = client.Hello();
  std::string out, ignored;
  ASSERT_EQ(first.OnCommand(hello, &out), Step::kContinue);
  ASSERT_EQ(second.OnCommand(hello, &ignored), Step::kContinue);
  ASSERT_TRUE(client.TakeWelcome(SplitFrames(out).at(0).body));
  EXPECT_EQ(second.OnCommand(client.Initiate(TestMetadata("DEALER")), &ignored), Step::kBroken);
}

TEST_F(CurveServerTest, RefusesAKeyNotOnTheListWithAnError) {
  CurveTestClient client(Secret("stranger"), Public("host"));
  CurveServer server(*server_keys_, "ROUTER");
  std::string out;
  ASSERT_EQ(server.OnCommand(client.Hello(), &out), Step::kContinue);
  ASSERT_TRUE(client.TakeWelcome(SplitFrames(out).at(0).body));
  // Drops the WELCOME, so that what is split below is the answer to the INITIATE alone.
  out.clear();
  ASSERT_EQ(server.OnCommand(client.Initiate(TestMetadata("DEALER")), &out), Step::kRefused);
  const std::vector<Frame> frames = SplitFrames(out);
  ASSERT_EQ(frames.size(), 1u);
  // Equal to the command flag exactly: with a body of 10 bytes the frame must use the short size.
  EXPECT_EQ(frames[0].flags, kFlagCommand);
  EXPECT_EQ(frames[0].body, std::string("\x05"
                                        "ERROR\x03"
                                        "400"));
}

TEST_F(CurveServerTest, SealsPartsWithNoncesThatGrow) {
  CurveTestClient client(Secret("writer"), Public("host"));
  CurveServer server(*server_keys_, "ROUTER");
  Ready(client, server);
  std::string out;
  server.Seal(true, std::string_view(), &out);  // an empty part with no bytes behind it
  server.Seal(false, std::string(300, 'p'), &out);
  const std::vector<Frame> frames = SplitFrames(out);
  ASSERT_EQ(frames.size(), 2u);
  std::string nonces[2];
  for (int i = 0; i < 2; ++i) {
    // The second body is 33 + 300 = 333 bytes and needs a long size, so that flag is masked out
    // before the comparison.
    EXPECT_EQ(frames[i].flags & ~kFlagLong, 0) << i;
    uint8_t flags;
    std::string part;
    ASSERT_TRUE(client.OpenMessage(frames[i].body, &flags, &part)) << i;
    EXPECT_EQ(flags, i == 0 ? 1 : 0);
    EXPECT_EQ(part, i == 0 ? "" : std::string(300, 'p'));
    // The nonce is bytes 8 to 15 of the body. Strings compare as unsigned bytes from the front,
    // which orders counters written most significant byte first as numbers. READY took 1, so these
    // are 2 and 3.
    nonces[i] = frames[i].body.substr(8, 8);
  }
  EXPECT_LT(nonces[0], nonces[1]);
  out.clear();
  server.SealCommand("\x04PONG", &out);
  uint8_t flags;
  std::string command;
  ASSERT_TRUE(client.OpenMessage(SplitFrames(out).at(0).body, &flags, &command));
  EXPECT_EQ(flags, 2);
  EXPECT_EQ(command, "\x04PONG");
}

// Sizes around the 31 bytes of text that share the stream's first block
// with the Poly1305 key (one byte of flags goes before each part), and
// around the 256 bytes after it from which libsodium's stream takes over.
TEST_F(CurveServerTest, BoxesPartsOfEverySizeAsCryptoBoxDoes) {
  CurveTestClient client(Secret("writer"), Public("host"));
  CurveServer server(*server_keys_, "ROUTER");
  Ready(client, server);
  // With its flags byte, 31 bytes of text fill the first 32 and 287 reach 32 + 256 = 288. The pair
  // 222 and 223 makes bodies of 255 and 256 bytes, either side of the largest size that fits in
  // one byte.
  for (size_t size : {0, 1, 30, 31, 32, 63, 64, 95, 96, 222, 223, 286, 287, 288, 1000}) {
    std::string part(size, '\0');
    randombytes_buf(part.data(), part.size());
    std::string_view opened;
    bool more, command;
    // Each size goes both ways: sealed by the client and opened here, then sealed here and opened
    // by the client.
    ASSERT_TRUE(server.Open(0, client.Message(0, part), &opened, &more, &command)) << size;
    EXPECT_EQ(opened, part) << size;
    std::string out;
    server.Seal(false, part, &out);
    uint8_t flags;
    std::string sealed;
    ASSERT_TRUE(client.OpenMessage(SplitFrames(out).at(0).body, &flags, &sealed)) << size;
    EXPECT_EQ(sealed, part) << size;
  }
}

TEST_F(CurveServerTest, OpensPartsIntoOneBufferItReuses) {
  CurveTestClient client(Secret("writer"), Public("host"));
  CurveServer server(*server_keys_, "ROUTER");
  Ready(client, server);
  std::string_view first, second;
  bool more, command;
  // The message is a temporary that is gone after this statement; `first` stays usable because it
  // points into the server's buffer.
  ASSERT_TRUE(server.Open(0, client.Message(1, std::string(40, 'a')), &first, &more, &command));
  EXPECT_TRUE(more);
  EXPECT_EQ(first, std::string(40, 'a'));
  // Kept because the next Open overwrites the text that `first` shows.
  const char *buffer = first.data();
  ASSERT_TRUE(server.Open(0, client.Message(0, std::string(20, 'b')), &second, &more, &command));
  EXPECT_FALSE(more);
  EXPECT_FALSE(command);
  EXPECT_EQ(second, std::string(20, 'b'));
  // No growth was needed: the buffer already held the opened INITIATE, at least 128 bytes, and
  // these parts need 41 and 21 with their flags.
  EXPECT_EQ(second.data(), buffer);
}

// A MESSAGE changed on its way, given to a server that is READY.
struct MessageFault {
  const char *name;
  std::function<void(CurveTestClient &client, uint8_t *flags, std::string *body)> apply;
};

TEST_F(CurveServerTest, RefusesAReplayedOrChangedMessageAndStaysClosed) {
  // Captured by reference, so the replay sends the message of the current round, not the empty
  // string it holds when the list is built.
  std::string earlier;  // a message the server has already opened
  const auto flip = [](size_t at) {
    return [at](CurveTestClient &, uint8_t *, std::string *body) { (*body)[at] ^= 1; };
  };
  // In a MESSAGE the nonce is bytes 8 to 15, the MAC 16 to 31, the flags byte 32 and the text from
  // 33, so each flip hits the field its entry names. Cutting to 32 bytes leaves no room for the
  // flags. The two frame entries leave the box intact: the frame's own flags are enough to refuse
  // it.
  const std::vector<MessageFault> faults = {
      {"replayed", [&](CurveTestClient &, uint8_t *, std::string *body) { *body = earlier; }},
      {"an older nonce",
       [](CurveTestClient &c, uint8_t *, std::string *body) {
         // Two messages have been made since the handshake, so three steps back gives a nonce
         // below that of `earlier`. The box is newly sealed and genuine; only its age is wrong.
         c.next_nonce -= 3;
         *body = c.Message(0, "late");
       }},
      {"nonce changed", flip(15)},
      {"MAC changed", flip(20)},
      {"part changed", flip(34)},
      {"name changed", flip(3)},
      {"cut short", [](CurveTestClient &, uint8_t *, std::string *body) { body->resize(32); }},
      {"frame marked MORE",
       [](CurveTestClient &, uint8_t *flags, std::string *) { *flags = kFlagMore; }},
      {"frame marked command",
       [](CurveTestClient &, uint8_t *flags, std::string *) { *flags = kFlagCommand; }},
      {"unknown flag in the box",
       [](CurveTestClient &c, uint8_t *, std::string *body) { *body = c.Message(4, "part"); }},
  };
  for (const MessageFault &fault : faults) {
    CurveTestClient client(Secret("writer"), Public("host"));
    CurveServer server(*server_keys_, "ROUTER");
    Ready(client, server);
    earlier = client.Message(0, "first");
    std::string_view part;
    bool more, command;
    // One message must open first, which shows that the session works and sets the nonce that the
    // replay is measured against.
    ASSERT_TRUE(server.Open(0, earlier, &part, &more, &command)) << fault.name;
    uint8_t flags = 0;
    std::string body = client.Message(0, "a part of twenty bytes");
    fault.apply(client, &flags, &body);
    EXPECT_FALSE(server.Open(flags, body, &part, &more, &command)) << fault.name;
    // This one is intact and has a fresh nonce, so its refusal shows that one bad message closes
    // the server for good.
    EXPECT_FALSE(server.Open(0, client.Message(0, "next"), &part, &more, &command)) << fault.name;
  }
}

TEST_F(CurveServerTest, OpensNothingBeforeTheHandshakeEnds) {
  CurveTestClient client(Secret("writer"), Public("host"));
  CurveServer server(*server_keys_, "ROUTER");
  std::string out;
  ASSERT_EQ(server.OnCommand(client.Hello(), &out), Step::kContinue);
  std::string_view part;
  bool more, command;
  // At 48 bytes, with the right name and no frame flags, it would get past the size and name
  // checks; the state alone refuses it.
  EXPECT_FALSE(server.Open(0, "\x07MESSAGE" + std::string(40, '\0'), &part, &more, &command));
}

TEST(MetadataTest, ReadsTheSocketTypeAndIdentityAndSkipsTheRest) {
  // The longest identity allowed; one of the cases adds a single byte to go over.
  const std::string identity(kMaxIdentitySize, 'i');
  const struct {
    const char *name;
    std::string bytes;
    bool parses;
    const char *socket_type;
    std::string identity;
  } cases[] = {
      {"type only", TestMetadata("DEALER"), true, "DEALER", ""},
      {"names in any case", Property("socket-TYPE", "REQ") + Property("identity", "x"), true, "REQ",
       "x"},
      {"longest identity", TestMetadata("DEALER", identity), true, "DEALER", identity},
      {"unknown names skipped",
       Property("X-Mine", "v") + TestMetadata("DEALER") + Property("Resource", ""), true, "DEALER",
       ""},
      {"empty", "", false, "", ""},
      {"identity over the limit", TestMetadata("DEALER", identity + "i"), false, "", ""},
      {"type twice", TestMetadata("DEALER") + TestMetadata("REQ"), false, "", ""},
      {"empty name", std::string(5, '\0') + TestMetadata("DEALER"), false, "", ""},
      {"name with a space", Property("a b", "") + TestMetadata("DEALER"), false, "", ""},
      {"name past the end", TestMetadata("DEALER") + "\x09Socket", false, "", ""},
      {"value past the end", TestMetadata("DEALER") + std::string("\x01X\0\0\0\x02y", 7), false, "",
       ""},
  };
  for (const auto &c : cases) {
    PeerMetadata peer;
    EXPECT_EQ(ParseMetadata(c.bytes, &peer), c.parses) << c.name;
    // What a failed parse leaves in `peer` is not checked.
    if (!c.parses) continue;
    EXPECT_EQ(peer.socket_type, c.socket_type) << c.name;
    EXPECT_EQ(peer.identity, c.identity) << c.name;
  }
}

}  // namespace
}  // namespace quillo::zmtp
