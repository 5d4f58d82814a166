// handlers_test.cpp: the remote procedures as a peer sees them, driven
// through the scripted remote-call library: what each takes and sends back,
// how a request that cannot be taken leaves everything alone, the answers
// while the library is going down, and the gate that keeps the registry
// alive under a request already in flight.
#include "remote/handlers.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/companions.h"
#include "frame/library_state.h"
#include "manage/var_manage.h"
#include "testing/doubles/scripted_remote.h"
#include "testing/var_test.h"

namespace {

using Reply = std::vector<std::string>;
using Request = std::function<void(ScriptedRemote &)>;

// A reply as short readable items: "P:<int>" for a 4-byte param,
// "P[<length>]" for any other param, "S:<text>" for a string.
Reply Items(const std::vector<ScriptedRemote::Item> &items) {
  Reply shown;
  for (const ScriptedRemote::Item &item : items) {
    if (item.kind == kScriptString)
      shown.push_back("S:" + item.bytes);
    else if (item.bytes.size() == sizeof(int32_t))
      shown.push_back("P:" + std::to_string(item.AsInt()));
    else
      shown.push_back("P[" + std::to_string(item.bytes.size()) + "]");
  }
  return shown;
}

// What a request could change in the registry: the number of variables, the
// dirty mark, and each known variable's stored record, value and lock flag.
// Records are read without the listing's refresh, so reading changes nothing.
std::string Snapshot(const std::vector<int32_t> &ids) {
  CVarManage *registry = CVarManage::Instance();
  std::string state =
      std::to_string(registry->GetVarList(nullptr)) + (registry->IsDirty() ? " dirty" : " clean");
  for (int32_t id : ids) {
    var_info record = {};
    if (registry->GetVarInfo(id, &record) != VAR_OK) {
      state += "|missing";
      continue;
    }
    cpvar *cell = registry->FindVarById(id);
    char value[VAR_TEXT_SIZE] = {};
    cell->gets(value);
    state += "|" + std::string(reinterpret_cast<const char *>(&record), sizeof record) + value +
             std::to_string(cell->type()) + (cell->islock() ? "L" : "U");
  }
  return state;
}

// Holds the scripted remote-call library from before var_init, so that the
// registry registers its handlers with this very copy.
class RemoteTest : public VarTest {
 protected:
  int Call(const char *procedure) { return remote_.Call(procedure); }
  Reply LastReply() const { return Items(remote_.Reply()); }

  ScriptedRemote remote_;
};

// Three variables, saved, so that the registry starts clean:
//   101 speed  real 12.5  "motor speed"
//   102 flag   integer 1
//   103 label  text "idle", persistent
class HandlersTest : public RemoteTest {
 protected:
  static constexpr int32_t kSpeed = 101, kFlag = 102, kLabel = 103;

  void SetUp() override {
    RemoteTest::SetUp();
    var_init();
    var_info speed = MakeRecord("speed", "motor speed", "12.5");
    var_info flag = MakeRecord("flag", "", "1");
    var_info label = MakeRecord("label", "state", "idle", 1);
    ASSERT_EQ(create_var(&speed), VAR_OK);
    ASSERT_EQ(create_var(&flag), VAR_OK);
    ASSERT_EQ(create_var(&label), VAR_OK);
    ASSERT_EQ(label.id, kLabel);
    ASSERT_EQ(var_save(), VAR_OK);
  }

  std::string State() const { return Snapshot({kSpeed, kFlag, kLabel, kLabel + 1}); }

  std::string Value(int32_t id) const {
    char buffer[VAR_TEXT_SIZE] = {};
    EXPECT_EQ(getd_var(id, buffer), VAR_OK);
    return buffer;
  }

