// server_access_test.cpp: the server's access control as peers meet it:
// real clients with real keys over TCP on the loopback, against handlers
// registered as reading or writing, and the counters of what was refused.
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <zmq.hpp>

#include "client_keys.h"
#include "handler_table.h"
#include "quillo.h"
#include "quillo_client.h"
#include "server.h"
#include "test_keys.h"
#include "testing/loopback_port.h"

namespace quillo {
namespace {

// Generous: only a broken server makes a call wait this long.
constexpr int kTimeoutMs = 20000;

std::atomic<int> calls{0};

int Answer(void *ctx) {
  ++calls;
  const int32_t value = 7;
  return quillo_push_param(ctx, &value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                           0);
}

class ServerAccessTest : public ::testing::Test {
 protected:
  // The reply status of one call of `procedure` by the peer with key pair `key`.
  int CallAs(const std::string &key, const char *procedure) {
    Client client;
    EXPECT_EQ(client.OpenWithKeys(endpoint_.c_str(), kTimeoutMs, keys_.secret(key).c_str(),
                                  keys_.public_file("host").c_str()),
              QUILLO_OK);
    Reply reply;
    const int rc = client.Call(Request(procedure), &reply);
    return rc != QUILLO_OK ? rc : reply.status();
  }

  int PingAs(const std::string &key) {
    Client client;
    EXPECT_EQ(client.OpenWithKeys(endpoint_.c_str(), kTimeoutMs, keys_.secret(key).c_str(),
                                  keys_.public_file("host").c_str()),
              QUILLO_OK);
    int pid = 0;
    return client.Ping(&pid);
  }

  // The environment's settings, with this test's endpoint and keys.
  ServerSettings Settings() const {
    ServerSettings settings = ReadServerSettings();
    settings.endpoint = endpoint_;
    settings.security = {keys_.secret("host"), keys_.list(), false, ""};
    return settings;
  }

  testing::TestKeys keys_;
  std::string endpoint_ = FreeLoopbackEndpoint();
};

// Through the host's functions, as libvar registers: proxy_regist_fun
// registers a procedure that writes, quillo_register says which.
TEST_F(ServerAccessTest, ReadersCallOnlyReadingProceduresWritersCallAll) {
  setenv("QUILLO_ENDPOINT", endpoint_.c_str(), 1);
  setenv("QUILLO_SECRET_KEY_FILE", keys_.secret("host").c_str(), 1);
  setenv("QUILLO_CLIENT_KEYS_FILE", keys_.list().c_str(), 1);
  ASSERT_EQ(quillo_register("look", Answer, QUILLO_READS), QUILLO_OK);
  ASSERT_EQ(quillo_register("change", Answer, QUILLO_WRITES), QUILLO_OK);
  ASSERT_EQ(proxy_regist_fun("legacy", Answer), QUILLO_OK);
  EXPECT_EQ(quillo_register("odd", Answer, 2), QUILLO_ERR_ARGUMENT);

  EXPECT_EQ(CallAs("reader", "look"), QUILLO_OK);
  EXPECT_EQ(PingAs("reader"), QUILLO_OK);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(CallAs("reader", "change"), QUILLO_ERR_DENIED);
  EXPECT_EQ(CallAs("reader", "legacy"), QUILLO_ERR_DENIED);
  EXPECT_EQ(calls.load(), 1);  // refused calls run nothing

  for (const char *procedure : {"look", "change", "legacy"})
    EXPECT_EQ(CallAs("writer", procedure), QUILLO_OK);
  EXPECT_EQ(PingAs("writer"), QUILLO_OK);
  EXPECT_EQ(calls.load(), 4);

  // The host's own key pair may read, so that the host can check itself.
  EXPECT_EQ(CallAs("host", "look"), QUILLO_OK);
  EXPECT_EQ(CallAs("host", "change"), QUILLO_ERR_DENIED);
  EXPECT_EQ(calls.load(), 5);

  EXPECT_EQ(CallAs("stranger", "look"), QUILLO_ERR_REFUSED);
  EXPECT_EQ(calls.load(), 5);
}

TEST_F(ServerAccessTest, RefusalsAndUnknownProceduresAreCounted) {
  HandlerTable handlers;
  PublishQueue queue;
  handlers.Set("change", Answer, ProcedureKind::kWrites);
  std::string error;
  const std::unique_ptr<Server> server = Server::Start(Settings(), handlers, queue, &error);
  ASSERT_NE(server, nullptr) << error;

  EXPECT_EQ(CallAs("reader", "change"), QUILLO_ERR_DENIED);
  EXPECT_EQ(CallAs("reader", "change"), QUILLO_ERR_DENIED);
  EXPECT_EQ(CallAs("writer", "nosuch"), QUILLO_ERR_UNKNOWN);
  EXPECT_EQ(CallAs("stranger", "change"), QUILLO_ERR_REFUSED);
  EXPECT_EQ(CallAs("writer", "change"), QUILLO_OK);

  const AccessCounters &counters = server->counters();
  EXPECT_EQ(counters.refused_calls.load(), 2u);
  EXPECT_EQ(counters.unknown_procedures.load(), 1u);
  // A refused peer may try its handshake again before it gives up.
  EXPECT_GE(counters.refused_handshakes.load(), 1u);
}

TEST_F(ServerAccessTest, ServerThatCannotBeProtectedDoesNotStart) {
  HandlerTable handlers;
  PublishQueue queue;
  std::string error;
  ServerSettings settings = Settings();
  settings.endpoint = "tcp://0.0.0.0:" + std::to_string(FreeLoopbackPort());
  settings.security = {};
  EXPECT_EQ(Server::Start(settings, handlers, queue, &error), nullptr);
  EXPECT_NE(error.find("without keys"), std::string::npos) << error;

  settings = Settings();
  settings.security.client_keys_file = keys_.dir() / "missing.keys";
  EXPECT_EQ(Server::Start(settings, handlers, queue, &error), nullptr);
  EXPECT_NE(error.find("missing.keys"), std::string::npos) << error;
}

TEST_F(ServerAccessTest, IpcSocketOfAServerIsOwnerOnly) {
  HandlerTable handlers;
  PublishQueue queue;
  std::string error;
  const std::string path = keys_.dir() / "var.sock";
  ServerSettings settings = Settings();
  settings.endpoint = "ipc://" + path;
  settings.security = {};
  const std::unique_ptr<Server> server = Server::Start(settings, handlers, queue, &error);
  ASSERT_NE(server, nullptr) << error;
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// The publish socket takes the same keys: a known key of either role
// receives, a stranger and a peer without keys never do.
TEST_F(ServerAccessTest, OnlyKnownKeysSubscribe) {
  // For receives that must fail: only how soon they fail depends on it.
  constexpr int kShortTimeoutMs = 300;
  HandlerTable handlers;
  PublishQueue queue;
  std::string error;
  const std::unique_ptr<Server> server = Server::Start(Settings(), handlers, queue, &error);
  ASSERT_NE(server, nullptr) << error;
  const std::string endpoint = queue.endpoint();
  const std::string host_key = keys_.public_file("host");
  quillo_subscriber *reader = nullptr, *stranger = nullptr, *keyless = nullptr;
  ASSERT_EQ(quillo_subscriber_open(endpoint.c_str(), keys_.secret("reader").c_str(),
                                   host_key.c_str(), &reader),
            QUILLO_OK);
  ASSERT_EQ(quillo_subscriber_open(endpoint.c_str(), keys_.secret("stranger").c_str(),
                                   host_key.c_str(), &stranger),
            QUILLO_OK);
  ASSERT_EQ(quillo_subscriber_open(endpoint.c_str(), nullptr, nullptr, &keyless), QUILLO_OK);
  char buffer[16];
  int length = 0;
  // Published until the reader's subscription has arrived.
  int rc = QUILLO_ERR_TIMEOUT;
  for (int tries = 0; rc == QUILLO_ERR_TIMEOUT && tries < kTimeoutMs / kShortTimeoutMs; ++tries) {
    ASSERT_EQ(queue.Push("news", 4), QUILLO_OK);
    rc = quillo_subscriber_receive(reader, kShortTimeoutMs, buffer, sizeof buffer, &length);
  }
  ASSERT_EQ(rc, QUILLO_OK);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length)), "news");
  EXPECT_EQ(queue.subscribers(), 1);
  for (quillo_subscriber *refused : {stranger, keyless}) {
    EXPECT_EQ(quillo_subscriber_receive(refused, kShortTimeoutMs, buffer, sizeof buffer, &length),
              QUILLO_ERR_TIMEOUT);
  }
  for (quillo_subscriber *subscriber : {reader, stranger, keyless})
    quillo_subscriber_close(subscriber);
}

