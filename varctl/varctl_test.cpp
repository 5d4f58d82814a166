// varctl_test.cpp: the varctl program against a server in this test process
// whose handlers take each request exactly as libvar's do and note what they
// took, so that the packing, the reading of replies, the output and the exit
// statuses are all seen from outside.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outcome.h"
#include "quillo.h"
#include "test_endpoints.h"
#include "testing/child_process.h"
#include "var.h"

namespace {

// The size counts the terminator, so kBlock - 1 characters is the longest text that fits a block
// and kBlock characters the shortest that does not. The tests below use both lengths.
constexpr int kBlock = VAR_TEXT_SIZE;
constexpr const char *kTimeout = "20000";

// What the last handler took, as "procedure field|field|...". Kept in a
// plain array: the server's threads outlive the test's static destructors.
constexpr size_t kTakenMax = 1024;
// Guards taken: the handlers write it on the server's threads while the test reads it on its own.
std::mutex taken_mutex;
// Starts out as the empty string and nothing here clears it, so an empty Taken() means that no
// handler has noted a request since the process started.
char taken[kTakenMax];

// Replaces the previous note. A text longer than kTakenMax - 1 characters is cut there and still
// terminated.
void Take(const std::string &what) {
  std::lock_guard hold(taken_mutex);
  std::snprintf(taken, sizeof taken, "%s", what.c_str());
}

// Builds the returned string before the lock is released, so the caller holds a copy that a later
// handler cannot change.
std::string Taken() {
  std::lock_guard hold(taken_mutex);
  return taken;
}

using Text = char[QUILLO_TEXT_MAX];

// The parameters go as pointer and size pairs, with null and 0 in the places not used. A nonzero
// result means the pop failed, and the handlers return it at once without pushing a reply.
int PopInt(void *ctx, int32_t *value) {
  return quillo_pop_param(ctx, value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                          0);
}
// Takes the id and the block in a single pop, in that order; "wait_int_var" has its block first
// and so cannot use this.
int PopIntAndBlock(void *ctx, int32_t *value, char *block) {
  return quillo_pop_param(ctx, value, 4, block, kBlock, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                          0);
}
void PushInt(void *ctx, int32_t value) {
  quillo_push_param(ctx, &value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
}
void PushTexts(void *ctx, const char *a, const char *b = nullptr, const char *c = nullptr) {
  quillo_push_string(ctx, a, b, c, nullptr, nullptr, nullptr);
}
// No sizes are passed, so each buffer given here must be a whole Text; a null place is not asked
// for.
int PopTexts(void *ctx, char *a, char *b = nullptr, char *c = nullptr) {
  return quillo_pop_string(ctx, a, b, c, nullptr, nullptr, nullptr);
}
// Stops at kBlock characters when the block has no terminator, so the read never leaves the block.
std::string BlockText(const char *block) { return std::string(block, strnlen(block, kBlock)); }

constexpr int32_t kSpeedId = 101;
// Stands for the current value, but the get_var_info and get_var_list handlers also send it as the
// initial value. That is why the "list" table shows it under INITVAL while "info" shows 7.
constexpr const char *kSpeedValue = "12.50000000";

// Pops three texts and then the persist flag. The id follows the code only on success, so a client
// must read the code before it tries to pop an id. The name "taken" is the one that brings out the
// failure.
int CreateVar(void *ctx) {
  Text name = {}, desc = {}, init = {};
  int32_t persist = 0;
  if (int rc = PopTexts(ctx, name, desc, init)) return rc;
  if (int rc = PopInt(ctx, &persist)) return rc;
  Take(std::string("create_var ") + name + "|" + desc + "|" + init + "|" + std::to_string(persist));
  if (std::strcmp(name, "taken") == 0) {
    PushInt(ctx, VAR_ERR_NAME_EXISTS);
  } else {
    PushInt(ctx, VAR_OK);
    PushInt(ctx, kSpeedId);
  }
  return 0;
}

// The id comes in a pop of its own ahead of the texts. Options left off the command line arrive as
// empty texts or 0: "update 101 fast --init 8" is noted as "101|fast||8|0".
int UpdateVar(void *ctx) {
  int32_t id = 0, persist = 0;
  Text name = {}, desc = {}, init = {};
  if (int rc = PopInt(ctx, &id)) return rc;
  if (int rc = PopTexts(ctx, name, desc, init)) return rc;
  if (int rc = PopInt(ctx, &persist)) return rc;
  Take("update_var " + std::to_string(id) + "|" + name + "|" + desc + "|" + init + "|" +
       std::to_string(persist));
  PushInt(ctx, VAR_OK);
  return 0;
}

// The reply holds the code, three texts and the persist flag but not the id, which the caller
// already has.
int GetVarInfo(void *ctx) {
  int32_t id = 0;
  if (int rc = PopInt(ctx, &id)) return rc;
  Take("get_var_info " + std::to_string(id));
  if (id != kSpeedId) {
    PushInt(ctx, VAR_ERR_NOT_FOUND);
    return 0;
  }
  PushInt(ctx, VAR_OK);
  PushTexts(ctx, "speed", "the speed", kSpeedValue);
  PushInt(ctx, 1);
  return 0;
}

// The reply opens with the number of records, not with a result code. Each record then follows as
// its three texts and one push that carries id and persist together.
int GetVarList(void *ctx) {
  Take("get_var_list");
  PushInt(ctx, 2);
  // Each row is an id and its persist flag.
  const int32_t records[2][2] = {{kSpeedId, 1}, {205, 0}};
  PushTexts(ctx, "speed", "the speed", kSpeedValue);
  quillo_push_param(ctx, &records[0][0], 4, &records[0][1], 4, nullptr, 0, nullptr, 0, nullptr, 0,
                    nullptr, 0);
  // The tab tests both forms of output: the table must show it as \x09 to keep its columns, and
  // JSON must give it back unchanged.
  PushTexts(ctx, "flag", "tab\there", "1");
  quillo_push_param(ctx, &records[1][0], 4, &records[1][1], 4, nullptr, 0, nullptr, 0, nullptr, 0,
                    nullptr, 0);
  return 0;
}

// The reply is the bare id with no result code before it; 0 says that the name is unknown, and
// varctl has to turn that into VAR_ERR_NOT_FOUND itself.
int GetVarId(void *ctx) {
  Text name = {};
  if (int rc = PopTexts(ctx, name)) return rc;
  Take(std::string("get_var_id ") + name);
  PushInt(ctx, std::strcmp(name, "speed") == 0 ? kSpeedId : 0);
  return 0;
}

int SetVar(void *ctx) {
  Text name = {}, text = {};
  if (int rc = PopTexts(ctx, name, text)) return rc;
  Take(std::string("set_var ") + name + "|" + text);
  PushInt(ctx, VAR_OK);
  return 0;
}

// On failure the code is the whole reply, so a client that popped the value without checking the
// code would find none.
int GetVar(void *ctx) {
  Text name = {};
  if (int rc = PopTexts(ctx, name)) return rc;
  Take(std::string("get_var ") + name);
  if (std::strcmp(name, "speed") != 0) {
    PushInt(ctx, VAR_ERR_NOT_FOUND);
    return 0;
  }
  PushInt(ctx, VAR_OK);
  PushTexts(ctx, kSpeedValue);
  return 0;
}

// Block and integer come in one pop with the block first, the reverse of "setd_var".
int WaitIntVar(void *ctx) {
  char block[kBlock] = {};
  int32_t expected = 0;
  if (int rc = quillo_pop_param(ctx, block, kBlock, &expected, 4, nullptr, 0, nullptr, 0, nullptr,
                                0, nullptr, 0))
    return rc;
  Take("wait_int_var " + BlockText(block) + "|" + std::to_string(expected));
  // Answers at once, without waiting. An expected 1 succeeds and anything else fails, so "wait
  // flag 1" exits 0 and "wait flag 0" gives VAR_ERR_WAIT.
  PushInt(ctx, expected == 1 ? VAR_OK : VAR_ERR_WAIT);
  return 0;
}

int SetdVar(void *ctx) {
  int32_t id = 0;
  char block[kBlock] = {};
  if (int rc = PopIntAndBlock(ctx, &id, block)) return rc;
  Take("setd_var " + std::to_string(id) + "|" + BlockText(block));
  PushInt(ctx, VAR_OK);
  return 0;
}

int GetdVar(void *ctx) {
  int32_t id = 0;
  if (int rc = PopInt(ctx, &id)) return rc;
  Take("getd_var " + std::to_string(id));
  PushInt(ctx, VAR_OK);
  PushTexts(ctx, kSpeedValue);
  return 0;
}

// Succeeds for whatever it is sent; the note is what matters, and the -3 in the test shows that a
// negative integer arrives whole.
int WaitdIntVar(void *ctx) {
  int32_t id = 0, expected = 0;
  if (int rc = quillo_pop_param(ctx, &id, 4, &expected, 4, nullptr, 0, nullptr, 0, nullptr, 0,
                                nullptr, 0))
    return rc;
  Take("waitd_int_var " + std::to_string(id) + "|" + std::to_string(expected));
  PushInt(ctx, VAR_OK);
  return 0;
}

// As libvar's describe_var: by id, or by name when the id is 0.
int DescribeVar(void *ctx) {
  // Both the id and the name are always sent, with 0 or an empty text for the one not given: "info
  // 101" is noted as "101|" and "info speed" as "0|speed".
  int32_t id = 0;
  Text name = {};
  if (int rc = PopInt(ctx, &id)) return rc;
  if (int rc = PopTexts(ctx, name)) return rc;
  Take("describe_var " + std::to_string(id) + "|" + name);
  // A match on either is enough. "info 5" sends id 5 and an empty name, matches neither and gets
  // VAR_ERR_NOT_FOUND.
  if (id != kSpeedId && std::strcmp(name, "speed") != 0) {
    PushInt(ctx, VAR_ERR_NOT_FOUND);
    return 0;
  }
  PushInt(ctx, VAR_OK);
  const int32_t fields[4] = {kSpeedId, VAR_TYPE_DOUBLE, 1, 1};  // id, type, locked, persist
  quillo_push_param(ctx, &fields[0], 4, &fields[1], 4, &fields[2], 4, &fields[3], 4, nullptr, 0,
                    nullptr, 0);
  // The third text is the current value; the initial value follows in a push of its own. The two
  // differ here so that a mix-up would show in the output.
  PushTexts(ctx, "speed", "the speed", kSpeedValue);
  PushTexts(ctx, "7");
  return 0;
}

// Gives each test a socket path in its own temporary directory. No server listens there until the
// test registers a procedure, which the tests for a missing or silent server rely on.
class VarctlTest : public ::testing::Test {
 protected:
  void SetUp() override { endpoint_ = "ipc://" + dir_.path() + "/varctl.sock"; }

  void RegisterAll() {
    const std::pair<const char *, quillo_handler> handlers[] = {{"create_var", CreateVar},
                                                                {"update_var", UpdateVar},
                                                                {"get_var_info", GetVarInfo},
                                                                {"get_var_list", GetVarList},
                                                                {"get_var_id", GetVarId},
                                                                {"set_var", SetVar},
                                                                {"get_var", GetVar},
                                                                {"wait_int_var", WaitIntVar},
                                                                {"setd_var", SetdVar},
                                                                {"getd_var", GetdVar},
                                                                {"waitd_int_var", WaitdIntVar},
                                                                {"describe_var", DescribeVar}};
    // Set before the first registration, because this variable is how the server side learns the
    // endpoint. The final 1 replaces a value inherited from the caller's environment.
    setenv("QUILLO_ENDPOINT", endpoint_.c_str(), 1);
    // A failed ASSERT_EQ leaves this function only; the calling test marks the failure but carries
    // on.
    for (const auto &[name, handler] : handlers)
      ASSERT_EQ(proxy_regist_fun(name, handler), QUILLO_OK);
  }

  // Puts the common options before the command's words and waits for the program to end, so what a
  // handler noted can be read as soon as this returns.
  Finished Varctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {VARCTL, "--endpoint", endpoint_, "--timeout", kTimeout};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv);
  }