  void Lock(const char *name) const { ipvar_lock(get_ipvars(name)); }
};

// A peer that knows only the eleven finds them where they always were; the
// extensions come after them.
TEST_F(RemoteTest, ProceduresAreRegisteredOnceTheElevenFirstInTheirOrder) {
  const std::vector<std::string> expected = {
      "create_var", "update_var",   "get_var_info", "get_var_list", "get_var_id",    "set_var",
      "get_var",    "wait_int_var", "setd_var",     "getd_var",     "waitd_int_var", "snapshot",
      "changes",    "subscribe",    "batch_get",    "batch_set",    "save",          "lock_var",
      "unlock_var", "describe_var", "stats"};
  var_init();
  EXPECT_EQ(remote_.Registered(), expected);
  var_init();
  EXPECT_EQ(remote_.Registered(), expected);
}

// A peer whose key may only read can call these and nothing else.
TEST_F(RemoteTest, OnlyTheProceduresThatChangeNothingAreRegisteredAsReading) {
  const std::vector<std::string> expected = {
      "get_var_info", "get_var_list", "get_var_id", "get_var",      "getd_var", "snapshot",
      "changes",      "subscribe",    "batch_get",  "describe_var", "stats"};
  var_init();
  EXPECT_EQ(remote_.RegisteredReading(), expected);
}

// The record handlers.

TEST_F(HandlersTest, CreateRepliesTheNewIdWhichGetVarIdAnswersToo) {
  remote_.String("torque").String("nm").String("3").Param(1);
  EXPECT_EQ(Call("create_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0", "P:104"}));

  remote_.String("torque");
  EXPECT_EQ(Call("get_var_id"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:104"}));

  var_info record = {};
  ASSERT_EQ(get_var_info(104, &record), VAR_OK);
  EXPECT_STREQ(record.name, "torque");
  EXPECT_STREQ(record.desc, "nm");
  EXPECT_STREQ(record.initval, "3");
  EXPECT_EQ(record.persist, 1);
  EXPECT_EQ(get_int_var("torque"), 3);
}

TEST_F(HandlersTest, CreateWithANamePresentRepliesTheCodeAlone) {
  const std::string before = State();
  remote_.String("speed").String("").String("1").Param(0);
  EXPECT_EQ(Call("create_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-985"}));
  EXPECT_EQ(State(), before);
}

TEST_F(HandlersTest, UpdateRepliesItsResult) {
  remote_.Param(kSpeed).String("rpm").String("turns").String("9").Param(0);
  EXPECT_EQ(Call("update_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0"}));
  EXPECT_EQ(get_var_id("rpm"), kSpeed);
  EXPECT_EQ(get_var_id("speed"), 0);
  EXPECT_EQ(Value(kSpeed), "12.50000000");  // an update leaves the value alone

  ASSERT_EQ(var_save(), VAR_OK);
  Lock("flag");
  const std::string before = State();
  remote_.Param(999).String("other").String("").String("").Param(0);
  EXPECT_EQ(Call("update_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-988"}));
  remote_.Param(kFlag).String("flag").String("new desc").String("1").Param(0);
  EXPECT_EQ(Call("update_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-984"}));
  EXPECT_EQ(State(), before);
}

