// connection_test.cpp: the client against servers that do not answer,
// answer wrongly, or come up late; and the limits of building a request.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "quillo_client.h"
#include "test_endpoints.h"

namespace {

// Runs the client against a scripted ROUTER socket, so that each test controls the exact frames
// that come back. The helpers build a reply from the request it answers, reusing its peer identity
// and id. Client calls block, so where an answer is needed the server's side runs in a second
// thread, joined before the results are asserted. This long timeout only bounds a failing run.
constexpr int kTimeoutMs = 20000;
constexpr int kShortTimeoutMs = 200;  // for calls that must time out

// A stand-in server on a raw ROUTER socket, answering what each test scripts.
class FakeServer {
 public:
  // Linger 0 lets the context end without waiting for unsent replies, and the receive timeout lets
  // a serving thread finish when no request comes.
  explicit FakeServer(const std::string &endpoint) : socket_(context_, zmq::socket_type::router) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::rcvtimeo, kTimeoutMs);
    socket_.bind(endpoint);
  }

  // The next request's frames, peer identity first; empty when none came.
  std::vector<std::string> Receive() {
    std::vector<zmq::message_t> frames;
    std::vector<std::string> texts;
    // recv_multipart gives no value on a timeout, which becomes the empty result callers test for
    // by size.
    if (!zmq::recv_multipart(socket_, std::back_inserter(frames))) return texts;
    for (const zmq::message_t &frame : frames) texts.push_back(frame.to_string());
    return texts;
  }

  void Send(const std::vector<std::string> &frames) {
    // The first frame is the peer identity, which the ROUTER socket consumes to choose the
    // receiver. Every frame but the last is marked as having more to follow.
    for (size_t i = 0; i < frames.size(); ++i) {
      socket_.send(zmq::buffer(frames[i]),
                   i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
  }

 private:
  // Declared before the socket so that it is destroyed after it; ending a context waits for its
  // sockets to close.
  zmq::context_t context_;
  zmq::socket_t socket_;
};

// The reply header for a request's frames [peer][empty][body].
std::string ReplyHeaderFor(const std::vector<std::string> &request) {
  // The first 8 bytes are copied so that the id, which starts at byte 4, comes back unchanged;
  // only the kind in byte 3 becomes that of a reply. at() throws on a short request, so callers
  // test the size first.
  std::string header = request.at(2).substr(0, 8);
  header[3] = 2;
  return header;
}

// The procedure named in a request's body.
std::string ProcedureOf(const std::vector<std::string> &request) {
  const std::string &body = request.at(2);
  // Byte 8 holds the name's length and the name follows: for "wanted" it is 6, and bytes 9 to 14
  // are taken. The unsigned cast keeps lengths above 127 from turning negative.
  return body.substr(9, static_cast<unsigned char>(body.at(8)));
}

std::string Status(int32_t status, int32_t code) {
  unsigned char bytes[8];
  quillo::EncodeInt(status, bytes);
  quillo::EncodeInt(code, bytes + 4);
  return std::string(reinterpret_cast<char *>(bytes), sizeof bytes);
}

// One tag byte, four length bytes, then the payload: Item('Q', "12") is 7 bytes long and an
// IntItem is 9.
std::string Item(char tag, const std::string &payload) {
  unsigned char length[4];
  quillo::EncodeInt(static_cast<int32_t>(payload.size()), length);
  return tag + std::string(reinterpret_cast<char *>(length), sizeof length) + payload;
}

std::string IntItem(int32_t value) {
  unsigned char bytes[4];
  quillo::EncodeInt(value, bytes);
  return Item('P', std::string(reinterpret_cast<char *>(bytes), sizeof bytes));
}

// The frames of a reply to the request: [peer] [empty] [header status items].
std::vector<std::string> Answer(const std::vector<std::string> &request, const std::string &header,
                                int32_t status, const std::string &items = "") {
  return {request.at(0), "", header + Status(status, 0) + items};
}

TEST(ConnectionTest, CallTimesOutWhenNobodyAnswers) {
  TempDir dir;
  const std::string nobody = "ipc://" + dir.path() + "/nobody.sock";
  const std::string silent_endpoint = FreeLoopbackEndpoint();
  FakeServer silent(silent_endpoint);  // takes requests, never answers
  // Two kinds of silence: nothing is bound to the first endpoint, so the request stays queued in
  // the client; at the second it can be delivered but gets no answer.
  for (const std::string &endpoint : {nobody, silent_endpoint}) {
    SCOPED_TRACE(endpoint);
    quillo::Client client;
    ASSERT_EQ(client.Open(endpoint.c_str(), kShortTimeoutMs), QUILLO_OK);
    quillo::Reply reply;
    EXPECT_EQ(client.Call(quillo::Request("get_var").String("x"), &reply), QUILLO_ERR_TIMEOUT);
    int pid = 0;
    // The timeout before this made the client reconnect, so the ping goes out on a new socket and
    // must time out by itself.
    EXPECT_EQ(client.Ping(&pid), QUILLO_ERR_TIMEOUT);
  }
}

// After a timeout the request given up is dropped with its socket, so a
// server that comes up later sees only the calls made after it listens.
TEST(ConnectionTest, RequestGivenUpIsNeverDeliveredLate) {
  TempDir dir;
  const std::string endpoint = "ipc://" + dir.path() + "/late.sock";
  quillo::Client client;
  ASSERT_EQ(client.Open(endpoint.c_str(), kShortTimeoutMs), QUILLO_OK);
  quillo::Reply reply;
  ASSERT_EQ(client.Call(quillo::Request("given_up"), &reply), QUILLO_ERR_TIMEOUT);

  // The second call needs the longer time, as the client may have to retry its connection before
  // it finds the new server.
  ASSERT_EQ(client.SetTimeout(kTimeoutMs), QUILLO_OK);
  FakeServer server(endpoint);
  std::vector<std::string> seen;
  std::thread serve([&] {
    seen = server.Receive();
    // Too few frames would make at() throw, and an exception leaving the thread would end the
    // whole test program.
    if (seen.size() == 3) server.Send(Answer(seen, ReplyHeaderFor(seen), QUILLO_OK, IntItem(2)));
  });
  const int rc = client.Call(quillo::Request("wanted"), &reply);
  // Joined before any ASSERT, which returns from the test on failure; destroying a thread not yet
  // joined terminates the program. The join also makes it valid to read seen here.
  serve.join();
  ASSERT_EQ(rc, QUILLO_OK);
  ASSERT_EQ(seen.size(), 3u);
  // Had the first request survived its socket, the server would have received "given_up" here.
  EXPECT_EQ(ProcedureOf(seen), "wanted");
  int32_t value = 0;
  EXPECT_EQ(reply.NextInt(&value), QUILLO_OK);
  EXPECT_EQ(value, 2);
}

// A reply with another request's id is a late answer and is skipped.
TEST(ConnectionTest, ReplyToAnotherRequestIsSkipped) {
  const std::string endpoint = FreeLoopbackEndpoint();
  FakeServer server(endpoint);
  std::thread serve([&] {
    const std::vector<std::string> request = server.Receive();
    if (request.size() != 3) return;
    std::string stale = ReplyHeaderFor(request);
    // Changing one byte of the id is enough: this client has a single request pending, so no other
    // id can match. The stale reply carries 1 and the right one 2, so the value read shows which
    // was taken.
    stale[4] = static_cast<char>(stale[4] + 1);
    server.Send(Answer(request, stale, QUILLO_OK, IntItem(1)));
    server.Send(Answer(request, ReplyHeaderFor(request), QUILLO_OK, IntItem(2)));
  });
  quillo::Client client;
  ASSERT_EQ(client.Open(endpoint.c_str(), kTimeoutMs), QUILLO_OK);
  quillo::Reply reply;
  const int rc = client.Call(quillo::Request("p"), &reply);
  serve.join();
  ASSERT_EQ(rc, QUILLO_OK);
  int32_t value = 0;
  EXPECT_EQ(reply.NextInt(&value), QUILLO_OK);
  EXPECT_EQ(value, 2);
}

TEST(ConnectionTest, MalformedRepliesAreReported) {
  const std::string endpoint = FreeLoopbackEndpoint();
  FakeServer server(endpoint);
  // Each answer is built from the request it answers: [peer][empty][body].
  using Frames = std::vector<std::string>;
  // The captureless lambdas convert to plain function pointers, so they fit in one vector. Each
  // reply breaks the framing in its own way and must be refused by DecodeReply.
  const std::vector<Frames (*)(const Frames &)> answers = {
      [](const Frames &r) {
        // The body ends after the header, with no status or code.
        return Frames{r[0], "", ReplyHeaderFor(r)};
      },
      [](const Frames &r) { return Answer(r, ReplyHeaderFor(r), QUILLO_ERR_UNKNOWN, IntItem(1)); },
      [](const Frames &r) { return Answer(r, ReplyHeaderFor(r), QUILLO_OK, Item('Q', "12")); },
      [](const Frames &r) {
        // The explicit length 3 keeps the zero byte in the payload; without it the text would end
        // at "a" and be a valid string item.
        return Answer(r, ReplyHeaderFor(r), QUILLO_OK, Item('S', std::string("a\0b", 3)));
      },
      [](const Frames &r) {
        // Four of the item's 9 bytes remain: the tag and three of the four length bytes.
        return Answer(r, ReplyHeaderFor(r), QUILLO_OK, IntItem(1).substr(0, 4));
      },
      [](const Frames &r) {
        Frames frames = Answer(r, ReplyHeaderFor(r), QUILLO_OK, IntItem(1));
        // The client sees three frames instead of two, as the identity is removed on the way.
        frames.push_back("extra");
        return frames;
      },
      [](const Frames &r) {
        // The request's body stands where the empty frame belongs, and there is a frame too many
        // as well.
        return Frames{r[0], r[2], "x", "y"};
      },
  };
  std::thread serve([&] {
    for (const auto &answer : answers) {
      const std::vector<std::string> request = server.Receive();
      if (request.size() < 3) return;
      server.Send(answer(request));
    }
  });
  quillo::Client client;
  ASSERT_EQ(client.Open(endpoint.c_str(), kTimeoutMs), QUILLO_OK);
  // A malformed reply does not make the client reconnect, so all seven calls use one socket. Each
  // call first clears the pending ids, including the one left by the refused reply before it.
  for (size_t i = 0; i < answers.size(); ++i) {
    quillo::Reply reply;
    EXPECT_EQ(client.Call(quillo::Request("p"), &reply), QUILLO_ERR_BAD_REPLY) << "answer " << i;
  }
  serve.join();
}

TEST(ConnectionTest, RefusesUnusableEndpointsAndTimeouts) {
  quillo_client *client = nullptr;
  // A null endpoint is an argument error, while the empty text in the list below is an endpoint
  // error.
  EXPECT_EQ(quillo_client_open(nullptr, kTimeoutMs, &client), QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(quillo_client_open("ipc:///tmp/x", 0, &client), QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(quillo_client_open("ipc:///tmp/x", kTimeoutMs, nullptr), QUILLO_ERR_ARGUMENT);
  for (const char *endpoint :
       {"", "tcp://", "udp://127.0.0.1:1", "inproc://x", "tcp://127.0.0.1"}) {
    EXPECT_EQ(quillo_client_open(endpoint, kTimeoutMs, &client), QUILLO_ERR_ENDPOINT) << endpoint;
    EXPECT_EQ(client, nullptr);
  }
}

TEST(RequestTest, RefusesWhatTheServerWouldRefuse) {
  EXPECT_EQ(quillo::Request("").status(), QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(quillo::Request(nullptr).status(), QUILLO_ERR_ARGUMENT);
  // One byte past the limit is refused and the limit itself accepted, which pins the border from
  // both sides.
  EXPECT_EQ(quillo::Request(std::string(QUILLO_NAME_MAX + 1, 'n').c_str()).status(),
            QUILLO_ERR_TOO_LONG);
  EXPECT_EQ(quillo::Request(std::string(QUILLO_NAME_MAX, 'n').c_str()).status(), QUILLO_OK);

  const std::string largest(QUILLO_ITEM_MAX, 'x');
  EXPECT_EQ(quillo::Request("p").String(largest.c_str()).status(), QUILLO_OK);
  EXPECT_EQ(quillo::Request("p").String((largest + "x").c_str()).status(), QUILLO_ERR_TOO_LONG);
  // The length alone decides: AddItem refuses it before any of the data is copied.
  EXPECT_EQ(quillo::Request("p").Param(largest.data(), QUILLO_ITEM_MAX + 1).status(),
            QUILLO_ERR_TOO_LONG);
  EXPECT_EQ(quillo::Request("p").Param(nullptr, 4).status(), QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(quillo::Request("p").String(nullptr).status(), QUILLO_ERR_ARGUMENT);

  quillo::Request many("p");
  // AddItem tests the count before adding, so exactly QUILLO_ITEMS_MAX items fit and the next one
  // is refused.
  for (int i = 0; i < QUILLO_ITEMS_MAX; ++i) many.Int(i);
  EXPECT_EQ(many.status(), QUILLO_OK);
  EXPECT_EQ(many.Int(0).status(), QUILLO_ERR_FULL);
}

TEST(ReplyTest, ReadingTheWrongKindOrLengthTakesNothing) {
  const std::string endpoint = FreeLoopbackEndpoint();
  FakeServer server(endpoint);
  std::thread serve([&] {
    const std::vector<std::string> r = server.Receive();
    if (r.size() == 3)
      server.Send(Answer(r, ReplyHeaderFor(r), QUILLO_OK, IntItem(-5) + Item('S', "text")));
  });
  quillo::Client client;
  ASSERT_EQ(client.Open(endpoint.c_str(), kTimeoutMs), QUILLO_OK);
  quillo::Reply reply;
  const int rc = client.Call(quillo::Request("p"), &reply);
  serve.join();
  ASSERT_EQ(rc, QUILLO_OK);
  std::string text;
  char wide[8];
  int32_t value = 0;
  // A failed read must not move on to the next item: the same -5 is tried as a string, then as 8
  // bytes although it has 4, and is still there for NextInt.
  EXPECT_EQ(reply.NextString(&text), QUILLO_ERR_KIND);
  EXPECT_EQ(reply.NextParam(wide, sizeof wide), QUILLO_ERR_LENGTH);
  EXPECT_EQ(reply.NextInt(&value), QUILLO_OK);
  EXPECT_EQ(value, -5);
  // The string item is now next, so reading it as an integer fails and leaves it for NextString.
  EXPECT_EQ(reply.NextInt(&value), QUILLO_ERR_KIND);
  EXPECT_EQ(reply.NextString(&text), QUILLO_OK);
  EXPECT_EQ(text, "text");
  // Both items have been taken, so the end is reported as QUILLO_ERR_NO_ITEM rather than as a
  // wrong kind.
  EXPECT_EQ(reply.NextString(&text), QUILLO_ERR_NO_ITEM);
}

}  // namespace