  TempDir dir_;
  std::string endpoint_;
};

struct Exchange {
  std::vector<std::string> args;
  std::string taken;  // what the handler took
  std::string out;    // what varctl printed
};

TEST_F(VarctlTest, EveryProcedureIsPackedAsItsHandlerTakesIt) {
  RegisterAll();
  // With the terminator this fills the block exactly, the upper edge of what "wait" may send.
  const std::string longest(kBlock - 1, 'n');
  const std::vector<Exchange> exchanges = {
      {{"create", "speed", "--desc", "the speed", "--init", "7", "--persist"},
       "create_var speed|the speed|7|1",
       "101\n"},
      {{"create", "bare"}, "create_var bare|||0", "101\n"},
      {{"update", "101", "fast", "--init", "8"}, "update_var 101|fast||8|0", ""},
      {{"info", "101"},
       "describe_var 101|",
       "id       101\nname     speed\ndesc     the speed\ninitval  7\npersist  yes\ntype     "
       "real\nlocked   yes\n"
       "value    12.50000000\n"},
      {{"info", "speed"},
       "describe_var 0|speed",
       "id       101\nname     speed\ndesc     the speed\ninitval  7\npersist  yes\ntype     "
       "real\nlocked   yes\n"
       "value    12.50000000\n"},
      {{"list"},
       "get_var_list",
       // A host without the feed's snapshot: the records alone.
       "ID   NAME   TYPE  VALUE  FLAGS    DESC         INITVAL\n"
       "101  speed               persist  the speed    12.50000000\n"
       "205  flag                -        tab\\x09here  1\n"},
      {{"id", "speed"}, "get_var_id speed", "101\n"},
      {{"set", "speed", "-5"}, "set_var speed|-5", ""},
      {{"set", "speed", "--", "--looks-like-an-option"},
       "set_var speed|--looks-like-an-option",
       ""},
      {{"get", "speed"}, "get_var speed", "12.50000000\n"},
      {{"wait", "flag", "1"}, "wait_int_var flag|1", ""},
      {{"wait", longest, "1"}, "wait_int_var " + longest + "|1", ""},
      {{"set", "--id", "101", "hello there"}, "setd_var 101|hello there", ""},
      {{"set", "--id", "101", "--", "-1e3"}, "setd_var 101|-1e3", ""},
      {{"get", "--id", "101"}, "getd_var 101", "12.50000000\n"},
      {{"wait", "--id", "7", "-3"}, "waitd_int_var 7|-3", ""},
  };
  // The runs go one after another, and each note overwrites the last, so Taken() must be read
  // before the next run.
  for (const Exchange &exchange : exchanges) {
    SCOPED_TRACE(exchange.taken);
    const Finished run = Varctl(exchange.args);
    EXPECT_EQ(run.status, varctl::kExitOk) << run.err;
    EXPECT_EQ(Taken(), exchange.taken);
    EXPECT_EQ(run.out, exchange.out);
  }
}