TEST_F(HandlersTest, InfoRepliesTextsAndFlagButNotTheId) {
  remote_.Param(kLabel);
  EXPECT_EQ(Call("get_var_info"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0", "S:label", "S:state", "S:idle", "P:1"}));

  remote_.Param(kLabel + 50);
  EXPECT_EQ(Call("get_var_info"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-988"}));
}

// The listing refreshes a persistent variable's initval while the registry
// is dirty; the description copies the record as it stands.
TEST_F(HandlersTest, InfoShowsTheStoredInitvalAndTheListTheCurrentValue) {
  ASSERT_EQ(set_var("label", "busy"), VAR_OK);

  remote_.Param(kLabel);
  EXPECT_EQ(Call("get_var_info"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0", "S:label", "S:state", "S:idle", "P:1"}));

  EXPECT_EQ(Call("get_var_list"), 0);
  const Reply list = LastReply();
  ASSERT_EQ(list.size(), 1u + 3 * 5);
  EXPECT_EQ(Reply(list.begin() + 11, list.end()),
            (Reply{"S:label", "S:state", "S:busy", "P:103", "P:1"}));
  // The speed variable is not persistent: its listed initval stays.
  EXPECT_EQ(list[3], "S:12.5");
}

TEST_F(RemoteTest, ListRepliesTheCountThenTheRecordsInAscendingIdOrder) {
  var_info first = MakeRecord("third", "d300", "x");
  first.id = 300;
  WriteFileBytes(DefaultFile(), VarFileBuilder()
                                    .Int(2011)
                                    .Int(3)
                                    .Record(first)
                                    .Record(101, "first", "1")
                                    .Record(200, "second", "2.5", 1)
                                    .bytes());
  var_init();
  ASSERT_EQ(get_var_list(nullptr), 3);

  EXPECT_EQ(Call("get_var_list"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:3",                                             //
                                "S:first", "S:", "S:1", "P:101", "P:0",            //
                                "S:second", "S:", "S:2.50000000", "P:200", "P:1",  //
                                "S:third", "S:d300", "S:x", "P:300", "P:0"}));
}

TEST_F(RemoteTest, ListOfAnEmptyRegistryIsTheCountAlone) {
  var_init();
  EXPECT_EQ(Call("get_var_list"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0"}));
}

// Memory for the listing runs out (the address space is held just above
// what the child uses): get_var_list pushes nothing and answers
// VAR_ERR_PARAM, which the peer receives as the handler's code, rather than
// a count that is not the registry's.
TEST_F(RemoteTest, AListingThatRunsOutOfMemoryAnswersTheCodeAndPushesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator ends the process when memory runs out";
#endif
  constexpr int kVariables = 20000;  // 6.5 MB of records to list
  constexpr rlim_t kHeadroom = 2 << 20;
  // Without a journal: buffers its thread wrote out and gave back would
  // leave the allocator memory to list into within the cap, depending on
  // when the thread ran.
  var_options *options = var_options_new();
  ASSERT_NE(options, nullptr);
  ASSERT_EQ(var_options_set_durability(options, "off"), VAR_OK);
  char problem[256] = {};
  ASSERT_EQ(var_start(options, problem, sizeof problem), VAR_OK) << problem;
  var_options_free(options);
  for (int i = 0; i < kVariables; ++i) {
    var_info record = MakeRecord("v" + std::to_string(i));
    ASSERT_EQ(create_var(&record), VAR_OK);
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(2);
    fclose(statm);
    const rlim_t used = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE);
    const rlimit limit = {used + kHeadroom, used + kHeadroom};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    const int answer = Call("get_var_list");
    _exit(answer == VAR_ERR_PARAM && LastReply().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Call("get_var_list"), 0);  // with room, the whole listing
  EXPECT_EQ(LastReply().size(), 1u + 5 * kVariables);
}

TEST_F(HandlersTest, IdOfAMissingNameIsZero) {
  remote_.String("speed");
  EXPECT_EQ(Call("get_var_id"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:101"}));
  remote_.String("Speed");
  EXPECT_EQ(Call("get_var_id"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0"}));
}

// The value handlers.

TEST_F(HandlersTest, SetAndGetByName) {
  remote_.String("flag").String("12.5");
  EXPECT_EQ(Call("set_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0"}));
  EXPECT_EQ(get_double_var("flag"), 12.5);

  remote_.String("flag");
  EXPECT_EQ(Call("get_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0", "S:12.50000000"}));

  remote_.String("nope").String("1");
  EXPECT_EQ(Call("set_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-988"}));
  remote_.String("nope");
  EXPECT_EQ(Call("get_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-988"}));
}

TEST_F(HandlersTest, SetAndGetById) {
  remote_.Param(kSpeed).Block("on");
  EXPECT_EQ(Call("setd_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0"}));

  remote_.Param(kSpeed);
  EXPECT_EQ(Call("getd_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0", "S:on"}));

  remote_.Param(999).Block("1");
  EXPECT_EQ(Call("setd_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-988"}));
  remote_.Param(999);
  EXPECT_EQ(Call("getd_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-988"}));
}

// Longest texts that fit travel whole in both directions; a real too large
// for eight fixed decimals in 255 characters comes back in exponent form.
TEST_F(HandlersTest, LongestValueTextsTravelWhole) {
  const std::string longest(VAR_TEXT_SIZE - 1, 'v');
  remote_.String("label").String(longest);
  EXPECT_EQ(Call("set_var"), 0);
  remote_.String("label");
  EXPECT_EQ(Call("get_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0", "S:" + longest}));

  const std::string other(VAR_TEXT_SIZE - 1, 'w');
  remote_.Param(kLabel).Block(other);
  EXPECT_EQ(Call("setd_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0"}));
  EXPECT_EQ(Value(kLabel), other);

  remote_.String("speed").String("1e300");
  EXPECT_EQ(Call("set_var"), 0);
  remote_.Param(kSpeed);
  EXPECT_EQ(Call("getd_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0", "S:1.0000000000000001e+300"}));
}

