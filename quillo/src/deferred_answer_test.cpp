// deferred_answer_test.cpp: handlers that answer after they return, as
// their peers see it over ipc, on one serving thread.
//
// The handler "later" defers and leaves its token to the test, which
// answers it when it chooses, from a thread of its own; "now" answers at
// once. Each pushes the value it popped, so the replies say whose they are.
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quillo.h"
#include "quillo_client.h"
#include "test_endpoints.h"

namespace {

using quillo::testing::MakeEndpoint;
using quillo::testing::Transport;

// Generous bounds that only a broken server reaches; no test passes or fails on time.
constexpr int kTimeoutMs = 20000;
constexpr int kFailureCode = 77;

int PopInt(void *ctx, int32_t *value) {
  return quillo_pop_param(ctx, value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                          0);
}
int PushInt(void *ctx, int32_t value) {
  return quillo_push_param(ctx, &value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                           0);
}

// What the handlers did, for the test to see and to answer.
struct Ledger {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int32_t, void *>> deferred;  // value, token
  std::vector<int32_t> run;                          // every value, in the order run
  int refused = 0;                                   // defers refused at the bound

  // Waits until `count` requests have run; false past the bound.
  bool WaitForRuns(size_t count) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(kTimeoutMs),
                            [&] { return run.size() >= count; });
  }
};
Ledger ledger;

void Note(int32_t value) {
  std::lock_guard hold(ledger.mutex);
  ledger.run.push_back(value);
  ledger.changed.notify_all();
}

// Defers; at the bound it answers now, with the value negated.
int Later(void *ctx) {
  int32_t value = 0;
  if (const int rc = PopInt(ctx, &value)) return rc;
  void *token = quillo_defer(ctx);
  if (token == nullptr) {
    {
      std::lock_guard hold(ledger.mutex);
      ++ledger.refused;
    }
    Note(value);
    return PushInt(ctx, -value);
  }
  EXPECT_EQ(quillo_defer(token), nullptr);  // a token cannot defer again
  {
    std::lock_guard hold(ledger.mutex);
    ledger.deferred.emplace_back(value, token);
  }
  Note(value);
  return QUILLO_DEFERRED;
}

int Now(void *ctx) {
  int32_t value = 0;
  if (const int rc = PopInt(ctx, &value)) return rc;
  Note(value);
  return PushInt(ctx, value);
}

// Answers every deferred call, last first, from another thread: pushes the
// value on the token and sends it, or fails it when the value is the
// failure code.
void AnswerAll() {
  std::vector<std::pair<int32_t, void *>> deferred;
  {
    std::lock_guard hold(ledger.mutex);
    deferred.swap(ledger.deferred);
  }
  std::thread answerer([&] {
    for (auto call = deferred.rbegin(); call != deferred.rend(); ++call) {
      if (call->first == kFailureCode) {
        EXPECT_EQ(quillo_answer(call->second, kFailureCode), QUILLO_OK);
      } else {
        EXPECT_EQ(PushInt(call->second, call->first), QUILLO_OK);
        EXPECT_EQ(quillo_answer(call->second, 0), QUILLO_OK);
      }
    }
  });
  answerer.join();
}

// Each reply's value, or its status when it carries none.
std::vector<int32_t> Receive(quillo::Client &client, int count) {
  std::vector<int32_t> values;
  for (int i = 0; i < count; ++i) {
    quillo::Reply reply;
    if (client.Receive(&reply) != QUILLO_OK) break;
    int32_t value = 0;
    if (reply.status() == QUILLO_ERR_HANDLER) {
      values.push_back(reply.code());
    } else if (reply.status() != QUILLO_OK || reply.NextInt(&value) != QUILLO_OK) {
      values.push_back(reply.status());
    } else {
      values.push_back(value);
    }
  }
  return values;
}

class DeferredAnswerTest : public ::testing::Test {
 protected:
  // One serving thread, so that a held one would hold every peer.
  void Serve(const char *max_deferred) {
    endpoint_ = MakeEndpoint(Transport::kIpc, dir_);
    setenv("QUILLO_ENDPOINT", endpoint_.c_str(), 1);
    setenv("QUILLO_WORKERS", "1", 1);
    if (max_deferred != nullptr) setenv("QUILLO_MAX_DEFERRED", max_deferred, 1);
    ASSERT_EQ(quillo_register("later", Later, QUILLO_WRITES), QUILLO_OK);
    ASSERT_EQ(quillo_register("now", Now, QUILLO_READS), QUILLO_OK);
  }

