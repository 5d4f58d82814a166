// feed_handlers_test.cpp: the procedures after the eleven as a peer sees
// them, through the scripted remote-call library: snapshot pages, changes and
// subscribe positions, batches with a result per item, save, lock, describe
// and the statistics.
#include "remote/feed_handlers.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "feed/feed_setup.h"
#include "frame/library_state.h"
#include "manage/var_manage.h"
#include "remote/procedure_stats.h"
#include "testing/doubles/scripted_remote.h"
#include "testing/registry_insides.h"
#include "testing/var_test.h"

namespace {

using Reply = std::vector<std::string>;

// The length is passed explicitly so that zero bytes survive: 0 becomes eight zero bytes, not an
// empty text. ServeChanges pops epochs and positions as eight raw bytes in this machine's order.
std::string Wide(uint64_t value) {
  return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

// "P:<int>" for 4-byte params, "W:<number>" for 8-byte ones, "S:<text>".
Reply Items(const std::vector<ScriptedRemote::Item> &items) {
  Reply shown;
  for (const ScriptedRemote::Item &item : items) {
    // Only the size tells a wide number from an int, since both arrive as params; memcpy reads it
    // because a string's bytes need not be aligned for a uint64_t.
    if (item.kind == kScriptString) {
      shown.push_back("S:" + item.bytes);
    } else if (item.bytes.size() == sizeof(uint64_t)) {
      uint64_t value = 0;
      memcpy(&value, item.bytes.data(), sizeof value);
      shown.push_back("W:" + std::to_string(value));
    } else {
      shown.push_back("P:" + std::to_string(item.AsInt()));
    }
  }
  return shown;
}

// Three variables: 101 speed (real 12.5), 102 flag (integer 1), 103 label
// (text "idle", persistent), saved so that the registry starts clean.
class FeedHandlersTest : public VarTest {
 protected:
  // The creation order fixes the ids 101 to 103 that the tests write out. A derived fixture that
  // presets a setting must do so before calling this, because var_init reads the settings.
  void SetUp() override {
    VarTest::SetUp();
    var_init();
    for (const var_info &made :
         {MakeRecord("speed", "motor speed", "12.5"), MakeRecord("flag", "", "1"),
          MakeRecord("label", "state", "idle", 1)}) {
      var_info record = made;
      ASSERT_EQ(create_var(&record), VAR_OK);
    }
    ASSERT_EQ(var_save(), VAR_OK);
  }

  // Parameters are queued on remote_ beforehand. A handler answers 0 even when its reply carries
  // an error result, so anything else here means that the request itself could not be popped.
  Reply Call(const char *procedure) {
    EXPECT_EQ(remote_.Call(procedure), 0);
    return Items(remote_.Reply());
  }

  std::string Epoch() const { return "W:" + std::to_string(var_feed_epoch()); }

  // A snapshot page's header, checked; answers the page's sequence number.
  uint64_t SnapshotSeq(const Reply &reply) const {
    EXPECT_GE(reply.size(), 5u);
    EXPECT_EQ(reply[0], "P:0");
    EXPECT_EQ(reply[1], Epoch());
    // The third item is the sequence number; substr drops its "W:" mark.
    return std::stoull(reply[2].substr(2));
  }

  Reply Changes(uint64_t epoch, uint64_t after, int32_t max) {
    remote_.Param(Wide(epoch)).Param(Wide(after)).Param(max);
    return Call("changes");
  }

  ScriptedRemote remote_;
};

TEST_F(FeedHandlersTest, SnapshotPagesCoverEveryVariableWithItsState) {
  // Locked before the first page, so flag's fifth field (name, value, id, type, locked, persist)
  // reads 1 while speed's reads 0.
  ipvar_lock(get_ipvar(102));
  remote_.Param(0).Param(2);
  const Reply first = Call("snapshot");
  const uint64_t seq = SnapshotSeq(first);
  // SnapshotSeq has checked the items before index 3. A limit of 2 over three variables gives more
  // = 1 and count = 2.
  EXPECT_EQ(Reply(first.begin() + 3, first.end()),
            (Reply{"P:1", "P:2",                                              // more, count
                   "S:speed", "S:12.50000000", "P:101", "P:2", "P:0", "P:0",  //
                   "S:flag", "S:1", "P:102", "P:1", "P:1", "P:0"}));

  // A page resumes after the last id already seen: beyond 102 only 103 is left, so more is 0 and
  // count is 1.
  remote_.Param(102).Param(2);
  const Reply last = Call("snapshot");
  EXPECT_EQ(SnapshotSeq(last), seq) << "nothing changed between the pages";
  EXPECT_EQ(Reply(last.begin() + 3, last.end()),
            (Reply{"P:0", "P:1", "S:label", "S:idle", "P:103", "P:0", "P:0", "P:1"}));

  // A limit of 0 is a bad parameter, and a failed snapshot pushes its result alone, without epoch
  // or count.
  remote_.Param(0).Param(0);
  EXPECT_EQ(Call("snapshot"), (Reply{"P:-1000"}));
}

TEST_F(FeedHandlersTest, ChangesAfterASnapshotAreExactlyTheLaterEvents) {
  // The snapshot does more than supply a position: it takes the remote lease, which makes the
  // journal record the two writes below as seq + 1 and seq + 2.
  remote_.Param(0).Param(10);
  const uint64_t seq = SnapshotSeq(Call("snapshot"));
  set_int_var("flag", 7);
  set_var("label", "busy");
  const uint64_t epoch = var_feed_epoch();
  const std::string s1 = "W:" + std::to_string(seq + 1), s2 = "W:" + std::to_string(seq + 2);

  // The header carries the feed's newest position, then the count; each event adds six items:
  // sequence, id, kind, type, name and value.
  EXPECT_EQ(Changes(epoch, seq, 10), (Reply{"P:0", Epoch(), s2, "P:2",                   //
                                            s1, "P:102", "P:1", "P:1", "S:flag", "S:7",  //
                                            s2, "P:103", "P:1", "P:0", "S:label", "S:busy"}));
  // With max 1 only the first of the two events comes back: four header items and six for the
  // event.
  EXPECT_EQ(Changes(epoch, seq, 1).size(), 4u + 6);
  EXPECT_EQ(Changes(epoch, seq + 2, 10), (Reply{"P:0", Epoch(), s2, "P:0"}));
  // A missed reply still carries the current epoch and position, with a count of 0, whereas the
  // parameter error at the end of this test carries nothing but its result.
  EXPECT_EQ(Changes(epoch + 1, seq, 10), (Reply{"P:-1001", Epoch(), s2, "P:0"}))
      << "another epoch: a restart";
  EXPECT_EQ(Changes(epoch, seq + 3, 10), (Reply{"P:-1001", Epoch(), s2, "P:0"}))
      << "a position from the future";
  EXPECT_EQ(Changes(epoch, seq, 0), (Reply{"P:-1000"}));
}

// Writes made before any remote peer read the feed carry no numbers; a
// position from then must read as missed.
TEST_F(FeedHandlersTest, APositionFromBeforeTheFeedWasFollowedIsMissed) {
  set_int_var("flag", 3);
  // The epoch is the current one, so the miss comes from the position 0 and not from the epoch
  // check.
  EXPECT_EQ(Changes(var_feed_epoch(), 0, 10)[0], "P:-1001");
}

TEST_F(FeedHandlersTest, SubscribeAnswersWhatIsThereAndGivesUpAfterItsWait) {
  remote_.Param(0).Param(10);
  const uint64_t seq = SnapshotSeq(Call("snapshot"));
  // Nothing lies after seq, so the 1 ms wait runs out. That is no error: the result is 0, with the
  // position unchanged and no events.
  remote_.Param(Wide(var_feed_epoch())).Param(Wide(seq)).Param(10).Param(1);
  EXPECT_EQ(Call("subscribe"), (Reply{"P:0", Epoch(), "W:" + std::to_string(seq), "P:0"}));
  set_int_var("flag", 0);
  // The event is already past seq when the request arrives, so the handler skips the wait however
  // long a wait was asked for.
  remote_.Param(Wide(var_feed_epoch())).Param(Wide(seq)).Param(10).Param(60000);
  EXPECT_EQ(Call("subscribe").size(), 4u + 6);
  remote_.Param(Wide(var_feed_epoch())).Param(Wide(seq)).Param(10).Param(-1);
  EXPECT_EQ(Call("subscribe"), (Reply{"P:-1000"}));
}

TEST_F(FeedHandlersTest, BatchesAnswerEachItemByIdOrName) {
  ipvar_lock(get_ipvars("label"));
  // The items are flag by name, speed by id, a locked variable and an unknown name. Each gets its
  // own result (0, 0, -984, -988) and a refused item stops neither the others nor the batch.
  remote_.Param(4)
      .Param(0)
      .String("flag")
      .String("5")
      .Param(101)
      .String("")
      .String("2.5")
      .Param(0)
      .String("label")
      .String("x")
      .Param(0)
      .String("nosuch")
      .String("1");
  EXPECT_EQ(Call("batch_set"), (Reply{"P:0", "P:4", "P:0", "P:0", "P:-984", "P:-988"}));

  // An id other than 0 wins over the name, with no falling back: 999 beside "flag" is not found,
  // and its type and value stay at 0 and empty.
  remote_.Param(3).Param(102).String("").Param(0).String("speed").Param(999).String("flag");
  EXPECT_EQ(Call("batch_get"), (Reply{"P:0", "P:3", "P:0", "P:1", "S:5", "P:0", "P:2",
                                      "S:2.50000000", "P:-988", "P:0", "S:"}));

  // Counts of 0 and 1001 lie just outside the allowed 1 to 1000. PopBatch refuses them before
  // popping an item, so none are queued.
  remote_.Param(0);
  EXPECT_EQ(Call("batch_get"), (Reply{"P:-1000"}));
  remote_.Param(1001);
  EXPECT_EQ(Call("batch_set"), (Reply{"P:-1000"}));
  // A request cut short is refused whole and changes nothing.
  remote_.Param(2).Param(0).String("flag").String("9");
  // The second item is missing, so a pop fails. All items are popped before the first is written,
  // which is why flag keeps its 5.
  EXPECT_NE(remote_.Call("batch_set"), 0);
  EXPECT_EQ(get_int_var("flag"), 5);
}

TEST_F(FeedHandlersTest, SaveLockUnlockAndDescribe) {
  set_var("label", "busy");
  EXPECT_EQ(Call("save"), (Reply{"P:0"}));
  remote_.Param(0).String("flag");
  EXPECT_EQ(Call("lock_var"), (Reply{"P:0"}));
  // The lock belongs to the variable, not to the peer that set it, so a local write is refused
  // too.
  EXPECT_EQ(set_int_var("flag", 3), VAR_ERR_LOCKED);

  remote_.Param(102).String("");
  EXPECT_EQ(Call("describe_var"),
            (Reply{"P:0", "P:102", "P:1", "P:1", "P:0", "S:flag", "S:", "S:1", "S:1"}));
  remote_.Param(0).String("label");
  // The last text is initval: for this persistent variable it reads "busy", the value set and
  // saved above, not the "idle" it was created with.
  EXPECT_EQ(Call("describe_var"),
            (Reply{"P:0", "P:103", "P:0", "P:0", "P:1", "S:label", "S:state", "S:busy", "S:busy"}));

  remote_.Param(102).String("");
  EXPECT_EQ(Call("unlock_var"), (Reply{"P:0"}));
  EXPECT_EQ(set_int_var("flag", 3), VAR_OK);
  remote_.Param(0).String("nosuch");
  EXPECT_EQ(Call("lock_var"), (Reply{"P:-988"}));
  remote_.Param(0).String("nosuch");
  EXPECT_EQ(Call("describe_var"), (Reply{"P:-988"}));
}

TEST_F(FeedHandlersTest, StatsCountCallsErrorsAndTheFeed) {
  remote_.String("flag");
  Call("get_var");
  remote_.String("nosuch");
  Call("get_var");
  remote_.Param(0).Param(10);
  Call("snapshot");
  set_int_var("flag", 4);

  const Reply stats = Call("stats");
  ASSERT_GE(stats.size(), 2u);
  EXPECT_EQ(stats[0], "P:0");
  // The eleven and the ten of kFeedProcedures; adding a procedure changes this number.
  EXPECT_EQ(stats[1], "P:21");
  // Finds the index of a name; a procedure's calls and errors, or a counter's value, follow it. A
  // missing name fails the test and answers 0, which keeps the next index within the reply.
  auto at = [&](const std::string &name) {
    for (size_t i = 0; i < stats.size(); ++i)
      if (stats[i] == "S:" + name) return i;
    ADD_FAILURE() << name << " missing";
    return size_t{0};
  };
  const size_t get_var = at("get_var");
  EXPECT_EQ(stats[get_var + 1], "W:2");  // calls
  EXPECT_EQ(stats[get_var + 2], "W:1");  // errors: the unknown name
  // SetUp created three variables locally; only calls through the remote library count.
  EXPECT_EQ(stats[at("create_var") + 1], "W:0");
  EXPECT_EQ(stats[at("feed_epoch") + 1], Epoch());
  // Only the write after the snapshot was recorded; the creations came before anyone followed the
  // feed.
  EXPECT_EQ(stats[at("feed_events") + 1], "W:1");
  EXPECT_EQ(stats[at("feed_followers") + 1], "W:1");
  EXPECT_EQ(stats[at("feed_journal") + 1], "W:16384");
}

// For access roles: which procedures change nothing.
TEST_F(FeedHandlersTest, EachProcedureIsMarkedReadOnlyOrWriting) {
  for (const char *reads : {"get_var", "get_var_list", "snapshot", "changes", "subscribe",
                            "batch_get", "describe_var", "stats"})
    EXPECT_FALSE(ProcedureWrites(reads)) << reads;
  // An unknown name counts as writing, so a role limited to reading is not granted it by default.
  for (const char *writes : {"set_var", "create_var", "wait_int_var", "batch_set", "save",
                             "lock_var", "unlock_var", "no_such_procedure"})
    EXPECT_TRUE(ProcedureWrites(writes)) << writes;
}

class WaitingSubscribeTest : public FeedHandlersTest {
 protected:
  void SetUp() override {
    // Must precede the base SetUp, since the limit is read once, at registration inside var_init.
    // A limit of 1 lets a single request wait.
    config_.Preset("var", "feed_waiters", "1");
    FeedHandlersTest::SetUp();
  }
  PresetConfig config_;
};

// A subscribe held for a change answers with it, whether the change came
// before the request began to wait or while it waited.
TEST_F(WaitingSubscribeTest, AHeldSubscribeAnswersWithTheChange) {
  remote_.Param(0).Param(10);
  const uint64_t seq = SnapshotSeq(Call("snapshot"));
  Reply reply;
  // Until the join, remote_ and reply belong to this thread. The handler caps the 600000 ms at
  // 1000, and a write that lands first leaves the position beyond seq, so no wait begins.
  std::thread subscriber([&] {
    remote_.Param(Wide(var_feed_epoch())).Param(Wide(seq)).Param(10).Param(600000);
    reply = Call("subscribe");
  });
  set_int_var("flag", 9);
  subscriber.join();
  ASSERT_EQ(reply.size(), 4u + 6) << "one event";
  EXPECT_EQ(reply.back(), "S:9");
}

class ShortLeaseTest : public FeedHandlersTest {
 protected:
  void SetUp() override {
    config_.Preset("var", "feed_lease", "0");
    FeedHandlersTest::SetUp();
  }
  PresetConfig config_;
};

// With no remote request reading the feed for the lease, the host stops
// recording; a peer that comes back is told that it missed events.
TEST_F(ShortLeaseTest, AfterTheLeaseRunsOutWritesAreNotRecordedAndOldPositionsAreMissed) {
  remote_.Param(0).Param(10);
  const uint64_t seq = SnapshotSeq(Call("snapshot"));
  while (RemoteFollowing()) std::this_thread::yield();
  EXPECT_EQ(RegistryInsides::Listener(CVarManage::Instance()), nullptr);
  set_int_var("flag", 5);
  // This request takes a new lease in the same epoch, but the write before it left no event, so
  // the old position cannot be answered exactly.
  EXPECT_EQ(Changes(var_feed_epoch(), seq, 10)[0], "P:-1001");
}

// Between var_deinit clearing the flag and the remote-call library going.
TEST_F(FeedHandlersTest, EveryProcedureAnswersNotInitialisedWhileGoingDown) {
  // The handlers pop their parameters before looking at the library's state, so the requests below
  // are still complete ones. The epoch 1 is arbitrary, as no feed is reached to compare it with.
  ASSERT_TRUE(MarkDeinitialised());
  remote_.Param(0).Param(10);
  EXPECT_EQ(Call("snapshot"), (Reply{"P:-996"}));
  EXPECT_EQ(Changes(1, 0, 10), (Reply{"P:-996"}));
  remote_.Param(1).Param(0).String("flag");
  EXPECT_EQ(Call("batch_get"), (Reply{"P:-996"}));
  remote_.Param(1).Param(0).String("flag").String("1");
  EXPECT_EQ(Call("batch_set"), (Reply{"P:-996"}));
  EXPECT_EQ(Call("save"), (Reply{"P:-996"}));
  remote_.Param(0).String("flag");
  EXPECT_EQ(Call("lock_var"), (Reply{"P:-996"}));
  remote_.Param(0).String("flag");
  EXPECT_EQ(Call("describe_var"), (Reply{"P:-996"}));
  EXPECT_EQ(Call("stats"), (Reply{"P:-996"}));
  ASSERT_TRUE(MarkStarting());
  FinishStart();
  // Still the value from SetUp, although the refused batch_set sent a 1 as well.
  EXPECT_EQ(get_int_var("flag"), 1);
}

}  // namespace