TEST_F(HandlersTest, SettersRefuseALockedVariable) {
  Lock("speed");
  const std::string before = State();
  remote_.String("speed").String("1");
  EXPECT_EQ(Call("set_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-984"}));
  remote_.Param(kSpeed).Block("1");
  EXPECT_EQ(Call("setd_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-984"}));
  EXPECT_EQ(State(), before);

  remote_.String("speed");
  EXPECT_EQ(Call("get_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0", "S:12.50000000"}));
}

// A wait is a one-shot handshake: it flips the integer it expects, and the
// lock flag does not stop it.
TEST_F(HandlersTest, WaitsFlipTheExpectedIntegerOnceLockedOrNot) {
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked" : "unlocked");
    ASSERT_EQ(set_int_var("flag", 1), VAR_OK);
    if (locked) Lock("flag");

    remote_.Block("flag").Param(1);
    EXPECT_EQ(Call("wait_int_var"), 0);
    EXPECT_EQ(LastReply(), (Reply{"P:0"}));
    EXPECT_EQ(get_int_var("flag"), 0);
    remote_.Block("flag").Param(1);
    EXPECT_EQ(Call("wait_int_var"), 0);
    EXPECT_EQ(LastReply(), (Reply{"P:-997"}));

    remote_.Param(kFlag).Param(0);
    EXPECT_EQ(Call("waitd_int_var"), 0);
    EXPECT_EQ(LastReply(), (Reply{"P:0"}));
    EXPECT_EQ(get_int_var("flag"), 1);
    remote_.Param(kFlag).Param(0);
    EXPECT_EQ(Call("waitd_int_var"), 0);
    EXPECT_EQ(LastReply(), (Reply{"P:-997"}));
  }

  remote_.Block("nope").Param(1);
  EXPECT_EQ(Call("wait_int_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-988"}));
  remote_.Param(999).Param(1);
  EXPECT_EQ(Call("waitd_int_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-988"}));
}

// Texts from a peer longer than their record fields.

TEST_F(HandlersTest, OverlongRecordTextsAreRefusedByTheRecordChecks) {
  const std::string letters32(VAR_NAME_SIZE, 'n');
  const std::string hyphen32 = std::string(VAR_NAME_SIZE - 1, 'n') + "-";
  const std::string fits31(VAR_NAME_SIZE - 1, 'n');
  struct Case {
    std::string name, desc, initval;
    int32_t result;
  };
  const Case cases[] = {
      {letters32, "", "", VAR_ERR_PARAM},
      {hyphen32, "", "", VAR_ERR_BAD_NAME},
      {"fresh", letters32, "", VAR_ERR_PARAM},
      {std::string(200, 'n'), "", "", VAR_ERR_PARAM},
  };
  const std::string before = State();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name + "/" + c.desc);
    remote_.String(c.name).String(c.desc).String(c.initval).Param(0);
    EXPECT_EQ(Call("create_var"), 0);
    EXPECT_EQ(LastReply(), (Reply{"P:" + std::to_string(c.result)}));
    remote_.Param(kSpeed).String(c.name).String(c.desc).String(c.initval).Param(0);
    EXPECT_EQ(Call("update_var"), 0);
    EXPECT_EQ(LastReply(), (Reply{"P:" + std::to_string(c.result)}));
    EXPECT_EQ(State(), before);
  }

  const std::string initval255(VAR_TEXT_SIZE - 1, '7');
  remote_.String(fits31).String(fits31).String(initval255).Param(0);
  EXPECT_EQ(Call("create_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0", "P:104"}));
  var_info record = {};
  ASSERT_EQ(get_var_info(104, &record), VAR_OK);
  EXPECT_EQ(std::string(record.name), fits31);
  EXPECT_EQ(std::string(record.initval), initval255);
}

