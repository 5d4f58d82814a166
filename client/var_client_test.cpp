// var_client_test.cpp: libvarclient against a real varhost on a loopback
// port: every procedure's typed function, the codes of its failures, and
// the watch across a restart of the host.
#include "var_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace {

// Drives the client library's functions through a live host and checks both their answers and what
// they leave in their output arguments. VarClientTest opens one client once the host is up;
// WatchTest adds a watch on the same endpoint, so that tests write through client_ and read the
// effect through watch_. Set-up runs from the base class down and tear-down the other way, so
// connections close before the host goes. Several tests count on a fresh host, whose first
// variable gets id 101. The keyed tests start a host of their own instead.
constexpr int32_t kTimeoutMs = 5000;
constexpr int32_t kWatchWaitMs = 5000;

// Fields not set here stay zero, the id among them. The texts must fit their fields with a
// terminator, as strcpy does not check: a name has room for 31 characters.
var_info Record(const char *name, const char *initval, int32_t persist = 0) {
  var_info info = {};
  std::strcpy(info.name, name);
  std::strcpy(info.desc, "test");
  std::strcpy(info.initval, initval);
  info.persist = persist;
  return info;
}

class VarClientTest : public HostFixture {
 protected:
  // The base class goes first because it provides the endpoint that the client opens.
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_EQ(var_client_open(endpoint_.c_str(), kTimeoutMs, &client_), VAR_OK);
  }
  void TearDown() override {
    var_client_close(client_);
    HostFixture::TearDown();
  }

  // Uses EXPECT so that it can still return a value: after a failed create that is 0, the id
  // Record left.
  int32_t Create(const char *name, const char *initval) {
    var_info info = Record(name, initval);
    EXPECT_EQ(var_client_create_var(client_, &info), VAR_OK) << name;
    return info.id;
  }

  std::string Get(const char *name) {
    // Starts as a text no test expects, so that a call that fails without writing a value also
    // shows in the caller's comparison.
    char value[VAR_TEXT_SIZE] = "?";
    EXPECT_EQ(var_client_get_var(client_, name, value), VAR_OK) << name;
    return value;
  }

  var_client *client_ = nullptr;
};

TEST_F(VarClientTest, TheElevenProceduresAnswerAsTheLibraryDoes) {
  var_info speed = Record("speed", "12.5", 1);
  ASSERT_EQ(var_client_create_var(client_, &speed), VAR_OK);
  // The first variable of a new host; later tests use 101 for their own first variable too.
  EXPECT_EQ(speed.id, 101);
  var_info again = Record("speed", "1");
  EXPECT_EQ(var_client_create_var(client_, &again), VAR_ERR_NAME_EXISTS);
  var_info bad = Record("9lives", "1");
  EXPECT_EQ(var_client_create_var(client_, &bad), VAR_ERR_BAD_NAME);
  const int32_t mode = Create("mode", "auto");

  int32_t id = 0;
  EXPECT_EQ(var_client_get_var_id(client_, "mode", &id), VAR_OK);
  EXPECT_EQ(id, mode);
  EXPECT_EQ(var_client_get_var_id(client_, "nosuch", &id), VAR_ERR_NOT_FOUND);

  // The id picks the record and the rest replaces it, so the variable changes its name and keeps
  // its id.
  var_info renamed = Record("velocity", "3", 1);
  renamed.id = speed.id;
  ASSERT_EQ(var_client_update_var(client_, &renamed), VAR_OK);
  var_info info = {};
  ASSERT_EQ(var_client_get_var_info(client_, speed.id, &info), VAR_OK);
  EXPECT_STREQ(info.name, "velocity");
  EXPECT_STREQ(info.initval, "3");
  EXPECT_EQ(info.id, speed.id);
  EXPECT_EQ(var_client_get_var_info(client_, 999, &info), VAR_ERR_NOT_FOUND);

  var_info list[1] = {};
  int32_t count = 0;
  ASSERT_EQ(var_client_get_var_list(client_, list, 1, &count), VAR_OK);
  EXPECT_EQ(count, 2);  // more than there was room for: only the first is copied
  EXPECT_STREQ(list[0].name, "velocity");

  EXPECT_EQ(var_client_set_var(client_, "mode", "manual"), VAR_OK);
  EXPECT_EQ(Get("mode"), "manual");
  // Written by id after a write by name: both reach the same variable, and the text "7" then
  // serves as the integer the waits below look for.
  EXPECT_EQ(var_client_setd_var(client_, mode, "7"), VAR_OK);
  char value[VAR_TEXT_SIZE] = "";
  ASSERT_EQ(var_client_getd_var(client_, mode, value), VAR_OK);
  EXPECT_STREQ(value, "7");
  EXPECT_EQ(var_client_getd_var(client_, 999, value), VAR_ERR_NOT_FOUND);

  EXPECT_EQ(var_client_wait_int_var(client_, "mode", 7), VAR_OK);  // takes the flag: 7 becomes 0
  // The call before it used the 7 up, so the same expectation now fails.
  EXPECT_EQ(var_client_wait_int_var(client_, "mode", 7), VAR_ERR_WAIT);
  EXPECT_EQ(var_client_setd_var(client_, mode, "4"), VAR_OK);
  // The form by id takes the value in the same way, which is why the variable reads "0"
  // afterwards.
  EXPECT_EQ(var_client_waitd_int_var(client_, mode, 4), VAR_OK);
  EXPECT_EQ(Get("mode"), "0");
}

