// e2e_test.cpp: the real varhost, driven by the real varctl over TCP on the
// loopback, with keys required and made by varctl keygen: the operations a
// peer has, the handshake under contention, refusals with their codes,
// persistence across a restart of the host, many clients at once, one
// client's pipelined requests, and what each kind of key, or none, may do.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo_client.h"
#include "tests/e2e/host_fixture.h"

namespace {

using nlohmann::json;

constexpr int kExitUsage = 2;
constexpr int kExitRefused = 4;
constexpr int kExitCannotServe = 1;

// The first line of a file: the key of a public-key file.
std::string FirstLine(const std::string &path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// Keys are required: the writer, the reader and a stranger are made by
// varctl keygen, and only the first two are listed.
class EndToEndTest : public HostFixture {
 protected:
  void SetUp() override {
    for (const char *name : {"host", "writer", "reader", "stranger"}) {
      const Finished made = RunToEnd({VARCTL, "keygen", keys_ / name});
      ASSERT_EQ(made.status, kExitOk) << made.err;
    }
    std::ofstream list(keys_ / "clients.keys");
    list << "# who may reach the host\n"
         << FirstLine(keys_ / "writer.pub") << " write control room\n"
         << FirstLine(keys_ / "reader.pub") << " read dashboard\n";
    list.close();
    StartHost();
  }

  std::vector<std::string> HostOptions() const override {
    return {"--secret-key", keys_ / "host.key", "--client-keys", keys_ / "clients.keys"};
  }

  // varctl with the writer's key.
  Finished Ctl(std::vector<std::string> args) override { return CtlAs("writer", "host", args); }

  // varctl with the key pair `key` (none when empty), expecting the server of `server_key`.
  Finished CtlAs(const std::string &key, const std::string &server_key,
                 std::vector<std::string> args) {
    args.insert(args.begin(), {VARCTL, "--endpoint", endpoint_});
    if (!key.empty()) {
      args.insert(args.begin() + 3,
                  {"--key", keys_ / (key + ".key"), "--server-key", keys_ / (server_key + ".pub")});
    }
    return RunToEnd(args);
  }

  // A client of the library with the writer's key.
  int OpenAsWriter(quillo::Client *client) {
    constexpr int kClientTimeoutMs = 20000;
    return client->OpenWithKeys(endpoint_.c_str(), kClientTimeoutMs, (keys_ / "writer.key").c_str(),
                                (keys_ / "host.pub").c_str());
  }

  // The error name of a --json call that the server or the handshake refuses.
  // A handshake cut off without a reason is taken for a refusal only when
  // the next one fails too, which under a sanitizer on a loaded machine can
  // take longer than varctl's default wait: these calls wait longer.
  std::string RefusedAs(const std::string &key, const std::string &server_key,
                        std::vector<std::string> args) {
    constexpr const char *kRefusalPatienceMs = "20000";
    args.insert(args.begin(), {"--json", "--timeout", kRefusalPatienceMs});
    const Finished done = CtlAs(key, server_key, args);
    EXPECT_EQ(done.status, kExitRefused) << done.out << done.err;
    const json answer = json::parse(done.out, nullptr, false);
    return answer.is_object() ? answer["error"].value("name", "?") : "?";
  }

  TempDir keys_;
};

TEST_F(EndToEndTest, CreateListDescribeReadAndWrite) {
  EXPECT_EQ(Ok({"create", "speed", "--desc", "motor speed", "--init", "12.5"})["id"], 101);
  EXPECT_EQ(Ok({"create", "mode", "--init", "auto"})["id"], 102);
  EXPECT_EQ(Ok({"create", "count", "--init", "7", "--persist"})["id"], 103);

  const json list = Ok({"list"});
  ASSERT_EQ(list["count"], 3);
  EXPECT_EQ(list["variables"][0]["id"], 101);
  EXPECT_EQ(list["variables"][1]["id"], 102);
  EXPECT_EQ(list["variables"][2]["id"], 103);
  EXPECT_EQ(list["variables"][0]["name"], "speed");

  const json info = Ok({"info", "101"});
  EXPECT_EQ(info["desc"], "motor speed");
  EXPECT_EQ(info["initval"], "12.5");
  EXPECT_EQ(info["persist"], 0);
  EXPECT_EQ(Ok({"id", "mode"})["id"], 102);
  EXPECT_EQ(Refused({"id", "nosuch"})["name"], "VAR_ERR_NOT_FOUND");  // the procedure answers 0

  EXPECT_EQ(Value("speed"), "12.50000000");
  Ok({"set", "speed", "40"});
  EXPECT_EQ(Value("speed"), "40");
  Ok({"set", "--id", "102", "manual"});
  EXPECT_EQ(Ok({"get", "--id", "102"})["value"], "manual");
  EXPECT_EQ(Value("mode"), "manual");

  Ok({"update", "102", "drive_mode", "--desc", "renamed", "--init", "auto"});
  EXPECT_EQ(Ok({"id", "drive_mode"})["id"], 102);
  EXPECT_EQ(Refused({"get", "mode"})["name"], "VAR_ERR_NOT_FOUND");
  EXPECT_EQ(Value("drive_mode"), "manual");  // an update leaves the value
}

TEST_F(EndToEndTest, RefusalsCarryTheirCodes) {
  const json bad = Refused({"create", "9lives"});
  EXPECT_EQ(bad["name"], "VAR_ERR_BAD_NAME");
  EXPECT_EQ(bad["code"], -986);
  Ok({"create", "speed"});
  EXPECT_EQ(Refused({"create", "speed"})["name"], "VAR_ERR_NAME_EXISTS");
  EXPECT_EQ(Refused({"info", "999"})["name"], "VAR_ERR_NOT_FOUND");
  EXPECT_EQ(Refused({"set", "--id", "999", "1"})["name"], "VAR_ERR_NOT_FOUND");
  EXPECT_EQ(Refused({"create", std::string(32, 'n')})["name"], "VAR_ERR_PARAM");

  // The human form names the code and says what it means.
  const Finished human = Ctl({"get", "nosuch"});
  EXPECT_EQ(human.status, kExitResult);
  EXPECT_NE(human.err.find("VAR_ERR_NOT_FOUND: no variable has this name or id"), std::string::npos)
      << human.err;
}

// A text over its limit is named, with the limit, in every form; the exit
// status is the code's (1), or 2 for a text no handler's field takes.
TEST_F(EndToEndTest, ARefusedTextNamesItsFieldAndLimit) {
  Ok({"create", "speed"});
  const std::string name37(37, 'n'), desc42(42, 'd'), text300(300, 'v');
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"create", name37}, kExitResult, "VAR_ERR_PARAM: name is 37 bytes, over the limit of 31"},
      {{"create", "mode", "--desc", desc42},
       kExitResult,
       "VAR_ERR_PARAM: description is 42 bytes, over the limit of 31"},
      {{"update", "101", "speed", "--init", text300},
       2,
       "initial value is 300 bytes, over the limit of 255"},
      {{"set", "speed", text300}, 2, "value is 300 bytes, over the limit of 255"},
      {{"update", "101", name37},
       kExitResult,
       "VAR_ERR_PARAM: name is 37 bytes, over the limit of 31"},
      {{"set", "speed=1", "mode=" + text300}, 2, "mode: value is 300 bytes, over the limit of 255"},
  };
  for (const auto &c : cases) {
    const Finished done = Ctl(c.args);
    EXPECT_EQ(done.status, c.status) << c.args[0] << done.err;
    EXPECT_EQ(done.err, "varctl: " + c.err + "\n") << c.args[0];
  }
  const json refused = Refused({"create", name37});
  EXPECT_EQ(refused["name"], "VAR_ERR_PARAM");
  EXPECT_EQ(refused["message"], "VAR_ERR_PARAM: name is 37 bytes, over the limit of 31");
}