// The fixed 256-byte blocks hold their text up to the first NUL; one with
// none is refused without being read past its end.
TEST_F(HandlersTest, BlockWithoutATerminatorIsRefused) {
  const std::string unterminated(QUILLO_TEXT_MAX, 'f');
  const std::string before = State();

  remote_.Param(unterminated).Param(1);
  EXPECT_EQ(Call("wait_int_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-1000"}));

  remote_.Param(kLabel).Param(unterminated);
  EXPECT_EQ(Call("setd_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:-1000"}));
  EXPECT_EQ(State(), before);

  // The text ends at the first NUL, whatever follows it in the block.
  std::string padded = std::string("flag") + '\0' + std::string(QUILLO_TEXT_MAX - 5, 'x');
  remote_.Param(padded).Param(1);
  EXPECT_EQ(Call("wait_int_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0"}));
}

// Requests that cannot be taken: nothing is pushed and nothing changes.

struct StoppedRequest {
  const char *procedure;
  Request request;
};

// Valid requests that would each change or read something.
std::vector<StoppedRequest> ValidRequests() {
  return {
      {"create_var", [](ScriptedRemote &r) { r.String("fresh").String("d").String("7").Param(1); }},
      {"update_var",
       [](ScriptedRemote &r) { r.Param(101).String("renamed").String("d").String("7").Param(1); }},
      {"get_var_info", [](ScriptedRemote &r) { r.Param(101); }},
      {"get_var_id", [](ScriptedRemote &r) { r.String("speed"); }},
      {"set_var", [](ScriptedRemote &r) { r.String("speed").String("99"); }},
      {"get_var", [](ScriptedRemote &r) { r.String("speed"); }},
      {"wait_int_var", [](ScriptedRemote &r) { r.Block("flag").Param(1); }},
      {"setd_var", [](ScriptedRemote &r) { r.Param(102).Block("5"); }},
      {"getd_var", [](ScriptedRemote &r) { r.Param(101); }},
      {"waitd_int_var", [](ScriptedRemote &r) { r.Param(102).Param(1); }},
  };
}

TEST_F(HandlersTest, FailingPopIsAnsweredAndChangesNothing) {
  const std::string eight(8, '\0');
  const StoppedRequest cases[] = {
      {"create_var", [](ScriptedRemote &r) { r.Param(1).String("").String("").Param(0); }},
      {"create_var", [](ScriptedRemote &r) { r.String("fresh").String("").Param(0); }},
      {"create_var",
       [&](ScriptedRemote &r) { r.String("fresh").String("").String("").Param(eight); }},
      {"create_var", [](ScriptedRemote &r) { r.String("fresh").String("").String(""); }},
      {"update_var", [](ScriptedRemote &r) { r.String("101").String("x").String("").String(""); }},
      {"update_var", [](ScriptedRemote &r) { r.Param(101).String("x").String("").String(""); }},
      {"update_var",
       [](ScriptedRemote &r) {
         r.Param(101).String("x").String(std::string(256, 'd')).String("");
       }},
      {"get_var_info", [&](ScriptedRemote &r) { r.Param(eight); }},
      {"get_var_id", [](ScriptedRemote &r) { r.Param(5); }},
      {"set_var", [](ScriptedRemote &r) { r.String("speed"); }},
      {"set_var", [](ScriptedRemote &r) { r.String("speed").String(std::string(256, '1')); }},
      {"get_var", [](ScriptedRemote &r) { r.Param(1); }},
      {"wait_int_var", [](ScriptedRemote &r) { r.String("flag").Param(1); }},
      {"wait_int_var", [](ScriptedRemote &r) { r.Block("flag"); }},
      {"setd_var", [](ScriptedRemote &r) { r.Param(102).String("5"); }},
      {"getd_var", [](ScriptedRemote &r) { r.String("101"); }},
      {"waitd_int_var", [](ScriptedRemote &r) { r.Param(102); }},
  };
  const std::string before = State();
  int row = 0;
  for (const StoppedRequest &c : cases) {
    SCOPED_TRACE(std::string(c.procedure) + " row " + std::to_string(row++));
    c.request(remote_);
    EXPECT_EQ(Call(c.procedure), kScriptPopMismatch);
    EXPECT_EQ(LastReply(), Reply{});
    EXPECT_EQ(State(), before);
  }
}

