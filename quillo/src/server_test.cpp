// server_test.cpp: the server as a host and its peers see it, over ipc and
// tcp loopback, with handlers of the test's own.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "quillo.h"
#include "quillo_client.h"
#include "test_endpoints.h"

namespace {

using quillo::testing::MakeEndpoint;
using quillo::testing::Transport;

// Generous bounds that only a broken server reaches; no test passes or fails on time.
constexpr int kTimeoutMs = 20000;
// For calls that must fail: only how soon they fail depends on it.
constexpr int kShortTimeoutMs = 300;
constexpr int kWorkers = 4;
constexpr int kIoThreads = 2;
constexpr int kZmqReaperThreads = 1;  // every ZeroMQ context has one
constexpr int kPeerGuardThreads = 1;
constexpr int kPublisherThreads = 1;

size_t ThreadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

int PopInts(void *ctx, int32_t *a, int32_t *b) {
  return quillo_pop_param(ctx, a, 4, b, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
}
int PushInt(void *ctx, int32_t value) {
  return quillo_push_param(ctx, &value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                           0);
}

// Takes a param and two strings; answers the strings swapped and the param doubled.
int Mirror(void *ctx) {
  int32_t value = 0;
  char first[QUILLO_TEXT_MAX] = {}, second[QUILLO_TEXT_MAX] = {};
  if (int rc = quillo_pop_param(ctx, &value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                nullptr, 0))
    return rc;
  if (int rc = quillo_pop_string(ctx, first, second, nullptr, nullptr, nullptr, nullptr)) return rc;
  quillo_push_string(ctx, second, first, nullptr, nullptr, nullptr, nullptr);
  return PushInt(ctx, value * 2);
}

int Add(void *ctx) {
  int32_t a = 0, b = 0;
  if (int rc = PopInts(ctx, &a, &b)) return rc;
  return PushInt(ctx, a + b);
}

constexpr int kHandlerFailure = 123;
int Fail(void *ctx) {
  PushInt(ctx, 1);  // dropped: a failed handler's reply carries only its code
  return kHandlerFailure;
}

// Pops a text where the request holds a param, and answers the pop's code.
int PopWrongKind(void *ctx) {
  char text[QUILLO_TEXT_MAX];
  return quillo_pop_string(ctx, text, nullptr, nullptr, nullptr, nullptr, nullptr);
}

int AnswerOne(void *ctx) { return PushInt(ctx, 1); }
int AnswerTwo(void *ctx) { return PushInt(ctx, 2); }

// Appends each popped value to the log of values applied, and answers it.
std::mutex applied_mutex;
std::vector<int32_t> applied;
int Apply(void *ctx) {
  int32_t value = 0;
  if (int rc = quillo_pop_param(ctx, &value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                nullptr, 0))
    return rc;
  {
    std::lock_guard hold(applied_mutex);
    applied.push_back(value);
  }
  return PushInt(ctx, value);
}

// A reply of kBigItems items of QUILLO_ITEM_MAX bytes: a large listing.
constexpr int kBigItems = 16;
constexpr size_t kBigReplyBytes = kBigItems * (QUILLO_ITEM_LEAD + QUILLO_ITEM_MAX);
int Big(void *ctx) {
  static const std::string chunk(QUILLO_ITEM_MAX, 'b');
  for (int i = 0; i < kBigItems; ++i) {
    if (int rc =
            quillo_push_string(ctx, chunk.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr))
      return rc;
  }
  return 0;
}

std::string Le32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

std::string Header(uint8_t version, uint8_t kind, uint32_t id) {
  return std::string{'Q', 'L', static_cast<char>(version), static_cast<char>(kind)} + Le32(id);
}

std::string Item(char tag, const std::string &payload) {
  return tag + Le32(static_cast<uint32_t>(payload.size())) + payload;
}

// A request body as a peer sends it: header, name, encoded items.
std::string Body(uint32_t id, const std::string &name, const std::string &items = "") {
  return Header(QUILLO_PROTOCOL_VERSION, 1, id) + static_cast<char>(name.size()) + name + items;
}

int32_t Int32At(const std::string &bytes, size_t offset) {
  uint32_t bits = 0;
  for (size_t i = 0; i < 4; ++i)
    bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  return static_cast<int32_t>(bits);
}

// Sends frames from a raw DEALER and answers the reply's frames (none on timeout).
std::vector<std::string> RawExchange(const std::string &endpoint,
                                     const std::vector<std::string> &frames) {
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::dealer);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::rcvtimeo, kTimeoutMs);
  socket.connect(endpoint);
  for (size_t i = 0; i < frames.size(); ++i) {
    socket.send(zmq::buffer(frames[i]),
                i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
  std::vector<zmq::message_t> reply;
  std::vector<std::string> texts;
  if (!zmq::recv_multipart(socket, std::back_inserter(reply))) return texts;
  for (const zmq::message_t &frame : reply) texts.push_back(frame.to_string());
  return texts;
}

class ServerTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    endpoint_ = MakeEndpoint(GetParam(), dir_);
    setenv("QUILLO_ENDPOINT", endpoint_.c_str(), 1);
    setenv("QUILLO_WORKERS", std::to_string(kWorkers).c_str(), 1);
    setenv("QUILLO_IO_THREADS", std::to_string(kIoThreads).c_str(), 1);
    const std::pair<const char *, quillo_handler> handlers[] = {
        {"mirror", Mirror}, {"add", Add}, {"fail", Fail}, {"pop_wrong_kind", PopWrongKind},
        {"apply", Apply},   {"big", Big}};
    for (const auto &[name, handler] : handlers)
      ASSERT_EQ(proxy_regist_fun(name, handler), QUILLO_OK) << name;
    ASSERT_EQ(client_.Open(endpoint_.c_str(), kTimeoutMs), QUILLO_OK);
  }