TEST_F(EndToEndTest, HandshakeHasExactlyOneWinner) {
  constexpr int kWaiters = 16;
  Ok({"create", "ready", "--init", "1"});
  std::vector<Finished> outcomes(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&, i] { outcomes[i] = Ctl({"--json", "wait", "ready", "1"}); });
  for (std::thread &waiter : waiters) waiter.join();

  int winners = 0;
  for (const Finished &outcome : outcomes) {
    if (outcome.status == kExitOk) {
      ++winners;
      continue;
    }
    ASSERT_EQ(outcome.status, kExitResult) << outcome.err;
    EXPECT_EQ(json::parse(outcome.out)["error"]["name"], "VAR_ERR_WAIT");
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(Value("ready"), "0");
  Ok({"wait", "--id", "101", "0"});  // and back, by id
  EXPECT_EQ(Value("ready"), "1");
}

TEST_F(EndToEndTest, PersistentValuesOutliveARestart) {
  Ok({"create", "kept", "--init", "5", "--persist"});
  Ok({"create", "plain", "--init", "5"});
  Ok({"set", "kept", "42"});
  Ok({"set", "plain", "42"});
  RestartHost();
  EXPECT_EQ(Value("kept"), "42");
  EXPECT_EQ(Value("plain"), "5");
  EXPECT_EQ(Ok({"id", "plain"})["id"], 102);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data/var.dat"));
}