TEST_F(VarClientTest, LocksDescriptionsSaveAndStats) {
  const int32_t id = Create("valve", "1");
  // Id 0 with a name picks the variable by name; the describe below picks it by id with a null
  // name.
  ASSERT_EQ(var_client_lock_var(client_, 0, "valve"), VAR_OK);
  EXPECT_EQ(var_client_set_var(client_, "valve", "2"), VAR_ERR_LOCKED);
  var_description description = {};
  ASSERT_EQ(var_client_describe_var(client_, id, nullptr, &description), VAR_OK);
  EXPECT_EQ(description.locked, 1);
  EXPECT_EQ(description.type, VAR_TYPE_INT);
  EXPECT_STREQ(description.name, "valve");
  EXPECT_STREQ(description.desc, "test");
  // Still the initial value, which shows that the write refused by the lock changed nothing.
  EXPECT_STREQ(description.value, "1");
  // Locked by name and unlocked by id, so both must act on the same lock.
  ASSERT_EQ(var_client_unlock_var(client_, id, nullptr), VAR_OK);
  EXPECT_EQ(var_client_set_var(client_, "valve", "2"), VAR_OK);
  EXPECT_EQ(var_client_describe_var(client_, 0, "nosuch", &description), VAR_ERR_NOT_FOUND);
  EXPECT_EQ(var_client_save(client_), VAR_OK);

  std::vector<var_procedure_stats> procedures(64);
  std::vector<var_counter> counters(16);
  int32_t procedure_count = 0;
  int32_t counter_count = 0;
  ASSERT_EQ(var_client_stats(client_, procedures.data(), 64, &procedure_count, counters.data(), 16,
                             &counter_count),
            VAR_OK);
  ASSERT_GE(procedure_count, 21);
  EXPECT_STREQ(procedures[0].name, "create_var");
  // Create above made the only create_var call on this host.
  EXPECT_EQ(procedures[0].calls, 1u);
  EXPECT_GT(counter_count, 0);
}

// More items than one request carries, so that the batches go in parts.
TEST_F(VarClientTest, BatchesOfAnySizeAnswerEachItem) {
  // In one request, 45 items would take 1 + 45 * 3 = 136 entries to set and 1 + 45 * 2 = 91 to
  // get.
  constexpr int kItems = 45;
  std::vector<var_batch_item> items(kItems);
  for (int i = 0; i < kItems; ++i) {
    const std::string name = "v" + std::to_string(i);
    if (i != kItems - 1) Create(name.c_str(), "0");  // the last one does not exist
    std::strcpy(items[i].name, name.c_str());
    std::strcpy(items[i].value, std::to_string(i * 10).c_str());
  }
  ASSERT_EQ(var_client_batch_set(client_, items.data(), kItems), VAR_OK);
  EXPECT_EQ(items[0].result, VAR_OK);
  // An unknown variable fails its own item only; the batch as a whole still answers VAR_OK.
  EXPECT_EQ(items[kItems - 1].result, VAR_ERR_NOT_FOUND);
  EXPECT_EQ(Get("v30"), "300");

  // Cleared so that the values compared below can only have come from the reply, not from the set
  // before it.
  for (var_batch_item &item : items) item.value[0] = '\0';
  // The item keeps its name "v1", so this also shows that a nonzero id wins over the name: the
  // value read is v0's "0", not "10".
  items[1].id = 101;  // by id: v0's
  ASSERT_EQ(var_client_batch_get(client_, items.data(), kItems), VAR_OK);
  EXPECT_STREQ(items[1].value, "0");
  // Item 43, the last variable that exists, was set to 43 * 10. It comes from a later part of the
  // batch than item 1.
  EXPECT_STREQ(items[kItems - 2].value, "430");
  EXPECT_EQ(items[kItems - 2].type, VAR_TYPE_INT);
  EXPECT_EQ(items[kItems - 1].result, VAR_ERR_NOT_FOUND);
}