  // No serving thread may outlive the test: a request still queued by a
  // peer would otherwise run its handler while the process exits and the
  // handlers' own statics are destroyed.
  void TearDown() override { EXPECT_EQ(quillo_stop(), QUILLO_OK); }

  // Calls and expects the procedure to have run.
  void CallOk(const quillo::Request &request, quillo::Reply *reply) {
    ASSERT_EQ(client_.Call(request, reply), QUILLO_OK);
    ASSERT_EQ(reply->status(), QUILLO_OK) << quillo::StatusMessage(reply->status());
  }

  int32_t Sum(quillo::Client &client, int32_t a, int32_t b) {
    quillo::Reply reply;
    int32_t sum = 0;
    if (client.Call(quillo::Request("add").Int(a).Int(b), &reply) != QUILLO_OK) return -1;
    if (reply.status() != QUILLO_OK || reply.NextInt(&sum) != QUILLO_OK) return -1;
    return sum;
  }

  TempDir dir_;
  std::string endpoint_;
  quillo::Client client_;
};

TEST_P(ServerTest, ItemsRoundTripInOrder) {
  const std::string longest(QUILLO_TEXT_MAX - 1, 'z');
  quillo::Reply reply;
  CallOk(quillo::Request("mirror").Int(21).String("first").String(longest.c_str()), &reply);
  std::string a, b;
  int32_t doubled = 0;
  ASSERT_EQ(reply.count(), 3);
  EXPECT_EQ(reply.NextString(&a), QUILLO_OK);
  EXPECT_EQ(reply.NextString(&b), QUILLO_OK);
  EXPECT_EQ(reply.NextInt(&doubled), QUILLO_OK);
  EXPECT_EQ(a, longest);
  EXPECT_EQ(b, "first");
  EXPECT_EQ(doubled, 42);
}