TEST_F(EndToEndTest, ManyClientsAtOnceEachGetTheirOwnAnswers) {
  constexpr int kClients = 8;
  constexpr int kRounds = 20;
  for (int c = 0; c < kClients; ++c) Ok({"create", "client" + std::to_string(c), "--init", "0"});

  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      const std::string name = "client" + std::to_string(c);
      const std::string id = std::to_string(101 + c);
      for (int round = 1; round <= kRounds; ++round) {
        const std::string value = std::to_string(c * 1000 + round);
        const bool by_id = round % 2 == 0;
        const Finished set = by_id ? Ctl({"set", "--id", id, value}) : Ctl({"set", name, value});
        const Finished get =
            by_id ? Ctl({"--json", "get", name}) : Ctl({"--json", "get", "--id", id});
        const json answer = json::parse(get.out, nullptr, false);
        if (set.status != kExitOk || get.status != kExitOk || !answer.is_object() ||
            answer.value("value", "") != value)
          ++wrong;
      }
    });
  for (std::thread &client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Ok({"list"})["count"], kClients);
}

TEST_F(EndToEndTest, SilentServerIsAClearErrorNotAHang) {
  const std::string nobody = FreeLoopbackEndpoint();
  const Finished outcome = RunToEnd({VARCTL, "--endpoint", nobody, "--timeout", "300", "list"});
  EXPECT_EQ(outcome.status, kExitNoAnswer);
  EXPECT_FALSE(outcome.err.empty());
}

TEST_F(EndToEndTest, HostStopsOnSignalAndSaves) {
  Ok({"create", "kept", "--init", "1", "--persist"});
  Ok({"set", "kept", "2"});
  EXPECT_EQ(StopHost(), 0);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data/var.dat"));
  StartHost();
  EXPECT_EQ(Value("kept"), "2");
}

// The writes a peer can ask for, each one refused to a reader.
const std::vector<std::vector<std::string>> kWrites = {
    {"create", "other", "--init", "1"}, {"update", "101", "renamed"}, {"set", "speed", "99"},
    {"set", "--id", "101", "99"},       {"wait", "speed", "12"},      {"wait", "--id", "101", "12"},
};

TEST_F(EndToEndTest, ReadKeyReadsAndIsDeniedEveryWrite) {
  Ok({"create", "speed", "--desc", "motor speed", "--init", "12", "--persist"});
  const std::vector<std::vector<std::string>> reads = {
      {"list"},         {"info", "101"},        {"id", "speed"},
      {"get", "speed"}, {"get", "--id", "101"}, {"ping"}};
  for (const std::vector<std::string> &read : reads) {
    const Finished done = CtlAs("reader", "host", read);
    EXPECT_EQ(done.status, kExitOk) << read[0] << done.err;
  }
  for (const std::vector<std::string> &write : kWrites) {
    EXPECT_EQ(RefusedAs("reader", "host", write), "QUILLO_ERR_DENIED") << write[0];
  }
  const Finished human = CtlAs("reader", "host", {"set", "speed", "99"});
  EXPECT_NE(human.err.find("may only read"), std::string::npos) << human.err;

  const json list = Ok({"list"});
  EXPECT_EQ(list["count"], 1);
  EXPECT_EQ(list["variables"][0]["name"], "speed");
  EXPECT_EQ(Value("speed"), "12");

  // Every refusal counts in the host's statistics, beside unknown procedures.
  const json counters = Ok({"stats"})["counters"];
  EXPECT_EQ(counters["transport_refused_calls"].get<uint64_t>(), kWrites.size() + 1);
  EXPECT_EQ(counters["transport_unknown_procedures"].get<uint64_t>(), 0u);
}