TEST_F(HandlersTest, MissingPopFunctionsStopTheHandlersThatNeedThem) {
  struct Case {
    const char *missing;
    std::vector<std::string> stopped;
  };
  const Case cases[] = {
      {"quillo_pop_string", {"create_var", "update_var", "get_var_id", "set_var", "get_var"}},
      {"quillo_pop_param",
       {"create_var", "update_var", "get_var_info", "wait_int_var", "setd_var", "getd_var",
        "waitd_int_var"}},
  };
  const RemoteLibrary bound = companions.remote;
  const std::string before = State();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.missing);
    companions.remote = bound;
    if (std::string(c.missing) == "quillo_pop_string")
      companions.remote.quillo_pop_string = nullptr;
    else
      companions.remote.quillo_pop_param = nullptr;

    for (const StoppedRequest &valid : ValidRequests()) {
      if (std::find(c.stopped.begin(), c.stopped.end(), valid.procedure) == c.stopped.end())
        continue;
      SCOPED_TRACE(valid.procedure);
      valid.request(remote_);
      EXPECT_EQ(Call(valid.procedure), VAR_ERR_NO_TRANSPORT);
      EXPECT_EQ(LastReply(), Reply{});
      EXPECT_EQ(State(), before);
    }
    // The listing takes nothing, so it still answers in full.
    EXPECT_EQ(Call("get_var_list"), 0);
    EXPECT_EQ(LastReply().size(), 1u + 3 * 5);
  }
  companions.remote = bound;
}

// A missing push drops only its own part of the reply; the work is done.
TEST_F(HandlersTest, MissingPushFunctionsDropTheirPartsOnly) {
  const RemoteLibrary bound = companions.remote;

  companions.remote.quillo_push_param = nullptr;
  remote_.String("speed").String("99");
  EXPECT_EQ(Call("set_var"), 0);
  EXPECT_EQ(LastReply(), Reply{});
  EXPECT_EQ(get_int_var("speed"), 99);

  remote_.String("fresh").String("").String("1").Param(0);
  EXPECT_EQ(Call("create_var"), 0);
  EXPECT_EQ(LastReply(), Reply{});
  EXPECT_EQ(get_var_id("fresh"), 104);

  remote_.Param(kLabel);
  EXPECT_EQ(Call("get_var_info"), 0);
  EXPECT_EQ(LastReply(), (Reply{"S:label", "S:state", "S:idle"}));

  companions.remote = bound;
  companions.remote.quillo_push_string = nullptr;
  remote_.String("speed");
  EXPECT_EQ(Call("get_var"), 0);
  EXPECT_EQ(LastReply(), (Reply{"P:0"}));
  EXPECT_EQ(Call("get_var_list"), 0);
  EXPECT_EQ(LastReply(),
            (Reply{"P:4", "P:101", "P:0", "P:102", "P:0", "P:103", "P:1", "P:104", "P:0"}));
  companions.remote = bound;
}

