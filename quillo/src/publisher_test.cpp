// publisher_test.cpp: the publish socket as a host and its subscribers see
// it, over ipc and tcp loopback, and the queue that feeds it.
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include "publish_queue.h"
#include "publisher.h"
#include "quillo.h"
#include "quillo_client.h"
#include "test_endpoints.h"

namespace {

using quillo::testing::MakeEndpoint;
using quillo::testing::Transport;

// Generous bounds that only a broken publisher reaches; no test passes or fails on time.
constexpr int kTimeoutMs = 20000;
constexpr auto kGuard = std::chrono::seconds(20);
constexpr auto kPollPause = std::chrono::milliseconds(5);
constexpr int kMessages = 2000;
constexpr int kFlood = 200000;
constexpr int kMarkerWaitMs = 100;

int Nothing(void *) { return 0; }

// Checks before it sleeps, so a condition already true costs no pause. The deadline is looked at
// only between checks: a condition that blocks can run past kGuard.
bool Eventually(const std::function<bool()> &condition) {
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(kPollPause);
  }
  return true;
}

class PublisherTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    endpoint_ = MakeEndpoint(GetParam(), dir_);
    // Set before the registration, since nothing else in the fixture tells the library where to
    // serve.
    setenv("QUILLO_ENDPOINT", endpoint_.c_str(), 1);
    ASSERT_EQ(quillo_register("nothing", Nothing, QUILLO_READS), QUILLO_OK);
    ASSERT_EQ(client_.Open(endpoint_.c_str(), kTimeoutMs), QUILLO_OK);
  }
  void TearDown() override { quillo_stop(); }

  // Asks over the request socket, because with tcp the system picks the port at bind and only the
  // server knows it.
  std::string PublishEndpoint() {
    quillo::Reply reply;
    std::string endpoint;
    if (client_.Call(quillo::Request("quillo.publisher"), &reply) != QUILLO_OK) return "";
    if (reply.status() != QUILLO_OK || reply.NextString(&endpoint) != QUILLO_OK) return "";
    return endpoint;
  }

  // A subscriber to everything, counted by the server before it returns.
  zmq::socket_t Subscribe(int expected_subscribers) {
    zmq::socket_t socket(context_, zmq::socket_type::sub);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, kTimeoutMs);
    socket.set(zmq::sockopt::subscribe, "");
    socket.connect(PublishEndpoint());
    // A publisher drops what no subscription matches, so a message published before this count is
    // reached could miss the new socket. The count is the total, earlier subscribers included.
    EXPECT_TRUE(Eventually([&] { return quillo_subscribers() == expected_subscribers; }));
    return socket;
  }

  // Declared first and so destroyed last, after the client and the context that may use a socket
  // file in it.
  TempDir dir_;
  std::string endpoint_;
  quillo::Client client_;
  zmq::context_t context_;
};

TEST_P(PublisherTest, AnswersAnEndpointBesideTheRequestEndpoint) {
  const std::string endpoint = PublishEndpoint();
  if (GetParam() == Transport::kIpc) {
    EXPECT_EQ(endpoint, endpoint_ + ".pub");
  } else {
    const std::string host = endpoint_.substr(0, endpoint_.rfind(':') + 1);
    EXPECT_TRUE(endpoint.starts_with(host)) << endpoint;
    EXPECT_NE(endpoint, endpoint_);
  }
}

TEST_P(PublisherTest, EverySubscriberReceivesEveryMessageInOrder) {
  zmq::socket_t first = Subscribe(1);
  zmq::socket_t second = Subscribe(2);
  // Nobody reads until all are published, so the queue and the sockets have to hold the whole run
  // between them: the numbers 0 to 1999, 6890 bytes of text.
  for (int i = 0; i < kMessages; ++i) {
    const std::string text = std::to_string(i);
    ASSERT_EQ(quillo_publish(text.data(), static_cast<int>(text.size())), QUILLO_OK);
  }
  for (zmq::socket_t *socket : {&first, &second}) {
    for (int i = 0; i < kMessages; ++i) {
      zmq::message_t message;
      ASSERT_TRUE(socket->recv(message)) << "message " << i;
      // Comparing with the index catches loss, repetition and reordering alike: with 5 lost, "6"
      // would arrive at i = 5.
      ASSERT_EQ(message.to_string(), std::to_string(i));
    }
  }
  second.close();
  EXPECT_TRUE(Eventually([] { return quillo_subscribers() == 1; }));
  first.close();
  EXPECT_TRUE(Eventually([] { return quillo_subscribers() == 0; }));
}