TEST_F(VarClientTest, SnapshotThenChangesFromItsPoint) {
  const int32_t id = Create("level", "1");
  var_state states[4] = {};
  int32_t count = 0;
  int32_t more = 0;
  var_feed_point page = {};
  // The page gives the point in the feed at which its states hold, and the changes below are asked
  // for from there.
  ASSERT_EQ(var_client_snapshot(client_, 0, states, 4, &count, &more, &page), VAR_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(more, 0);
  EXPECT_EQ(states[0].id, id);
  EXPECT_STREQ(states[0].value, "1");

  ASSERT_EQ(var_client_set_var(client_, "level", "2"), VAR_OK);
  ASSERT_EQ(var_client_set_var(client_, "level", "3"), VAR_OK);
  var_event events[4] = {};
  var_feed_point now = {};
  ASSERT_EQ(var_client_changes(client_, page.epoch, page.seq, events, 4, &count, &now), VAR_OK);
  // Each write is an event of its own: the feed does not fold "2" and "3" into the last value.
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(events[0].value, "2");
  EXPECT_STREQ(events[1].value, "3");
  EXPECT_EQ(events[1].kind, VAR_CHANGE_WRITE);
  EXPECT_LT(events[0].seq, events[1].seq);
  EXPECT_EQ(now.seq, events[1].seq);

  // Asked from the last event with no time to wait, so there is nothing to tell. That is VAR_OK
  // with a count of 0, not a timeout.
  ASSERT_EQ(var_client_subscribe(client_, page.epoch, events[1].seq, 0, events, 4, &count, &now),
            VAR_OK);
  EXPECT_EQ(count, 0);
  // A point from another epoch cannot be continued, whatever its number, and is answered as missed
  // changes.
  EXPECT_EQ(var_client_changes(client_, page.epoch + 1, page.seq, events, 4, &count, &now),
            VAR_ERR_MISSED);
  EXPECT_EQ(now.epoch, page.epoch);  // where the host stands, to start over from
}

TEST_F(VarClientTest, RefusesWhatNoRequestCouldCarry) {
  // 256 characters, too long for a request to carry, so these calls are refused without asking the
  // host.
  const std::string too_long(VAR_TEXT_SIZE, 'x');
  char value[VAR_TEXT_SIZE];
  EXPECT_EQ(var_client_set_var(client_, "speed", too_long.c_str()), VAR_ERR_PARAM);
  EXPECT_EQ(var_client_get_var(client_, too_long.c_str(), value), VAR_ERR_PARAM);
  EXPECT_EQ(var_client_set_var(client_, nullptr, "1"), VAR_ERR_PARAM);
  EXPECT_EQ(var_client_get_var(nullptr, "speed", value), VAR_ERR_PARAM);
  // Over the 31 characters of a name, yet short enough to send: the host judges it.
  EXPECT_EQ(var_client_get_var(client_, std::string(40, 'n').c_str(), value), VAR_ERR_NOT_FOUND);

  var_client *other = nullptr;
  // A malformed endpoint is found while opening, and no client is handed out that would need
  // closing.
  EXPECT_EQ(var_client_open("http://example", kTimeoutMs, &other), VAR_CLIENT_ERR_ENDPOINT);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(var_client_open(endpoint_.c_str(), 0, &other), VAR_ERR_PARAM);
  EXPECT_STREQ(var_client_result_name(VAR_ERR_LOCKED), "VAR_ERR_LOCKED");
  // The client's own codes have no names in the table for var.h, so the transport's name for the
  // same number is shown.
  EXPECT_STREQ(var_client_result_name(VAR_CLIENT_ERR_TIMEOUT), "QUILLO_ERR_TIMEOUT");
  EXPECT_EQ(var_client_result_name(12345), nullptr);
  EXPECT_STREQ(var_client_version(), PROJECT_VERSION_TEXT);
}

// Each refused text is named with its limit; the codes stay those of the
// functions without it.
TEST_F(VarClientTest, ARefusedTextNamesItsFieldAndLimit) {
  char value[VAR_TEXT_SIZE];
  const std::string name37(37, 'n'), desc42(42, 'd'), text300(300, 'v');
  var_info info = Record("speed", "1");
  // Copies 32 of the 42 characters, the size of the field. That is why the message below speaks of
  // 32 bytes.
  std::memcpy(info.desc, desc42.data(), sizeof info.desc);  // fills it, with no terminator
  // With this on, overlong texts are sent and the host gives the verdict; the client only adds
  // which text was over its limit.
  var_client_send_texts_as_given(client_, 1);
  EXPECT_EQ(var_client_create_var(client_, &info), VAR_ERR_PARAM);
  EXPECT_STREQ(var_client_last_error(client_), "description is 32 bytes, over the limit of 31");
  // The name is over 31 characters, but the host answers a lookup with "not found" rather than a
  // refused argument, so no limit is reported.
  EXPECT_EQ(var_client_get_var(client_, name37.c_str(), value), VAR_ERR_NOT_FOUND);
  EXPECT_STREQ(var_client_last_error(client_), "");
  EXPECT_EQ(var_client_set_var(client_, name37.c_str(), "1"), VAR_ERR_NOT_FOUND);
  var_client_send_texts_as_given(client_, 0);
  Create("speed", "1");
  // Here the client itself refuses the text, and the reason is worded just as after a refusal by
  // the host.
  EXPECT_EQ(var_client_set_var(client_, "speed", text300.c_str()), VAR_ERR_PARAM);
  EXPECT_STREQ(var_client_last_error(client_), "value is 300 bytes, over the limit of 255");
  // 31 characters leave the terminator in name[31]. Overwriting it below gives a full 32-byte
  // field, one over the limit.
  info = Record(name37.substr(0, 31).c_str(), "1");
  info.id = 101;
  info.name[31] = 'n';  // a name filling its field: the host judges it, sent as given
  var_client_send_texts_as_given(client_, 1);
  EXPECT_EQ(var_client_update_var(client_, &info), VAR_ERR_PARAM);
  EXPECT_STREQ(var_client_last_error(client_), "name is 32 bytes, over the limit of 31");
  var_client_send_texts_as_given(client_, 0);
  EXPECT_EQ(var_client_setd_var(client_, 101, text300.c_str()), VAR_ERR_PARAM);
  EXPECT_STREQ(var_client_last_error(client_), "value is 300 bytes, over the limit of 255");
  // A call that succeeds must clear the reason left by the refusal before it.
  EXPECT_EQ(var_client_set_var(client_, "speed", "2"), VAR_OK);
  EXPECT_STREQ(var_client_last_error(client_), "");
}

// A call refused for a null argument leaves nothing of the call before it
// to be read as its reason.
TEST_F(VarClientTest, ANullArgumentClearsThePreviousCallsReason) {
  char value[VAR_TEXT_SIZE];
  int32_t status = 0, code = 0;
  Create("speed", "1");
  EXPECT_EQ(var_client_set_var(client_, "speed", std::string(300, 'v').c_str()), VAR_ERR_PARAM);
  EXPECT_STRNE(var_client_last_error(client_), "");
  // The null buffer is refused with the same code as the overlong value above, so only the cleared
  // reason tells the two apart.
  EXPECT_EQ(var_client_get_var(client_, "speed", nullptr), VAR_ERR_PARAM);
  EXPECT_STREQ(var_client_last_error(client_), "");
  ASSERT_EQ(var_client_get_var(client_, "speed", value), VAR_OK);
  EXPECT_EQ(var_client_last_reply(client_, &status, &code), 1);
  EXPECT_EQ(var_client_get_var_info(client_, 1, nullptr), VAR_ERR_PARAM);
  // The get above had left a reply to ask about. The refused call sent nothing, so there must be
  // none to report after it.
  EXPECT_EQ(var_client_last_reply(client_, &status, &code), 0);
}

// A host that is not there is told at once, not after the timeout.
TEST_F(VarClientTest, NothingListeningIsRefusedAtOnce) {
  StopHost();
  var_client *fresh = nullptr;
  // Opening succeeds with no host there; the failure shows at the first call. The timeout is ten
  // minutes, so a client that waited for it would visibly hang the test.
  ASSERT_EQ(var_client_open(endpoint_.c_str(), 600000, &fresh), VAR_OK);
  char value[VAR_TEXT_SIZE];
  int32_t pid = 0;
  EXPECT_EQ(var_client_get_var(fresh, "speed", value), VAR_CLIENT_ERR_TRANSPORT);
  EXPECT_EQ(var_client_last_error(fresh), endpoint_ + ": connection refused");
  EXPECT_EQ(var_client_ping(fresh, &pid), VAR_CLIENT_ERR_TRANSPORT);
  EXPECT_STREQ(var_client_result_name(VAR_CLIENT_ERR_TRANSPORT), "QUILLO_ERR_TRANSPORT");
  var_client_close(fresh);
}

TEST_F(VarClientTest, AHostThatStoppedIsATimeout) {
  // Connected and answered first, so that the timeouts below come from the stop.
  int32_t pid = 0;
  ASSERT_EQ(var_client_ping(client_, &pid), VAR_OK);
  EXPECT_EQ(pid, host_->pid());
  StopHost();
  // Lowered from 5000 ms so that the two calls that must run into the timeout take about 0.4
  // seconds together.
  ASSERT_EQ(var_client_set_timeout(client_, 200), VAR_OK);
  char value[VAR_TEXT_SIZE];
  // This client had a connection that went away, so it waits and times out, where a fresh client
  // is told that the connection was refused.
  EXPECT_EQ(var_client_get_var(client_, "speed", value), VAR_CLIENT_ERR_TIMEOUT);
  EXPECT_EQ(var_client_ping(client_, &pid), VAR_CLIENT_ERR_TIMEOUT);
}

class WatchTest : public VarClientTest {
 protected:
  void SetUp() override {
    VarClientTest::SetUp();
    ASSERT_EQ(var_watch_open(endpoint_.c_str(), kTimeoutMs, &watch_), VAR_OK);
  }
  void TearDown() override {
    // The watch closes before the base class closes the client and ends the host.
    var_watch_close(watch_);
    VarClientTest::TearDown();
  }

  // The next event as "what name value"; "none" when none came.
  std::string Next() {
    var_watch_event event = {};
    const int32_t got = var_watch_next(watch_, &event, kWatchWaitMs);
    // The number tells the cases apart: "none 0" means the wait passed with no event, while
    // another number is the code of a failure.
    if (got != 1) return "none " + std::to_string(got);
    switch (event.what) {
      case VAR_WATCH_STATE:
        return std::string("state ") + event.event.name + " " + event.event.value;
      case VAR_WATCH_READY: return "ready";
      case VAR_WATCH_CHANGE:
        return std::string("change ") + event.event.name + " " + event.event.value;
      case VAR_WATCH_RESYNC: return "resync";
    }
    return "what " + std::to_string(event.what);
  }

  var_watch *watch_ = nullptr;
};

TEST_F(WatchTest, StatesThenChangesInOrderThenAResyncAfterARestart) {
  Create("a", "1");
  Create("b", "x");
  // The watch was opened before these variables were created, yet they come as states and not as
  // changes: the snapshot is read by the first Next, not by the opening.
  EXPECT_EQ(Next(), "state a 1");
  EXPECT_EQ(Next(), "state b x");
  EXPECT_EQ(Next(), "ready");
  ASSERT_EQ(var_client_set_var(client_, "b", "y"), VAR_OK);
  Create("c", "2.5");
  ASSERT_EQ(var_client_set_var(client_, "a", "5"), VAR_OK);
  EXPECT_EQ(Next(), "change b y");
  // A variable created after "ready" arrives as a change, and its real value comes in the host's
  // own form, with eight decimals.
  EXPECT_EQ(Next(), "change c 2.50000000");
  EXPECT_EQ(Next(), "change a 5");
  var_watch_event event = {};
  EXPECT_EQ(var_watch_next(watch_, &event, 0), 0);

  // The same directory and endpoint: the variables are back, in a new epoch.
  ASSERT_EQ(StopHost(), 0);
  ASSERT_TRUE(StartHostAt(endpoint_, dir_.path()));
  std::string next = Next();
  // Failure codes are passed over while the host comes back. "none 0" ends the loop, since it
  // means a whole wait brought nothing, and the check below then fails.
  while (next.rfind("none", 0) == 0 && next != "none 0")
    next = Next();  // timeouts while it restarted
  EXPECT_EQ(next, "resync");
  EXPECT_EQ(Next(), "state a 1");  // persist is off: the initial values
  EXPECT_EQ(Next(), "state b x");
  EXPECT_EQ(Next(), "state c 2.50000000");
  EXPECT_EQ(Next(), "ready");
}

// The calls of one procedure the host has counted.
uint64_t CallsOf(var_client *client, const std::string &procedure) {
  std::vector<var_procedure_stats> procedures(64);
  std::vector<var_counter> counters(64);
  int32_t procedure_count = 0, counter_count = 0;
  EXPECT_EQ(var_client_stats(client, procedures.data(), 64, &procedure_count, counters.data(), 64,
                             &counter_count),
            VAR_OK);
  // The count may be larger than the room offered, so the search stops at the 64 rows that exist.
  // A procedure that is not listed counts as 0 calls.
  for (int32_t i = 0; i < std::min(procedure_count, 64); ++i)
    if (procedures[i].name == procedure) return procedures[i].calls;
  return 0;
}

// The calls of "subscribe" and "changes" the host has served.
uint64_t FeedCalls(var_client *client) {
  // Both are ways of asking for changes, so their sum stays the same only if the watch used
  // neither.
  return CallsOf(client, "subscribe") + CallsOf(client, "changes");
}

// Once ready, the watch follows the pushed feed: changes arrive without the
// watch asking the host for them. A watch that would not wait asks once.
TEST_F(WatchTest, FollowsThePushedFeedWithoutAskingForChanges) {
  Create("count", "0");
  EXPECT_EQ(Next(), "state count 0");
  EXPECT_EQ(Next(), "ready");
  // Taken once the watch is ready, so that whatever it asked while starting is not counted against
  // it.
  const uint64_t asked = FeedCalls(client_);
  constexpr int kWrites = 50;
  for (int i = 1; i <= kWrites; ++i) {
    ASSERT_EQ(var_client_set_var(client_, "count", std::to_string(i).c_str()), VAR_OK);
    EXPECT_EQ(Next(), "change count " + std::to_string(i));
  }
  EXPECT_EQ(FeedCalls(client_), asked);
  var_watch_event event = {};
  EXPECT_EQ(var_watch_next(watch_, &event, 0), 0);
  // The same empty-handed call with a wait of 0 costs exactly one question to the host, which
  // confirms that nothing is pending.
  EXPECT_EQ(FeedCalls(client_), asked + 1);
}

// A host with one serving thread for every peer.
class OneServingThreadTest : public VarClientTest {
 protected:
  // Set in the constructor because that runs before SetUp, where the host is started. The
  // destructor runs after TearDown, so the setting lasts for the host's whole life.
  OneServingThreadTest() { setenv("QUILLO_WORKERS", "1", 1); }
  ~OneServingThreadTest() override { unsetenv("QUILLO_WORKERS"); }
};

// A subscribe held for a change is answered later and holds no thread, so
// that another peer's write is served while it waits, and the held
// subscribe answers with that write. (Held on the one thread, the write
// would wait for the subscribe's whole second, and the subscribe would
// answer with nothing.)
TEST_F(OneServingThreadTest, AHeldSubscribeHoldsNoThreadFromAnotherPeersWrite) {
  Create("level", "0");
  var_state states[4] = {};
  int32_t count = 0, more = 0;
  var_feed_point page = {};
  ASSERT_EQ(var_client_snapshot(client_, 0, states, 4, &count, &more, &page), VAR_OK);
  // The subscribe blocks its caller, so it gets a client of its own and client_ stays free for the
  // main thread.
  var_client *subscriber = nullptr;
  ASSERT_EQ(var_client_open(endpoint_.c_str(), kTimeoutMs, &subscriber), VAR_OK);
  var_event events[4] = {};
  // This and the result start at values the checks below reject, so a subscribe that never ran
  // cannot pass for a good one.
  int32_t held_count = -1;
  int32_t held_result = VAR_ERR_PARAM;
  std::thread held([&] {
    var_feed_point now = {};
    held_result =
        var_client_subscribe(subscriber, page.epoch, page.seq, 1000, events, 4, &held_count, &now);
  });
  // Counted as it is handed over to wait.
  for (int asked = 0; asked < 1000 && CallsOf(client_, "subscribe") == 0; ++asked)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above has seen the subscribe counted, so this write meets one that is already
  // waiting, with most of its second expected to be left.
  ASSERT_EQ(var_client_set_var(client_, "level", "7"), VAR_OK);
  // Joined before the results are read, because the thread writes them through references.
  held.join();
  var_client_close(subscriber);
  ASSERT_EQ(held_result, VAR_OK);
  ASSERT_EQ(held_count, 1);
  EXPECT_STREQ(events[0].value, "7");
}

// A batch takes what the pushed feed brought, in order, and never asks the
// host for more, not even when it would not wait.
TEST_F(WatchTest, ABatchTakesWhatArrivedInOrderWithoutAskingTheHost) {
  Create("count", "0");
  EXPECT_EQ(Next(), "state count 0");
  EXPECT_EQ(Next(), "ready");
  const uint64_t asked = FeedCalls(client_);
  constexpr int kWrites = 20;
  for (int i = 1; i <= kWrites; ++i)
    ASSERT_EQ(var_client_set_var(client_, "count", std::to_string(i).c_str()), VAR_OK);
  // Room for one event more than was written, so that an extra one would be taken too and caught
  // by the bound at the end of the loop.
  std::vector<var_watch_event> events(kWrites + 1);
  for (int taken = 0; taken < kWrites;) {
    int32_t count = 0;
    ASSERT_EQ(var_watch_next_many(watch_, events.data() + taken, kWrites + 1 - taken, kWatchWaitMs,
                                  &count),
              VAR_OK);
    // A batch may bring fewer events than there is room for, but an empty one would keep this loop
    // going for ever.
    ASSERT_GT(count, 0);
    for (int i = taken; i < taken + count; ++i) {
      EXPECT_EQ(events[i].what, VAR_WATCH_CHANGE);
      // The writes start at 1, so events[0] must carry "1" and events[19] "20", however the
      // batches were cut.
      EXPECT_EQ(std::string(events[i].event.value), std::to_string(i + 1));
    }
    taken += count;
    ASSERT_LE(taken, kWrites);
  }
  // Starts at -1 to show that the call sets the count to 0 itself when nothing is there.
  int32_t count = -1;
  EXPECT_EQ(var_watch_next_many(watch_, events.data(), 1, 0, &count), VAR_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(FeedCalls(client_), asked);
  // No room at all is a refused argument, unlike the empty batch above, which is a success.
  EXPECT_EQ(var_watch_next_many(watch_, events.data(), 0, 0, &count), VAR_ERR_PARAM);
}

// Writers run while the watch reads pages of the snapshot, so that events
// fall inside and after pages; whatever the order, the watch's view must end
// where the host is, and no write may reach it twice (every value written is
// unique).
TEST_F(WatchTest, AViewBuiltFromTheWatchEndsAtTheHostsStateUnderWriters) {
  constexpr int kVariables = 4500;  // several pages
  constexpr int kWriters = 2;
  for (int i = 0; i < kVariables; ++i) Create(("w" + std::to_string(i)).c_str(), "0");

  // Until the watch is ready, and at least a few writes each.
  std::atomic<bool> ready{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w, &ready] {
      var_client *writer = nullptr;
      ASSERT_EQ(var_client_open(endpoint_.c_str(), kTimeoutMs, &writer), VAR_OK);
      // The writers go on until the snapshot is complete, so that writes overlap its pages; the
      // 100 is for a snapshot that finishes early.
      for (int n = 1; n <= 100 || !ready; ++n) {
        // 997 and 4500 share no factor, so a writer goes through all the variables before it
        // returns to one. Writer 0 at n = 5 writes to 4985 % 4500, which is w485.
        const std::string name = "w" + std::to_string((n * 997 + w * 13) % kVariables);
        // Writer 0 writes the even numbers from 2 and writer 1 the odd ones from 3. No value is
        // written twice, and none equals the initial "0".
        EXPECT_EQ(
            var_client_set_var(writer, name.c_str(), std::to_string(n * kWriters + w).c_str()),
            VAR_OK);
      }
      var_client_close(writer);
    });
  }
  std::map<int32_t, std::string> view;
  std::set<std::pair<int32_t, std::string>> seen;
  const auto take = [&](const var_event &change) {
    view[change.id] = change.value;
    // The insertion fails when the same variable and value were seen before, which here can only
    // mean one write delivered twice.
    EXPECT_TRUE(seen.insert({change.id, change.value}).second)
        << change.name << " " << change.value;
  };
  var_watch_event event = {};
  while (!ready) {
    ASSERT_EQ(var_watch_next(watch_, &event, kWatchWaitMs), 1);
    // A resync would start the states over, and the check for doubles would no longer mean
    // anything.
    ASSERT_NE(event.what, VAR_WATCH_RESYNC);
    if (event.what == VAR_WATCH_STATE) view[event.event.id] = event.event.value;
    // A state other than "0" already contains a write. Recording it here makes the test fail if
    // that write comes again as a change.
    if (event.what == VAR_WATCH_STATE && event.event.value != std::string("0")) take(event.event);
    ready = event.what == VAR_WATCH_READY;
  }
  // Joined before the rest is drained, so that no write can follow the last event taken and the
  // host's state stands still for the comparison.
  for (std::thread &writer : writers) writer.join();
  int32_t got = 0;
  // A wait of 0 is enough, since a watch with nothing at hand asks the host before it answers that
  // there is nothing.
  while ((got = var_watch_next(watch_, &event, 0)) == 1) {
    ASSERT_EQ(event.what, VAR_WATCH_CHANGE);
    take(event.event);
  }
  ASSERT_EQ(got, 0);

  std::vector<var_info> list(kVariables);
  int32_t count = 0;
  ASSERT_EQ(var_client_get_var_list(client_, list.data(), kVariables, &count), VAR_OK);
  ASSERT_EQ(count, kVariables);
  // Variables that were never written must be in the view as well, through their states, so its
  // size has to match before the values are compared.
  ASSERT_EQ(view.size(), static_cast<size_t>(kVariables));
  for (const var_info &info : list) {
    char value[VAR_TEXT_SIZE];
    ASSERT_EQ(var_client_getd_var(client_, info.id, value), VAR_OK);
    EXPECT_EQ(view[info.id], value) << info.name;
  }
}