TEST_F(VarctlTest, ResultCodesAreNamedWithTheirMeaningAndExitOne) {
  RegisterAll();
  // The codes come about in two ways: "id nosuch" fails on an id of 0 that varctl interprets, the
  // others on a code the handler sent.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"get", "nosuch"}, "varctl: VAR_ERR_NOT_FOUND: no variable has this name or id\n"},
      {{"id", "nosuch"}, "varctl: VAR_ERR_NOT_FOUND: no variable has this name or id\n"},
      {{"info", "5"}, "varctl: VAR_ERR_NOT_FOUND: no variable has this name or id\n"},
      {{"wait", "flag", "0"},
       "varctl: VAR_ERR_WAIT: a wait found the variable not holding the expected integer\n"},
      {{"create", "taken"},
       "varctl: VAR_ERR_NAME_EXISTS: another variable already has this name\n"},
  };
  for (const auto &[args, message] : cases) {
    const Finished run = Varctl(args);
    EXPECT_EQ(run.status, varctl::kExitResult) << message;
    EXPECT_EQ(run.err, message);
    EXPECT_EQ(run.out, "");
  }
}

// Also checks that --json is accepted both before and after the command.
TEST_F(VarctlTest, JsonGivesOneObjectForSuccessAndFailure) {
  RegisterAll();
  Finished run = Varctl({"--json", "list"});
  ASSERT_EQ(run.status, varctl::kExitOk);
  nlohmann::json list = nlohmann::json::parse(run.out);
  EXPECT_EQ(list["ok"], true);
  EXPECT_EQ(list["count"], 2);
  EXPECT_EQ(list["variables"][1]["desc"], "tab\there");
  // The persist flag stays a number in JSON, while locked below is a true boolean.
  EXPECT_EQ(list["variables"][0]["persist"], 1);

  run = Varctl({"info", "101", "--json"});
  ASSERT_EQ(run.status, varctl::kExitOk);
  const nlohmann::json info = nlohmann::json::parse(run.out);
  EXPECT_EQ(info["value"], kSpeedValue);
  EXPECT_EQ(info["type"], "real");
  EXPECT_EQ(info["locked"], true);
  EXPECT_EQ(info["persist"], 1);

  // With --json a failure is an object on standard output too, and the exit status is the same as
  // without it.
  run = Varctl({"--json", "get", "nosuch"});
  EXPECT_EQ(run.status, varctl::kExitResult);
  const nlohmann::json failure = nlohmann::json::parse(run.out);
  EXPECT_EQ(failure["ok"], false);
  EXPECT_EQ(failure["error"]["kind"], "result");
  EXPECT_EQ(failure["error"]["code"], VAR_ERR_NOT_FOUND);
  EXPECT_EQ(failure["error"]["name"], "VAR_ERR_NOT_FOUND");
}