TEST_P(ServerTest, HandlerFailureReachesThePeerWithItsCode) {
  quillo::Reply reply;
  ASSERT_EQ(client_.Call(quillo::Request("fail"), &reply), QUILLO_OK);
  EXPECT_EQ(reply.status(), QUILLO_ERR_HANDLER);
  EXPECT_EQ(reply.code(), kHandlerFailure);
  EXPECT_EQ(reply.count(), 0);

  // A handler that answers its failed pop's code: here a text over the limit.
  ASSERT_EQ(client_.Call(quillo::Request("pop_wrong_kind").Int(1), &reply), QUILLO_OK);
  EXPECT_EQ(reply.status(), QUILLO_ERR_HANDLER);
  EXPECT_EQ(reply.code(), QUILLO_ERR_KIND);
  const std::string too_long(QUILLO_TEXT_MAX, 'x');
  ASSERT_EQ(
      client_.Call(quillo::Request("mirror").Int(1).String(too_long.c_str()).String(""), &reply),
      QUILLO_OK);
  EXPECT_EQ(reply.status(), QUILLO_ERR_HANDLER);
  EXPECT_EQ(reply.code(), QUILLO_ERR_TOO_LONG);
}

struct BadRequest {
  const char *what;
  std::vector<std::string> frames;
  int32_t status;
  int32_t code;
  uint32_t id;  // the id the reply echoes
};

constexpr uint32_t kId = 77;

std::vector<BadRequest> BadRequests() {
  const std::string header = Header(QUILLO_PROTOCOL_VERSION, 1, kId);
  const std::string one = Item('P', std::string("\x01\x00\x00\x00", 4));
  std::string too_many;
  for (int i = 0; i <= QUILLO_ITEMS_MAX; ++i) too_many += one;
  std::vector<std::string> endless_frames = {"", Body(kId, "add", one + one)};
  endless_frames.insert(endless_frames.end(), 100 * QUILLO_ITEMS_MAX, "x");
  return {
      {"no_delimiter", {Body(kId, "add")}, QUILLO_ERR_MALFORMED, 0, 0},
      {"bad_magic", {"", "XL" + Body(kId, "add").substr(2)}, QUILLO_ERR_MALFORMED, 0, 0},
      {"short_header", {"", "QL\x02"}, QUILLO_ERR_MALFORMED, 0, 0},
      {"other_version",
       {"", Header(9, 1, kId) + "\x03"
                                "add"},
       QUILLO_ERR_VERSION,
       QUILLO_PROTOCOL_VERSION,
       kId},
      {"reply_kind",
       {"", Header(QUILLO_PROTOCOL_VERSION, 2, kId) + "\x03"
                                                      "add"},
       QUILLO_ERR_MALFORMED,
       0,
       kId},
      {"no_name", {"", header}, QUILLO_ERR_MALFORMED, 0, kId},
      {"empty_name", {"", Body(kId, "")}, QUILLO_ERR_MALFORMED, 0, kId},
      {"name_too_long",
       {"", Body(kId, std::string(QUILLO_NAME_MAX + 1, 'n'))},
       QUILLO_ERR_MALFORMED,
       0,
       kId},
      {"name_cut_short",
       {"", header + "\x05"
                     "ad"},
       QUILLO_ERR_MALFORMED,
       0,
       kId},
      {"item_cut_short", {"", Body(kId, "add", one.substr(0, 7))}, QUILLO_ERR_MALFORMED, 0, kId},
      {"item_length_too_large",
       {"", Body(kId, "add", "P" + Le32(0xFFFFFFFFu) + "1234")},
       QUILLO_ERR_MALFORMED,
       0,
       kId},
      {"bad_tag", {"", Body(kId, "add", Item('X', "1234"))}, QUILLO_ERR_MALFORMED, 0, kId},
      {"nul_in_text",
       {"", Body(kId, "add", Item('S', std::string("a\0b", 3)))},
       QUILLO_ERR_MALFORMED,
       0,
       kId},
      {"item_too_large",
       {"", Body(kId, "add", Item('S', std::string(QUILLO_ITEM_MAX + 1, 'x')))},
       QUILLO_ERR_ITEM_SIZE,
       0,
       kId},
      {"too_many_items", {"", Body(kId, "add", too_many)}, QUILLO_ERR_TOO_MANY, 0, kId},
      {"extra_frame", {"", Body(kId, "add", one + one), "x"}, QUILLO_ERR_MALFORMED, 0, kId},
      {"endless_frames", endless_frames, QUILLO_ERR_MALFORMED, 0, kId},
      {"unknown_procedure", {"", Body(kId, "nobody")}, QUILLO_ERR_UNKNOWN, 0, kId},
  };
}