// A host that requires keys: a writer's and a reader's, made by varctl keygen.
class KeyedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LUMBRA_LEVEL", "warning", 1);
    // All four get a key pair, but the stranger's public key is left out of the list below, so the
    // host does not know it.
    for (const char *name : {"host", "writer", "reader", "stranger"}) {
      ASSERT_EQ(RunToEnd({VARCTL, "keygen", keys_ / name}).status, kExitOk);
    }
    std::ofstream list(keys_ / "clients.keys");
    list << PublicKey("writer") << " write\n" << PublicKey("reader") << " read\n";
    // Closed here so that the list is written out before the host started below reads it.
    list.close();
    // A port found free may be taken before the host binds it, so each try picks a new one.
    // Reading the host's first line also waits until it serves.
    for (int attempt = 0; attempt < 5 && host_ == nullptr; ++attempt) {
      endpoint_ = FreeLoopbackEndpoint();
      host_ = std::make_unique<Child>(std::vector<std::string>{
          VARHOST, "--endpoint", endpoint_, "--workdir", dir_.path(), "--secret-key",
          keys_ / "host.key", "--client-keys", keys_ / "clients.keys"});
      if (host_->ReadLine() != "varhost: serving on " + endpoint_) host_.reset();
    }
    ASSERT_NE(host_, nullptr) << "varhost did not start serving";
  }
  void TearDown() override {
    // Null when no host came up, in which case there is nothing to stop.
    if (host_ == nullptr) return;
    host_->Signal(SIGTERM);
    EXPECT_EQ(host_->Finish(), 0);
  }

  // The first line of the .pub file, in the form that the host's list of clients takes ahead of
  // the role.
  std::string PublicKey(const std::string &name) {
    std::ifstream file(keys_ / (name + ".pub"));
    std::string line;
    std::getline(file, line);
    return line;
  }

  // Passes the client's own secret key and the host's public key. A name without a key file fails
  // in the opening itself.
  int32_t OpenAs(const std::string &name, var_client **client) {
    return var_client_open_with_keys(endpoint_.c_str(), kTimeoutMs,
                                     (keys_ / (name + ".key")).c_str(),
                                     (keys_ / "host.pub").c_str(), client);
  }

  TempDir dir_;
  TempDir keys_;
  std::string endpoint_;
  std::unique_ptr<Child> host_;
};