// The fixed blocks cannot carry a text of 256 characters; nothing is sent.
TEST_F(VarctlTest, TextTooLongForItsBlockIsRefusedBeforeSending) {
  RegisterAll();
  const std::string too_long(kBlock, 'x');
  // One command for each of the two fixed blocks: the name in "wait_int_var" and the text in
  // "setd_var".
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"wait", too_long, "1"}, {"set", "--id", "101", too_long}}) {
    const Finished run = Varctl(args);
    EXPECT_EQ(run.status, varctl::kExitUsage);
    EXPECT_NE(run.err.find("does not fit the 256-byte block"), std::string::npos) << run.err;
    // Still empty from the start of the process, which shows that no handler was reached.
    EXPECT_EQ(Taken(), "");
  }
}

// Other texts go out as given, and the server's handlers judge them; a text
// that does not fit its field exits 2, as the help says, naming the field.
TEST_F(VarctlTest, OverLongTextsAreSentForTheServerToRefuse) {
  RegisterAll();
  // Setting by name sends the text as a string, not in a fixed block, so the 256-byte check does
  // not apply and the message differs from the one above.
  const Finished run = Varctl({"set", "speed", std::string(300, 'x')});
  EXPECT_EQ(run.status, varctl::kExitUsage);
  EXPECT_EQ(run.err, "varctl: value is 300 bytes, over the limit of 255\n");
}