TEST_P(ServerTest, BadRequestsGetErrorRepliesAndTheServerKeepsServing) {
  for (const BadRequest &bad : BadRequests()) {
    SCOPED_TRACE(bad.what);
    const std::vector<std::string> reply = RawExchange(endpoint_, bad.frames);
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply[0], "");
    ASSERT_EQ(reply[1].size(), 16u);
    EXPECT_EQ(reply[1].substr(0, 8), Header(QUILLO_PROTOCOL_VERSION, 2, bad.id));
    EXPECT_EQ(Int32At(reply[1], 8), bad.status);
    EXPECT_EQ(Int32At(reply[1], 12), bad.code);
  }
  EXPECT_EQ(Sum(client_, 2, 3), 5);
}

// ZeroMQ drops the connection of a peer whose frame is over the hard limit;
// the server goes on serving everyone else.
TEST_P(ServerTest, OversizedFrameCostsOnlyItsSender) {
  zmq::context_t context;
  zmq::socket_t hostile(context, zmq::socket_type::dealer);
  hostile.set(zmq::sockopt::linger, 0);
  hostile.connect(endpoint_);
  const std::string huge(QUILLO_REQUEST_MAX + 1, 'h');
  hostile.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
  hostile.send(zmq::buffer(huge), zmq::send_flags::none);
  EXPECT_EQ(Sum(client_, 40, 2), 42);
}

TEST_P(ServerTest, RegisteringAgainReplacesTheHandler) {
  ASSERT_EQ(proxy_regist_fun("which", AnswerOne), QUILLO_OK);
  ASSERT_EQ(proxy_regist_fun("which", AnswerTwo), QUILLO_OK);
  quillo::Reply reply;
  CallOk(quillo::Request("which"), &reply);
  int32_t answer = 0;
  EXPECT_EQ(reply.NextInt(&answer), QUILLO_OK);
  EXPECT_EQ(answer, 2);
}

