// server_test.cpp: the server as a host and its peers see it, over ipc and
// tcp loopback, with handlers of the test's own.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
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
constexpr auto kGuard = std::chrono::seconds(20);
constexpr int kWorkers = 4;

int PopInts(void *ctx, int32_t *a, int32_t *b) {
  return quillo_pop_param(ctx, a, 4, b, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
}
int PushInt(void *ctx, int32_t value) {
  return quillo_push_param(ctx, &value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
}

// Takes a param and two strings; answers the strings swapped and the param doubled.
int Mirror(void *ctx) {
  int32_t value = 0;
  char first[QUILLO_TEXT_MAX] = {}, second[QUILLO_TEXT_MAX] = {};
  if (int rc = quillo_pop_param(ctx, &value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0)) return rc;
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

// Each call waits until kWorkers calls are inside at once: met only if the
// handlers run in parallel. Answers 1 when met, 0 when the guard ran out.
std::mutex meet_mutex;
std::condition_variable meet_changed;
int meet_inside = 0;
int Meet(void *ctx) {
  std::unique_lock hold(meet_mutex);
  ++meet_inside;
  meet_changed.notify_all();
  const bool met = meet_changed.wait_for(hold, kGuard, [] { return meet_inside >= kWorkers; });
  hold.unlock();
  return PushInt(ctx, met ? 1 : 0);
}

std::string Header(uint8_t version, uint8_t kind, uint32_t id) {
  std::string bytes = {'Q', 'L', static_cast<char>(version), static_cast<char>(kind)};
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(id >> (8 * i)));
  return bytes;
}

int32_t Int32At(const std::string &bytes, size_t offset) {
  uint32_t bits = 0;
  for (size_t i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  return static_cast<int32_t>(bits);
}

// Sends frames from a raw DEALER and answers the reply's frames (none on timeout).
std::vector<std::string> RawExchange(const std::string &endpoint, const std::vector<std::string> &frames) {
  zmq::context_t context;
  zmq::socket_t socket(context, zmq::socket_type::dealer);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::rcvtimeo, kTimeoutMs);
  socket.connect(endpoint);
  for (size_t i = 0; i < frames.size(); ++i) {
    socket.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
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
    const std::pair<const char *, quillo_handler> handlers[] = {
        {"mirror", Mirror}, {"add", Add}, {"fail", Fail}, {"pop_wrong_kind", PopWrongKind}, {"meet", Meet}};
    for (const auto &[name, handler] : handlers) ASSERT_EQ(proxy_regist_fun(name, handler), QUILLO_OK) << name;
    ASSERT_EQ(client_.Open(endpoint_.c_str(), kTimeoutMs), QUILLO_OK);
  }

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
  ASSERT_EQ(client_.Call(quillo::Request("mirror").Int(1).String(too_long.c_str()).String(""), &reply),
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
  auto with_items = [&](size_t count) {
    std::vector<std::string> frames = {"", header, "add"};
    frames.insert(frames.end(), count, std::string("P\x01\x00\x00\x00", 5));
    return frames;
  };
  return {
      {"no_delimiter", {header, "add"}, QUILLO_ERR_MALFORMED, 0, 0},
      {"bad_magic", {"", "XL\x01\x01\x4d\0\0\0", "add"}, QUILLO_ERR_MALFORMED, 0, 0},
      {"short_header", {"", "QL\x01", "add"}, QUILLO_ERR_MALFORMED, 0, 0},
      {"other_version", {"", Header(9, 1, kId), "add"}, QUILLO_ERR_VERSION, QUILLO_PROTOCOL_VERSION, kId},
      {"reply_kind", {"", Header(QUILLO_PROTOCOL_VERSION, 2, kId), "add"}, QUILLO_ERR_MALFORMED, 0, kId},
      {"no_name", {"", header}, QUILLO_ERR_MALFORMED, 0, kId},
      {"empty_name", {"", header, ""}, QUILLO_ERR_MALFORMED, 0, kId},
      {"name_too_long", {"", header, std::string(QUILLO_NAME_MAX + 1, 'n')}, QUILLO_ERR_MALFORMED, 0, kId},
      {"empty_item", {"", header, "add", ""}, QUILLO_ERR_MALFORMED, 0, kId},
      {"bad_tag", {"", header, "add", "X1234"}, QUILLO_ERR_MALFORMED, 0, kId},
      {"nul_in_text", {"", header, "add", std::string("Sa\0b", 4)}, QUILLO_ERR_MALFORMED, 0, kId},
      {"item_too_large", {"", header, "add", "S" + std::string(QUILLO_ITEM_MAX + 1, 'x')},
       QUILLO_ERR_ITEM_SIZE, 0, kId},
      {"too_many_items", with_items(QUILLO_ITEMS_MAX + 1), QUILLO_ERR_TOO_MANY, 0, kId},
      {"endless_items", with_items(100 * QUILLO_ITEMS_MAX), QUILLO_ERR_TOO_MANY, 0, kId},
      {"unknown_procedure", {"", header, "nobody"}, QUILLO_ERR_UNKNOWN, 0, kId},
  };
}

TEST_P(ServerTest, BadRequestsGetErrorRepliesAndTheServerKeepsServing) {
  for (const BadRequest &bad : BadRequests()) {
    SCOPED_TRACE(bad.what);
    const std::vector<std::string> reply = RawExchange(endpoint_, bad.frames);
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0], "");
    EXPECT_EQ(reply[1], Header(QUILLO_PROTOCOL_VERSION, 2, bad.id));
    ASSERT_EQ(reply[2].size(), 8u);
    EXPECT_EQ(Int32At(reply[2], 0), bad.status);
    EXPECT_EQ(Int32At(reply[2], 4), bad.code);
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
  const std::string huge(QUILLO_FRAME_MAX + 1, 'h');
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

TEST_P(ServerTest, HandlersRunInParallelOnSeveralWorkers) {
  std::atomic<int> met{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kWorkers; ++c) {
    threads.emplace_back([&] {
      quillo::Client client;
      quillo::Reply reply;
      int32_t answer = 0;
      if (client.Open(endpoint_.c_str(), kTimeoutMs) == QUILLO_OK &&
          client.Call(quillo::Request("meet"), &reply) == QUILLO_OK && reply.NextInt(&answer) == QUILLO_OK) {
        met += answer;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(met, kWorkers);
}

TEST_P(ServerTest, PingAnswersTheServersProcessId) {
  int pid = 0;
  EXPECT_EQ(client_.Ping(&pid), QUILLO_OK);
  EXPECT_EQ(pid, getpid());
}

INSTANTIATE_TEST_SUITE_P(Transports, ServerTest, ::testing::Values(Transport::kIpc, Transport::kTcp),
                         quillo::testing::TransportName);

TEST(RegistrationTest, RefusesMissingAndReservedNames) {
  EXPECT_EQ(proxy_regist_fun(nullptr, Add), QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(proxy_regist_fun("add", nullptr), QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(proxy_regist_fun("", Add), QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(proxy_regist_fun(std::string(QUILLO_NAME_MAX + 1, 'n').c_str(), Add), QUILLO_ERR_ARGUMENT);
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
  EXPECT_NE(errors.find("QUILLO_WORKERS must be a whole number from 1 to 256"), std::string::npos) << errors;
  quillo::Client client;
  quillo::Reply reply;
  int32_t sum = 0;
  ASSERT_EQ(client.Open(endpoint.c_str(), kTimeoutMs), QUILLO_OK);
  ASSERT_EQ(client.Call(quillo::Request("add").Int(2).Int(2), &reply), QUILLO_OK);
  EXPECT_EQ(reply.NextInt(&sum), QUILLO_OK);
  EXPECT_EQ(sum, 4);
}

}  // namespace