TEST_F(KeyedClientTest, EachKeyMayDoWhatItsRoleAllows) {
  var_client *writer = nullptr;
  ASSERT_EQ(OpenAs("writer", &writer), VAR_OK);
  var_info info = Record("speed", "1");
  EXPECT_EQ(var_client_create_var(writer, &info), VAR_OK);

  var_client *reader = nullptr;
  ASSERT_EQ(OpenAs("reader", &reader), VAR_OK);
  char value[VAR_TEXT_SIZE] = "";
  EXPECT_EQ(var_client_get_var(reader, "speed", value), VAR_OK);
  EXPECT_STREQ(value, "1");
  // The host knows this key, and so answers that the role does not allow writing, unlike the
  // refusal a stranger meets.
  EXPECT_EQ(var_client_set_var(reader, "speed", "2"), VAR_CLIENT_ERR_DENIED);

  var_watch *watch = nullptr;
  // A key that may only read is enough for a watch.
  ASSERT_EQ(var_watch_open_with_keys(endpoint_.c_str(), kTimeoutMs, (keys_ / "reader.key").c_str(),
                                     (keys_ / "host.pub").c_str(), &watch),
            VAR_OK);
  var_watch_event event = {};
  EXPECT_EQ(var_watch_next(watch, &event, kWatchWaitMs), 1);
  EXPECT_EQ(event.what, VAR_WATCH_STATE);
  var_watch_close(watch);

  var_client *stranger = nullptr;
  ASSERT_EQ(OpenAs("stranger", &stranger), VAR_OK);
  // The opening worked because the key file is sound; the host turns the unknown key away at the
  // first call.
  EXPECT_EQ(var_client_get_var(stranger, "speed", value), VAR_CLIENT_ERR_REFUSED);
  var_client *missing = nullptr;
  // No such key was made, so this fails at once and leaves no client to close.
  EXPECT_EQ(OpenAs("nobody", &missing), VAR_CLIENT_ERR_KEY);
  EXPECT_EQ(missing, nullptr);
  var_client_close(stranger);
  var_client_close(reader);
  var_client_close(writer);
}

}  // namespace