// A subscriber that never reads holds at most its high-water mark; every
// publish answers at once, and a later subscriber is served as usual.
TEST_P(PublisherTest, ASubscriberThatNeverReadsHoldsNobodyUp) {
  zmq::socket_t stalled = Subscribe(1);
  const std::string text(100, 'x');
  // 200000 messages of 100 bytes offer 20 MB, while `stalled` stays open and unread to the end.
  for (int i = 0; i < kFlood; ++i) {
    const int rc = quillo_publish(text.data(), static_cast<int>(text.size()));
    ASSERT_TRUE(rc == QUILLO_OK || rc == QUILLO_ERR_FULL) << quillo_status_name(rc);
  }
  zmq::socket_t fresh = Subscribe(2);
  // The rest of the flood may fill its share too and push out a marker, so
  // the marker goes again until one arrives.
  fresh.set(zmq::sockopt::rcvtimeo, kMarkerWaitMs);
  EXPECT_TRUE(Eventually([&] {
    if (quillo_publish("end", 3) != QUILLO_OK) return false;
    zmq::message_t message;
    // Skips leftovers of the flood; a wait of kMarkerWaitMs without a message ends the loop, and
    // the next try publishes a new marker.
    while (fresh.recv(message)) {
      if (message.to_string() == "end") return true;
    }
    return false;
  }));
}

TEST_P(PublisherTest, RefusesBadMessagesAndPublishesNothingOnceStopped) {
  EXPECT_EQ(quillo_publish(nullptr, 1), QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(quillo_publish("x", -1), QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(quillo_publish(nullptr, 0), QUILLO_OK);
  // Brings the count to 1, so that the 0 after the stop shows a reset. That 0 is read without a
  // wait: it must hold as soon as quillo_stop returns.
  zmq::socket_t subscriber = Subscribe(1);
  ASSERT_EQ(quillo_stop(), QUILLO_OK);
  EXPECT_EQ(quillo_publish("x", 1), QUILLO_ERR_NOT_SERVING);
  EXPECT_EQ(quillo_subscribers(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, PublisherTest,
                         ::testing::Values(Transport::kIpc, Transport::kTcp),
                         quillo::testing::TransportName);

TEST(PublishEndpoint, HonoursTheSettingOverTheDerivedOne) {
  TempDir dir;
  const std::string endpoint = MakeEndpoint(Transport::kIpc, dir);
  // Differs from the derived name, the endpoint plus ".pub", so only the setting can produce this
  // answer.
  const std::string publish = "ipc://" + dir.path() + "/feed";
  setenv("QUILLO_ENDPOINT", endpoint.c_str(), 1);
  setenv("QUILLO_PUBLISH_ENDPOINT", publish.c_str(), 1);
  ASSERT_EQ(quillo_register("nothing", Nothing, QUILLO_READS), QUILLO_OK);
  quillo::Client client;
  ASSERT_EQ(client.Open(endpoint.c_str(), kTimeoutMs), QUILLO_OK);
  quillo::Reply reply;
  std::string answered;
  ASSERT_EQ(client.Call(quillo::Request("quillo.publisher"), &reply), QUILLO_OK);
  ASSERT_EQ(reply.NextString(&answered), QUILLO_OK);
  EXPECT_EQ(answered, publish);
  quillo_stop();
  // The variable would outlive the test in this process and override the derived endpoint in later
  // ones.
  unsetenv("QUILLO_PUBLISH_ENDPOINT");
}

TEST(PublishEndpoint, IsDerivedFromTheRequestEndpoint) {
  EXPECT_EQ(quillo::DerivedPublishEndpoint("ipc:///run/var/sock"), "ipc:///run/var/sock.pub");
  EXPECT_EQ(quillo::DerivedPublishEndpoint("tcp://127.0.0.1:7411"), "tcp://127.0.0.1:*");
  // The colons inside the brackets must survive: only the last one starts the port.
  EXPECT_EQ(quillo::DerivedPublishEndpoint("tcp://[::1]:7411"), "tcp://[::1]:*");
}

// Without a thread to drain it, the queue's bound shows exactly.
TEST(PublishQueue, DropsAndCountsWhatFindsItFull) {
  constexpr size_t kLimit = 100;
  const std::string sixty(60, 'x');
  quillo::PublishQueue queue;
  EXPECT_EQ(queue.Push("x", 1), QUILLO_ERR_NOT_SERVING);
  std::string error;
  ASSERT_TRUE(queue.Open("ipc://unused", kLimit, &error)) << error;
  EXPECT_EQ(queue.Push(sixty.data(), 60), QUILLO_OK);
  // 60 + 60 = 120 exceeds the limit of 100, so the second message is dropped and the first stays.
  EXPECT_EQ(queue.Push(sixty.data(), 60), QUILLO_ERR_FULL);
  // 101 bytes could not fit even an empty queue, so this gets a code of its own and is not a drop:
  // the count stays at 1.
  EXPECT_EQ(queue.Push(std::string(kLimit + 1, 'x').data(), kLimit + 1), QUILLO_ERR_TOO_LONG);
  EXPECT_EQ(queue.dropped(), 1u);
  std::deque<std::string> taken;
  queue.TakeAll(&taken);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken.front(), sixty);
  // Fits again because TakeAll gave the 60 bytes back.
  EXPECT_EQ(queue.Push(sixty.data(), 60), QUILLO_OK);
  queue.Close();
  EXPECT_EQ(queue.Push("x", 1), QUILLO_ERR_NOT_SERVING);
}

}  // namespace
