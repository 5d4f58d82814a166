// push_e2e_test.cpp: the change feed pushed by the real varhost to a
// subscriber on its publish socket, found through quillo.publisher. With
// nobody subscribed the journal records nothing; a subscriber hears where
// the stream starts, then every change once, in order, numbered without gaps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "quillo_client.h"
#include "tests/e2e/host_fixture.h"

namespace {

constexpr int kTimeoutMs = 20000;  // only a broken host reaches it
constexpr int kValues = 500;

// A pushed message, decoded (see docs/protocol.md).
struct Pushed {
  char kind = 0;
  uint64_t epoch = 0;
  uint64_t seq = 0;
  int32_t event_kind = 0, id = 0, type = 0;
  std::string name, value;
};

template <typename T>
bool Take(const char *&at, const char *end, T *value) {
  if (end - at < static_cast<long>(sizeof *value)) return false;
  std::memcpy(value, at, sizeof *value);
  at += sizeof *value;
  return true;
}

bool TakeText(const char *&at, const char *end, std::string *text) {
  uint32_t length = 0;
  if (!Take(at, end, &length) || end - at < static_cast<long>(length)) return false;
  text->assign(at, length);
  at += length;
  return true;
}

bool Decode(const zmq::message_t &message, Pushed *out) {
  const char *at = static_cast<const char *>(message.data());
  const char *end = at + message.size();
  if (!Take(at, end, &out->kind) || !Take(at, end, &out->epoch) || !Take(at, end, &out->seq))
    return false;
  if (out->kind != 'E') return at == end;
  return Take(at, end, &out->event_kind) && Take(at, end, &out->id) && Take(at, end, &out->type) &&
         TakeText(at, end, &out->name) && TakeText(at, end, &out->value) && at == end;
}

class PushEndToEndTest : public HostFixture {
 protected:
  zmq::socket_t Subscribe() {
    quillo::Client client;
    EXPECT_EQ(client.Open(endpoint_.c_str(), kTimeoutMs), QUILLO_OK);
    quillo::Reply reply;
    std::string publish;
    EXPECT_EQ(client.Call(quillo::Request("quillo.publisher"), &reply), QUILLO_OK);
    EXPECT_EQ(reply.NextString(&publish), QUILLO_OK);
    zmq::socket_t socket(context_, zmq::socket_type::sub);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, kTimeoutMs);
    socket.set(zmq::sockopt::subscribe, "");
    socket.connect(publish);
    return socket;
  }

  static Pushed Receive(zmq::socket_t &socket) {
    zmq::message_t message;
    Pushed pushed;
    EXPECT_TRUE(socket.recv(message));
    EXPECT_TRUE(Decode(message, &pushed)) << message.size() << " bytes";
    return pushed;
  }

  uint64_t JournalEvents() { return Ok({"stats"})["counters"].value("feed_events", uint64_t{99}); }

  zmq::context_t context_;
};

TEST_F(PushEndToEndTest, NobodySubscribedRecordsNothingAndASubscriberSeesEveryChangeInOrder) {
  Ok({"create", "speed", "--init", "0"});
  std::vector<std::string> set = {"set"};
  for (int value = 1; value <= kValues; ++value) set.push_back("speed=" + std::to_string(value));
  Ok(set);
  EXPECT_EQ(JournalEvents(), 0u);

  zmq::socket_t subscriber = Subscribe();
  // The stream starts with a discontinuity or a heartbeat: its position.
  Pushed first = Receive(subscriber);
  ASSERT_TRUE(first.kind == 'D' || first.kind == 'H') << first.kind;
  Ok(set);
  uint64_t position = first.seq;
  for (int value = 1; value <= kValues;) {
    const Pushed pushed = Receive(subscriber);
    ASSERT_EQ(pushed.epoch, first.epoch);
    if (pushed.kind != 'E') {
      EXPECT_LE(pushed.seq, position + 1);  // a heartbeat never runs ahead of what was pushed
      continue;
    }
    ASSERT_EQ(pushed.seq, position + 1);
    position = pushed.seq;
    EXPECT_EQ(pushed.name, "speed");
    EXPECT_EQ(pushed.value, std::to_string(value)) << "event " << pushed.seq;
    ++value;
  }
  EXPECT_GE(JournalEvents(), static_cast<uint64_t>(kValues));
}

}  // namespace