TEST_F(EndToEndTest, PeersWithoutAnAcceptedKeyAreRefusedAndChangeNothing) {
  Ok({"create", "speed", "--init", "12"});
  struct Peer {
    const char *key;         // "" for none
    const char *server_key;  // the server it expects
  };
  const Peer peers[] = {{"stranger", "host"}, {"", ""}, {"writer", "stranger"}};
  for (const Peer &peer : peers) {
    for (const std::vector<std::string> &write : kWrites) {
      EXPECT_EQ(RefusedAs(peer.key, peer.server_key, write), "QUILLO_ERR_REFUSED")
          << peer.key << write[0];
    }
    EXPECT_EQ(RefusedAs(peer.key, peer.server_key, {"get", "speed"}), "QUILLO_ERR_REFUSED");
  }
  EXPECT_EQ(Ok({"list"})["count"], 1);
  EXPECT_EQ(Value("speed"), "12");

  // The stranger's address is logged once however often it tried; no key is.
  std::string log;
  ASSERT_EQ(StopHost(&log), 0);
  const std::string refusal = "quillo: refused a peer at ";
  const size_t first = log.find(refusal);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(refusal, first + 1), std::string::npos) << log;
  for (const char *name : {"host", "writer", "reader", "stranger"}) {
    EXPECT_EQ(log.find(FirstLine(keys_ / (std::string(name) + ".pub"))), std::string::npos) << name;
  }
}

TEST_F(EndToEndTest, KeyFilesOpenToOthersAreRefused) {
  ASSERT_EQ(chmod((keys_ / "writer.key").c_str(), 0640), 0);
  const Finished peer = Ctl({"list"});
  EXPECT_EQ(peer.status, kExitUsage);
  EXPECT_NE(peer.err.find("chmod 600"), std::string::npos) << peer.err;

  ASSERT_EQ(StopHost(), 0);
  ASSERT_EQ(chmod((keys_ / "host.key").c_str(), 0644), 0);
  const Finished host =
      RunToEnd({VARHOST, "--endpoint", FreeLoopbackEndpoint(), "--workdir", dir_.path(),
                "--secret-key", keys_ / "host.key", "--client-keys", keys_ / "clients.keys"});
  EXPECT_EQ(host.status, kExitCannotServe);
  EXPECT_NE(host.err.find("chmod 600"), std::string::npos) << host.err;
  EXPECT_EQ(host.err.find(FirstLine(keys_ / "host.key")), std::string::npos);
}

// Refused at start-up, before anything binds: no traffic leaves the loopback.
TEST_F(EndToEndTest, HostWithoutKeysRefusesAnEndpointOtherMachinesCouldReach) {
  const TempDir other;  // the fixture's host holds dir_
  for (const std::string address : {"0.0.0.0", "*"}) {
    const std::string endpoint = "tcp://" + address + ":" + std::to_string(FreeLoopbackPort());
    const Finished host = RunToEnd({VARHOST, "--endpoint", endpoint, "--workdir", other.path()});
    EXPECT_EQ(host.status, kExitCannotServe) << address;
    EXPECT_NE(host.err.find("refusing to serve " + endpoint + " without keys"), std::string::npos)
        << host.err;
    EXPECT_NE(host.err.find("--secret-key"), std::string::npos) << host.err;
  }
}

// Sent without waiting, each set_var is followed by a get_var of the same
// variable: every get answers the value of the set just before it only if the
// host applies and answers one peer's requests in the order sent.
TEST_F(EndToEndTest, PipelinedRequestsOfOnePeerAreAppliedAndAnsweredInOrder) {
  constexpr int kDepth = 1000;
  Ok({"create", "seq", "--init", "0"});
  quillo::Client client;
  ASSERT_EQ(OpenAsWriter(&client), QUILLO_OK);
  for (int i = 1; i <= kDepth; ++i) {
    const std::string value = std::to_string(i);
    ASSERT_EQ(client.Send(quillo::Request("set_var").String("seq").String(value.c_str())),
              QUILLO_OK);
    ASSERT_EQ(client.Send(quillo::Request("get_var").String("seq")), QUILLO_OK);
  }
  int out_of_order = 0;
  for (int i = 1; i <= kDepth; ++i) {
    quillo::Reply set, get;
    int32_t set_result = -1, get_result = -1;
    std::string value;
    ASSERT_EQ(client.Receive(&set), QUILLO_OK);
    ASSERT_EQ(client.Receive(&get), QUILLO_OK);
    ASSERT_EQ(set.NextInt(&set_result), QUILLO_OK);
    ASSERT_EQ(get.NextInt(&get_result), QUILLO_OK);
    ASSERT_EQ(get.NextString(&value), QUILLO_OK);
    EXPECT_EQ(set_result, 0);
    EXPECT_EQ(get_result, 0);
    if (value != std::to_string(i)) ++out_of_order;
  }
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(Value("seq"), std::to_string(kDepth));
}