TEST_P(ServerTest, ConcurrentClientsEachGetTheirOwnAnswers) {
  constexpr int kClients = 16;
  constexpr int kCalls = 50;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      quillo::Client client;
      if (client.Open(endpoint_.c_str(), kTimeoutMs) != QUILLO_OK) {
        wrong += kCalls;
        return;
      }
      for (int i = 0; i < kCalls; ++i) {
        if (Sum(client, c * 1000, i) != c * 1000 + i) ++wrong;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

// One peer's requests sent without waiting are applied and answered in the
// order sent, while other peers do the same at once.
TEST_P(ServerTest, PipelinedRequestsAreAppliedAndAnsweredInOrder) {
  constexpr int kDepth = 1000;
  constexpr int kPeers = 8;
  std::vector<std::vector<int32_t>> answers(kPeers);
  std::vector<std::thread> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([&, p] {
      quillo::Client client;
      if (client.Open(endpoint_.c_str(), kTimeoutMs) != QUILLO_OK) return;
      for (int i = 1; i <= kDepth; ++i) {
        if (client.Send(quillo::Request("apply").Int(p * kDepth + i)) != QUILLO_OK) return;
      }
      quillo::Reply reply;
      int32_t value = 0;
      for (int i = 1; i <= kDepth; ++i) {
        if (client.Receive(&reply) != QUILLO_OK || reply.NextInt(&value) != QUILLO_OK) return;
        answers[static_cast<size_t>(p)].push_back(value);
      }
      EXPECT_EQ(client.Receive(&reply), QUILLO_ERR_NO_ITEM);
    });
  }
  for (std::thread &peer : peers) peer.join();

  std::vector<std::vector<int32_t>> applied_by_peer(kPeers);
  std::lock_guard hold(applied_mutex);
  for (int32_t value : applied)
    applied_by_peer[static_cast<size_t>((value - 1) / kDepth)].push_back(value);
  for (int p = 0; p < kPeers; ++p) {
    std::vector<int32_t> sent(kDepth);
    for (int i = 0; i < kDepth; ++i) sent[static_cast<size_t>(i)] = p * kDepth + i + 1;
    EXPECT_EQ(answers[static_cast<size_t>(p)], sent) << "answers to peer " << p;
    EXPECT_EQ(applied_by_peer[static_cast<size_t>(p)], sent) << "requests of peer " << p;
  }
}

TEST_P(ServerTest, PingAnswersTheServersProcessId) {
  int pid = 0;
  EXPECT_EQ(client_.Ping(&pid), QUILLO_OK);
  EXPECT_EQ(pid, getpid());
}

TEST_P(ServerTest, StopEndsServingWithPeersConnectedAndRegisteringServesAfresh) {
  EXPECT_EQ(Sum(client_, 1, 1), 2);
  // A peer with requests in flight that it never reads.
  quillo::Client busy;
  ASSERT_EQ(busy.Open(endpoint_.c_str(), kTimeoutMs), QUILLO_OK);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(busy.Send(quillo::Request("big")), QUILLO_OK);
  quillo::Client late;
  ASSERT_EQ(late.Open(endpoint_.c_str(), kShortTimeoutMs), QUILLO_OK);
  const size_t threads_serving = ThreadCount();

  EXPECT_EQ(quillo_stop(), QUILLO_OK);
  EXPECT_EQ(ThreadCount(),
            threads_serving - static_cast<size_t>(kWorkers + kIoThreads + kZmqReaperThreads +
                                                  kPeerGuardThreads + kPublisherThreads));
  EXPECT_EQ(Sum(late, 1, 2), -1);
  EXPECT_EQ(quillo_stop(), QUILLO_OK);  // nothing serving: nothing to do

  ASSERT_EQ(proxy_regist_fun("add", Add), QUILLO_OK);
  EXPECT_EQ(Sum(client_, 2, 2), 4);
  // This call must succeed: give it the time a reconnection may take.
  ASSERT_EQ(late.SetTimeout(kTimeoutMs), QUILLO_OK);
  EXPECT_EQ(Sum(late, 3, 2), 5);
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerTest,
                         ::testing::Values(Transport::kIpc, Transport::kTcp),
                         quillo::testing::TransportName);

TEST(RegistrationTest, RefusesMissingAndReservedNames) {
  EXPECT_EQ(proxy_regist_fun(nullptr, Add), QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(proxy_regist_fun("add", nullptr), QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(proxy_regist_fun("", Add), QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(proxy_regist_fun(std::string(QUILLO_NAME_MAX + 1, 'n').c_str(), Add),
            QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(proxy_regist_fun("quillo.ping", Add), QUILLO_ERR_ARGUMENT);
}

int CountOf(const std::string &text, const std::string &part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(RegistrationTest, BindFailureIsReportedOnceAndAnsweredNonZero) {
  const std::string endpoint = FreeLoopbackEndpoint();
  zmq::context_t context;
  zmq::socket_t squatter(context, zmq::socket_type::router);
  squatter.set(zmq::sockopt::linger, 0);
  squatter.bind(endpoint);
  setenv("QUILLO_ENDPOINT", endpoint.c_str(), 1);
  ::testing::internal::CaptureStderr();
  const int first = proxy_regist_fun("add", Add);
  const int second = proxy_regist_fun("mirror", Mirror);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, QUILLO_ERR_BIND);
  EXPECT_EQ(second, QUILLO_ERR_BIND);
  EXPECT_EQ(CountOf(errors, "quillo: cannot serve on " + endpoint), 1) << errors;
}

TEST(RegistrationTest, EndpointOfAnotherSchemeCannotBeServed) {
  setenv("QUILLO_ENDPOINT", "inproc://somewhere", 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(proxy_regist_fun("add", Add), QUILLO_ERR_BIND);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("tcp:// or ipc://"), std::string::npos);
}

TEST(RegistrationTest, UnusableWorkerCountIsReportedAndTheDefaultServes) {
  TempDir dir;
  const std::string endpoint = MakeEndpoint(Transport::kIpc, dir);
  setenv("QUILLO_ENDPOINT", endpoint.c_str(), 1);
  setenv("QUILLO_WORKERS", "0", 1);
  ::testing::internal::CaptureStderr();
  const int rc = proxy_regist_fun("add", Add);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, QUILLO_OK);
  EXPECT_NE(errors.find("QUILLO_WORKERS must be a whole number from 1 to 256"), std::string::npos)
      << errors;
  quillo::Client client;
  quillo::Reply reply;
  int32_t sum = 0;
  ASSERT_EQ(client.Open(endpoint.c_str(), kTimeoutMs), QUILLO_OK);
  ASSERT_EQ(client.Call(quillo::Request("add").Int(2).Int(2), &reply), QUILLO_OK);
  EXPECT_EQ(reply.NextInt(&sum), QUILLO_OK);
  EXPECT_EQ(sum, 4);
}

// No exported function lets an exception out into a C caller.
static_assert(noexcept(proxy_regist_fun(nullptr, nullptr)));
static_assert(noexcept(quillo_stop()));
static_assert(noexcept(quillo_pop_param(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                        nullptr, 0, nullptr, 0)));
static_assert(noexcept(quillo_push_param(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                                         nullptr, 0, nullptr, 0)));
static_assert(noexcept(quillo_pop_string(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr)));
static_assert(noexcept(quillo_push_string(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr)));
static_assert(noexcept(quillo_client_open(nullptr, 0, nullptr)));
static_assert(noexcept(quillo_client_call(nullptr, nullptr, nullptr)));
static_assert(noexcept(quillo_client_send(nullptr, nullptr)));
static_assert(noexcept(quillo_client_receive(nullptr, nullptr)));
static_assert(noexcept(quillo_request_new(nullptr, nullptr)));
static_assert(noexcept(quillo_request_add_string(nullptr, nullptr)));

// A peer that asks for large replies and does not read them. Its socket takes
// in as little as it may, so that the replies wait on the server's side.
class SlowReader {
 public:
  explicit SlowReader(const std::string &endpoint) : socket_(context_, zmq::socket_type::dealer) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::rcvhwm, 1);
    socket_.set(zmq::sockopt::rcvbuf, kSmallBuffer);
    socket_.set(zmq::sockopt::rcvtimeo, kTimeoutMs);
    socket_.connect(endpoint);
  }

  void Ask(int count) {
    for (int i = 1; i <= count; ++i) {
      const std::string body = Body(static_cast<uint32_t>(i), "big");
      socket_.send(zmq::str_buffer(""), zmq::send_flags::sndmore);
      socket_.send(zmq::buffer(body), zmq::send_flags::none);
    }
  }

  // Reads `count` replies and answers how many had each status.
  std::map<int32_t, int> ReadStatuses(int count) {
    std::map<int32_t, int> statuses;
    for (int i = 0; i < count; ++i) {
      std::vector<zmq::message_t> reply;
      if (!zmq::recv_multipart(socket_, std::back_inserter(reply)) || reply.size() != 2) break;
      ++statuses[Int32At(reply[1].to_string(), 8)];
    }
    return statuses;
  }

 private:
  static constexpr int kSmallBuffer = 4096;
  zmq::context_t context_;
  zmq::socket_t socket_;
};

// More than the kernel's socket buffers on both sides can take in.
constexpr int kSlowRequests = 500;

void StartBudgetServer(const std::string &endpoint, const char *variable, size_t limit) {
  setenv("QUILLO_ENDPOINT", endpoint.c_str(), 1);
  setenv(variable, std::to_string(limit).c_str(), 1);
  ASSERT_EQ(proxy_regist_fun("big", Big), QUILLO_OK);
  ASSERT_EQ(proxy_regist_fun("add", Add), QUILLO_OK);
}

TEST(ReplyBudgetTest, PeerThatDoesNotReadIsRefusedPastItsBacklog) {
  const std::string endpoint = FreeLoopbackEndpoint();
  StartBudgetServer(endpoint, "QUILLO_PEER_BACKLOG", 4 * kBigReplyBytes);
  SlowReader slow(endpoint);
  slow.Ask(kSlowRequests);
  // Everyone else is served meanwhile.
  quillo::Client client;
  ASSERT_EQ(client.Open(endpoint.c_str(), kTimeoutMs), QUILLO_OK);
  quillo::Reply reply;
  ASSERT_EQ(client.Call(quillo::Request("big"), &reply), QUILLO_OK);
  EXPECT_EQ(reply.status(), QUILLO_OK);
  EXPECT_EQ(reply.count(), kBigItems);

  std::map<int32_t, int> statuses = slow.ReadStatuses(kSlowRequests);
  EXPECT_GT(statuses[QUILLO_OK], 0);
  EXPECT_GT(statuses[QUILLO_ERR_BACKLOG], 0);
  EXPECT_EQ(statuses[QUILLO_OK] + statuses[QUILLO_ERR_BACKLOG], kSlowRequests);
}

// The kernel's buffers and the slow peer's socket take in a few listings
// (few on ipc, whose buffers do not grow with the load); the replies past
// them stay in the host's memory. The slow peer's first requests may all be
// served, most of them refused, before its few admitted replies have drained
// out of the host, leaving the memory empty; so it asks once more before
// each listing the client asks for, until its replies can no longer drain.
TEST(ReplyBudgetTest, LargeRepliesAreRefusedWhileWaitingOnesHoldTheReplyMemory) {
  TempDir dir;
  const std::string endpoint = MakeEndpoint(Transport::kIpc, dir);
  StartBudgetServer(endpoint, "QUILLO_REPLY_MEMORY", 4 * kBigReplyBytes);
  SlowReader slow(endpoint);
  slow.Ask(kSlowRequests);
  int asked = kSlowRequests;

  quillo::Client client;
  ASSERT_EQ(client.Open(endpoint.c_str(), kTimeoutMs), QUILLO_OK);
  quillo::Reply reply;
  int32_t status = QUILLO_OK;
  // Until the slow peer's replies fill the memory, listings still pass.
  for (int i = 0; i < kSlowRequests && status == QUILLO_OK; ++i) {
    slow.Ask(1);
    ++asked;
    ASSERT_EQ(client.Call(quillo::Request("big"), &reply), QUILLO_OK);
    status = reply.status();
  }
  EXPECT_EQ(status, QUILLO_ERR_BUSY);
  int32_t sum = 0;
  ASSERT_EQ(client.Call(quillo::Request("add").Int(2).Int(3), &reply), QUILLO_OK);
  ASSERT_EQ(reply.NextInt(&sum), QUILLO_OK);
  EXPECT_EQ(sum, 5);

  // Once the slow peer has read its replies, the memory is free again.
  std::map<int32_t, int> statuses = slow.ReadStatuses(asked);
  EXPECT_GT(statuses[QUILLO_ERR_BUSY], 0);
  EXPECT_EQ(statuses[QUILLO_OK] + statuses[QUILLO_ERR_BUSY], asked);
  ASSERT_EQ(client.Call(quillo::Request("big"), &reply), QUILLO_OK);
  EXPECT_EQ(reply.status(), QUILLO_OK);
}

}  // namespace