// Between var_deinit clearing the flag and the remote-call library going,
// requests are answered as not initialised and leave the registry alone.
TEST_F(HandlersTest, RequestsWhileTheFlagIsClearGetTheNotInitialisedReply) {
  const std::string before = State();
  ASSERT_TRUE(MarkDeinitialised());
  std::vector<std::pair<std::string, Reply>> replies;
  for (const StoppedRequest &valid : ValidRequests()) {
    valid.request(remote_);
    EXPECT_EQ(Call(valid.procedure), 0) << valid.procedure;
    replies.emplace_back(valid.procedure, LastReply());
  }
  EXPECT_EQ(Call("get_var_list"), 0);
  replies.emplace_back("get_var_list", LastReply());
  ASSERT_TRUE(MarkStarting());
  FinishStart();

  for (const auto &[procedure, reply] : replies) {
    const bool counts = procedure == "get_var_id" || procedure == "get_var_list";
    EXPECT_EQ(reply, (Reply{counts ? "P:0" : "P:-996"})) << procedure;
  }
  EXPECT_EQ(State(), before);
}

// Once the registry is gone the remote-call functions are unbound: a handler
// still reached takes nothing, does nothing and sends nothing.
TEST_F(HandlersTest, RequestsAfterShutDownTakeNothingAndSendNothing) {
  var_deinit();
  for (const StoppedRequest &valid : ValidRequests()) {
    valid.request(remote_);
    EXPECT_EQ(Call(valid.procedure), VAR_ERR_NO_TRANSPORT) << valid.procedure;
    EXPECT_EQ(LastReply(), Reply{}) << valid.procedure;
  }
  EXPECT_EQ(Call("get_var_list"), 0);
  EXPECT_EQ(LastReply(), Reply{});
}

// The shut-down gate. A request that got in before var_deinit cleared the flag
// keeps the registry until it leaves: its own late write reaches the final
// save, and var_deinit returns only after it has left. A request that comes
// after the flag is clear does not get in.
TEST_F(HandlersTest, ShutDownWaitsForTheRequestInFlight) {
  // Bounds on the waits, so that a broken gate fails instead of hanging; the
  // grace period gives a shut-down that does not wait the chance to finish
  // first, and passes unused when the gate holds.
  constexpr auto kDeadline = std::chrono::seconds(30);
  constexpr auto kGrace = std::chrono::milliseconds(200);

  std::atomic<bool> entered{false}, left{false}, second_entered{true};
  std::mutex mutex;
  std::condition_variable returned_signal;
  bool deinit_returned = false;
  bool returned_while_inside = false;
  bool saw_flag_clear = false;
  Reply late_reply;

  std::thread request([&] {
    RequestScope scope;
    if (!scope.entered()) return;
    entered = true;
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (IsInitialised() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    saw_flag_clear = !IsInitialised();

    second_entered = RequestScope().entered();
    remote_.String("label").String("late");
    remote_.Call("set_var");
    late_reply = Items(remote_.Reply());

    {
      std::unique_lock<std::mutex> lock(mutex);
      returned_while_inside =
          returned_signal.wait_for(lock, kGrace, [&] { return deinit_returned; });
    }
    // Still inside the gate: the registry must still be there.
    cpvar *cell = CVarManage::Instance()->FindVar("label");
    if (cell != nullptr) cell->sets("written in flight");
    left = true;
  });

  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  if (!entered) {
    request.join();
    FAIL() << "the request did not get in while the library was up";
  }
  var_deinit();
  const bool left_before_return = left.load();
  {
    std::lock_guard<std::mutex> lock(mutex);
    deinit_returned = true;
  }
  returned_signal.notify_all();
  request.join();

  EXPECT_TRUE(saw_flag_clear);
  EXPECT_TRUE(left_before_return);
  EXPECT_FALSE(returned_while_inside);
  EXPECT_FALSE(second_entered.load());
  EXPECT_EQ(late_reply, (Reply{"P:-996"}));

  var_init();
  char value[VAR_TEXT_SIZE] = {};
  EXPECT_EQ(get_var("label", value), VAR_OK);
  EXPECT_STREQ(value, "written in flight");
}

}  // namespace