#ifdef VARBENCH
// varbench --json with these arguments against the host: its exit status
// and, when it ran, its answer.
std::pair<int, json> RunLoad(const std::string &endpoint, std::vector<std::string> args) {
  args.insert(args.begin(), {VARBENCH, "--endpoint", endpoint, "--clients", "3", "--seconds", "0.2",
                             "--warmup", "0", "--json"});
  const Finished run = RunToEnd(args);
  EXPECT_TRUE(run.status == 0 || !run.err.empty()) << "a failure says why";
  return {run.status, json::parse(run.out, nullptr, false)};
}

// The load generator speaks the wire protocol itself or goes through
// ZeroMQ; both must get every answer from the real host, one request in
// flight or a pipeline of them. (How many it counts is not judged here.)
class LoadGeneratorTest : public HostFixture {};

TEST_F(LoadGeneratorTest, GetsEveryAnswerOverEitherTransport) {
  for (const char *transport : {"zmtp", "zeromq"}) {
    for (const char *op : {"set", "get"}) {
      for (const char *depth : {"1", "8"}) {
        const std::string what = std::string(transport) + " " + op + " " + depth;
        const auto [status, result] =
            RunLoad(endpoint_, {"--op", op, "--pipeline", depth, "--transport", transport});
        ASSERT_EQ(status, kExitOk) << what;
        EXPECT_GT(result.value("requests", 0), 0) << what;
        EXPECT_EQ(result.value("errors", -1), 0) << what;
      }
    }
  }
  EXPECT_GT(std::stoi(Value("varbench_2")), 0);
}

// With a client key it speaks CURVE, over its own transport and through
// ZeroMQ's; without one, the keyed host refuses it and it says so.
TEST_F(EndToEndTest, TheLoadGeneratorSpeaksCurveOverEitherTransport) {
  setenv("QUILLO_CLIENT_KEY_FILE", (keys_ / "writer.key").c_str(), 1);
  setenv("QUILLO_SERVER_KEY_FILE", (keys_ / "host.pub").c_str(), 1);
  for (const char *transport : {"zmtp", "zeromq"}) {
    for (const char *depth : {"1", "8"}) {
      const auto [status, result] =
          RunLoad(endpoint_, {"--op", "set", "--pipeline", depth, "--transport", transport});
      EXPECT_EQ(status, kExitOk) << transport << " " << depth;
      EXPECT_GT(result.value("requests", 0), 0) << transport << " " << depth;
      EXPECT_EQ(result.value("errors", -1), 0) << transport << " " << depth;
    }
  }
  unsetenv("QUILLO_CLIENT_KEY_FILE");
  unsetenv("QUILLO_SERVER_KEY_FILE");
  EXPECT_NE(RunLoad(endpoint_, {}).first, kExitOk);
}
#endif

TEST_F(EndToEndTest, HostStopsWhilePeersWithRequestsInFlightAreConnected) {
  constexpr int kInFlight = 200;
  for (int i = 0; i < 50; ++i) Ok({"create", "v" + std::to_string(i), "--init", std::to_string(i)});
  std::vector<std::unique_ptr<quillo::Client>> peers;
  for (int p = 0; p < 4; ++p) {
    peers.push_back(std::make_unique<quillo::Client>());
    ASSERT_EQ(OpenAsWriter(peers.back().get()), QUILLO_OK);
    for (int i = 0; i < kInFlight; ++i)
      ASSERT_EQ(peers.back()->Send(quillo::Request("get_var_list")), QUILLO_OK);
  }
  host_->Signal(SIGTERM);
  const int status = host_->Finish();
  EXPECT_EQ(status, 0) << host_->err();
  host_.reset();
}

}  // namespace