TEST_F(VarctlTest, ServerWithoutTheProcedureExitsFour) {
  setenv("QUILLO_ENDPOINT", endpoint_.c_str(), 1);
  // Registering some other name gets a server running that answers but does not know
  // "get_var_list", as opposed to no server at all.
  ASSERT_EQ(proxy_regist_fun("something_else", GetVarList), QUILLO_OK);
  const Finished run = Varctl({"--json", "list"});
  EXPECT_EQ(run.status, varctl::kExitServer);
  EXPECT_EQ(nlohmann::json::parse(run.out)["error"]["name"], "QUILLO_ERR_UNKNOWN");
}

// Nothing listening is told without waiting out the timeout.
TEST_F(VarctlTest, NoServerIsReportedAsRefused) {
  // Ten minutes is far longer than a test should run, so waiting out the timeout would be plain to
  // see.
  const Finished run =
      RunToEnd({VARCTL, "--endpoint", endpoint_, "--timeout", "600000", "get", "speed"});
  EXPECT_EQ(run.status, varctl::kExitNoAnswer);
  EXPECT_EQ(run.err, "varctl: cannot reach " + endpoint_ + ": connection refused\n");
}

// A listener that never answers is told after the timeout.
TEST_F(VarctlTest, SilentServerIsReportedAfterTheTimeout) {
  const std::string path = dir_.path() + "/silent.sock";
  // A bare socket that listens but never accepts: the kernel completes the connection from the
  // backlog, so varctl connects and then hears nothing, instead of being refused.
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  const std::string silent = "ipc://" + path;
  const Finished run = RunToEnd({VARCTL, "--endpoint", silent, "--timeout", "100", "get", "speed"});
  // Closed only after the run, since closing it earlier would turn the silence into a refusal.
  close(listener);
  EXPECT_EQ(run.status, varctl::kExitNoAnswer);
  EXPECT_EQ(run.err, "varctl: no answer from " + silent + " within 100 ms (QUILLO_ERR_TIMEOUT)\n");
}