  void TearDown() override {
    AnswerAll();
    EXPECT_EQ(quillo_stop(), QUILLO_OK);
    unsetenv("QUILLO_MAX_DEFERRED");
    unsetenv("QUILLO_WORKERS");
    std::lock_guard hold(ledger.mutex);
    ledger.run.clear();
    ledger.refused = 0;
  }

  void Open(quillo::Client *client) {
    ASSERT_EQ(client->Open(endpoint_.c_str(), kTimeoutMs), QUILLO_OK);
  }

  TempDir dir_;
  std::string endpoint_;
};

// A peer's requests behind a deferred one run at once, but their replies
// come in the order of the requests, whatever the order of the answers;
// another peer is served meanwhile; an answer with a code reaches the peer
// as the handler's code.
TEST_F(DeferredAnswerTest, RepliesKeepEachPeersOrderWhileOthersAreServed) {
  Serve(nullptr);
  quillo::Client pipelining, other;
  Open(&pipelining);
  Open(&other);
  const std::vector<std::pair<const char *, int32_t>> requests = {
      {"later", 1}, {"now", 2}, {"later", kFailureCode}, {"now", 4}, {"later", 5}, {"now", 6}};
  for (const auto &[procedure, value] : requests)
    ASSERT_EQ(pipelining.Send(quillo::Request(procedure).Int(value)), QUILLO_OK);
  ASSERT_TRUE(ledger.WaitForRuns(requests.size()));

  quillo::Reply reply;
  int32_t value = 0;
  ASSERT_EQ(other.Call(quillo::Request("now").Int(100), &reply), QUILLO_OK);
  ASSERT_EQ(reply.NextInt(&value), QUILLO_OK);
  EXPECT_EQ(value, 100);

  AnswerAll();
  EXPECT_EQ(Receive(pipelining, static_cast<int>(requests.size())),
            (std::vector<int32_t>{1, 2, kFailureCode, 4, 5, 6}));
}

// With room for two, a third defer is refused and answered at once; a
// request whose reply would wait behind a deferred one waits unrun until
// answers make room, and then runs and is answered in order.
TEST_F(DeferredAnswerTest, TheBoundRefusesTheNewcomerAndDropsNoAnswer) {
  Serve("2");
  quillo::Client first, second, third;
  Open(&first);
  Open(&second);
  Open(&third);
  // Two peers' requests may arrive in either order: each is sent once the
  // one before it has run, so that the order run is the order sent.
  ASSERT_EQ(first.Send(quillo::Request("later").Int(1)), QUILLO_OK);
  ASSERT_TRUE(ledger.WaitForRuns(1));
  ASSERT_EQ(second.Send(quillo::Request("later").Int(2)), QUILLO_OK);
  ASSERT_TRUE(ledger.WaitForRuns(2));
  ASSERT_EQ(third.Send(quillo::Request("later").Int(3)), QUILLO_OK);
  EXPECT_EQ(Receive(third, 1), std::vector<int32_t>{-3});
  // Behind the first's deferred answer, with the bound reached.
  ASSERT_EQ(first.Send(quillo::Request("now").Int(4)), QUILLO_OK);
  quillo::Reply reply;
  ASSERT_EQ(third.Call(quillo::Request("now").Int(5), &reply), QUILLO_OK);
  {
    std::lock_guard hold(ledger.mutex);
    EXPECT_EQ(ledger.refused, 1);
    EXPECT_EQ(ledger.run, (std::vector<int32_t>{1, 2, 3, 5}));
  }
  AnswerAll();
  EXPECT_EQ(Receive(first, 2), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(Receive(second, 1), std::vector<int32_t>{2});
}

// A token answered after the server has stopped is let go, and a server
// started afresh defers again.
TEST_F(DeferredAnswerTest, AnAnswerAfterTheStopIsLetGo) {
  Serve(nullptr);
  quillo::Client client;
  Open(&client);
  ASSERT_EQ(client.Send(quillo::Request("later").Int(1)), QUILLO_OK);
  ASSERT_TRUE(ledger.WaitForRuns(1));
  ASSERT_EQ(quillo_stop(), QUILLO_OK);
  AnswerAll();

  Serve(nullptr);
  quillo::Client again;
  Open(&again);
  ASSERT_EQ(again.Send(quillo::Request("later").Int(2)), QUILLO_OK);
  ASSERT_TRUE(ledger.WaitForRuns(2));
  AnswerAll();
  EXPECT_EQ(Receive(again, 1), std::vector<int32_t>{2});
}

}  // namespace