// A peer that turns ZMTP heartbeats on gets its PINGs answered, sealed:
// its connection outlives many of its heartbeat timeouts and serves on.
TEST_F(ServerAccessTest, HeartbeatsOfAKeyedPeerAreAnswered) {
  HandlerTable handlers;
  PublishQueue queue;
  handlers.Set("look", Answer, ProcedureKind::kReads);
  std::string error;
  const std::unique_ptr<Server> server = Server::Start(Settings(), handlers, queue, &error);
  ASSERT_NE(server, nullptr) << error;
  zmq::context_t context;
  zmq::socket_t peer(context, zmq::socket_type::dealer);
  peer.set(zmq::sockopt::linger, 0);
  peer.set(zmq::sockopt::heartbeat_ivl, 20);
  peer.set(zmq::sockopt::heartbeat_timeout, 100);
  ClientKeys keys;
  ASSERT_TRUE(ReadClientKeys(keys_.secret("reader").c_str(), keys_.public_file("host").c_str(),
                             &keys, &error))
      << error;
  ApplyClientKeys(keys, peer);
  zmq::socket_t events(context, zmq::socket_type::pair);
  ASSERT_EQ(zmq_socket_monitor(peer.handle(), "inproc://heartbeats",
                               ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED),
            0);
  events.connect("inproc://heartbeats");
  peer.connect(endpoint_);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // 30 heartbeats, 6 timeouts
  int handshakes = 0;
  zmq::message_t event;
  while (events.recv(event, zmq::recv_flags::dontwait)) {
    uint16_t number = 0;
    std::memcpy(&number, event.data(), sizeof number);
    EXPECT_EQ(number, ZMQ_EVENT_HANDSHAKE_SUCCEEDED) << "the connection was dropped";
    ++handshakes;
    (void)events.recv(event);  // the endpoint
  }
  EXPECT_EQ(handshakes, 1);
  (void)zmq_socket_monitor(peer.handle(), nullptr, 0);
}

}  // namespace
}  // namespace quillo