TEST_F(VarctlTest, HelpNamesTheEndpointSettingAndTheExitStatusesAndVersionAnswers) {
  Finished run = RunToEnd({VARCTL, "--help"});
  EXPECT_EQ(run.status, varctl::kExitOk);
  EXPECT_NE(run.out.find("QUILLO_ENDPOINT"), std::string::npos);
  EXPECT_NE(run.out.find("Exit statuses"), std::string::npos);
  run = RunToEnd({VARCTL, "--version"});
  EXPECT_EQ(run.status, varctl::kExitOk);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the version number open.
  EXPECT_EQ(run.out.rfind("varctl ", 0), 0u) << run.out;
  run = RunToEnd({VARCTL, "frobnicate"});
  EXPECT_EQ(run.status, varctl::kExitUsage);
  EXPECT_NE(run.err.find("frobnicate"), std::string::npos) << run.err;
}

TEST_F(VarctlTest, WrongCommandLinesExitTwo) {
  // No server runs here, so exit status 2 also shows that each line is refused before a host is
  // asked. 4294967296 is 2 to the power 32: cut to 32 bits it would become 0 and pass as a valid
  // integer.
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"get"},
      {"get", "--id", "1", "a"},
      {"set", "a"},
      {"wait", "flag", "one"},
      {"wait", "flag", "4294967296"},
      {"info"},
      {"set", "a=1", "b"},
      {"wait", "--block", "--id", "1", "1"},
      {"watch", "--count", "0"},
      {"load"},
      {"update", "101"},
      {"--timeout", "0", "list"},
      {"--endpoint", "udp://127.0.0.1:1", "list"},
      {"frobnicate"},
      {"list", "--", "x"},
  };
  for (const std::vector<std::string> &args : wrong) {
    // Built without the fixture's options, because some cases give their own --timeout or
    // --endpoint and the first must have no words at all.
    std::vector<std::string> argv = {VARCTL};
    argv.insert(argv.end(), args.begin(), args.end());
    const Finished run = RunToEnd(argv);
    // The first case is empty, and back() on an empty vector is undefined, hence the check.
    EXPECT_EQ(run.status, varctl::kExitUsage) << (args.empty() ? "" : args.back()) << run.err;
    EXPECT_FALSE(run.err.empty());
  }
}

}  // namespace
