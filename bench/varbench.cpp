// varbench.cpp: a remote load generator for a host that serves libvar.
//
//   varbench --endpoint E --clients N --seconds S [--op set|get] [--pipeline DEPTH]
//            [--warmup W] [--transport zmtp|zeromq] [--io-threads T] [--json]
//
// N clients, each its own connection, call set_var or get_var on a variable
// of their own ("varbench_0", ... made when missing) with up to DEPTH
// requests in flight each (1: every request waits for the previous reply).
// After a warm-up (W seconds, default 1) it counts the replies that arrive
// within S seconds and prints requests/s and the latency of each request
// from its send to its reply: p50, p99 and p99.9. With --json the result is one line for scripts.
//
// The clients are spread over as many threads as the CPUs this process may
// run on (its affinity mask), so that pinning the load with taskset decides
// what the load may use. A client sends DEPTH requests together and, once
// all their replies are in, the next DEPTH: the pipelined load
// redis-benchmark -P makes.
//
// Two transports carry the load. By default ("zmtp") each thread drives
// its clients' sockets from one epoll set and speaks the wire protocol
// itself (zmtp_peer.h), with CURVE when the environment names keys
// (QUILLO_CLIENT_KEY_FILE, QUILLO_SERVER_KEY_FILE), as cheaply per request
// as redis-benchmark does. With "zeromq" the clients are quillo clients,
// which share the process's ZeroMQ I/O threads (QUILLO_CLIENT_IO_THREADS: as
// many as the load's CPUs unless --io-threads says otherwise); each thread
// serves its clients in turn.
#include <sched.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "client_keys.h"
#include "quillo_client.h"
#include "var.h"
#include "wire.h"
#include "zmtp_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 10000;
constexpr const char *kVariablePrefix = "varbench_";

struct Options {
  std::string endpoint = quillo_default_endpoint();
  int clients = 50;
  double seconds = 10;
  double warmup = 1;  // seconds of load before the window opens
  std::string op = "set";
  int pipeline = 1;
  std::string transport = "zmtp";
  int io_threads = 0;  // 0: the load's CPUs
  bool json = false;
  bool persist = false;  // persistent variables: each set reaches the journal
};

// What one thread measured inside the window [start, end).
class Tally {
 public:
  void Window(Clock::time_point start, Clock::time_point end) {
    start_ = start;
    end_ = end;
  }

  // A reply that arrived now for a request sent at `sent`.
  void Reply(Clock::time_point sent, Clock::time_point now, bool ok) {
    if (now < start_ || now >= end_) return;
    if (!ok) {
      ++errors_;
      return;
    }
    latencies_ns_.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent).count());
  }
  void Failed(int64_t requests) { errors_ += requests; }

  std::vector<int64_t> &latencies_ns() { return latencies_ns_; }
  int64_t errors() const { return errors_; }

 private:
  Clock::time_point start_, end_;
  std::vector<int64_t> latencies_ns_;
  int64_t errors_ = 0;
};

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::string VariableName(int client) { return kVariablePrefix + std::to_string(client); }

// Makes the clients' variables, those that are not there already.
bool EnsureVariables(const Options &options, std::string *error) {
  quillo::Client client;
  if (const int rc = client.Open(options.endpoint.c_str(), kTimeoutMs)) {
    *error = "cannot connect to " + options.endpoint + ": " + quillo::StatusMessage(rc);
    return false;
  }
  for (int c = 0; c < options.clients; ++c) {
    const std::string name = VariableName(c);
    quillo::Reply reply;
    const int rc = client.Call(quillo::Request("create_var")
                                   .String(name.c_str())
                                   .String("varbench")
                                   .String("0")
                                   .Int(options.persist ? 1 : 0),
                               &reply);
    int32_t result = 0;
    if (rc != QUILLO_OK) {
      *error = "create_var: " + quillo::StatusMessage(rc);
    } else if (reply.status() != QUILLO_OK) {
      *error = "create_var: " + quillo::StatusMessage(reply.status());
    } else if (reply.NextInt(&result) != QUILLO_OK) {
      *error = "create_var: a reply without its result";
    } else if (result != VAR_OK && result != VAR_ERR_NAME_EXISTS) {
      *error = "create_var " + name + " answered " + std::to_string(result);
    } else {
      continue;
    }
    return false;
  }
  return true;
}

// What every load thread runs: its clients for the window, then its tally.
class LoadThread {
 public:
  virtual ~LoadThread() = default;
  void Run(Clock::time_point start, Clock::time_point end) {
    tally_.Window(start, end);
    RunUntil(end);
  }
  Tally &tally() { return tally_; }

 protected:
  virtual void RunUntil(Clock::time_point end) = 0;
  Tally tally_;
};

// A client on ZeroMQ and the send times of its requests in flight, oldest first.
struct ZeroMqClient {
  quillo::Client client;
  std::string variable;
  std::deque<Clock::time_point> sent;
  int64_t next_value = 0;
};

class ZeroMqLoad : public LoadThread {
 public:
  explicit ZeroMqLoad(const Options &options) : options_(options) {}

  bool Add(const std::string &variable, std::string *error) {
    auto client = std::make_unique<ZeroMqClient>();
    client->variable = variable;
    if (const int rc = client->client.Open(options_.endpoint.c_str(), kTimeoutMs)) {
      *error = "cannot connect to " + options_.endpoint + ": " + quillo::StatusMessage(rc);
      return false;
    }
    clients_.push_back(std::move(client));
    return true;
  }

  // Each client in turn takes all the replies it waits for, then sends its next burst.
  void RunUntil(Clock::time_point end) override {
    for (auto &client : clients_) SendBurst(*client);
    while (Clock::now() < end) {
      for (auto &client : clients_) {
        while (!client->sent.empty()) Receive(*client);
        SendBurst(*client);
      }
    }
  }

 private:
  void SendBurst(ZeroMqClient &client) {
    for (int i = 0; i < options_.pipeline; ++i) Send(client);
  }

  void Send(ZeroMqClient &client) {
    const bool set = options_.op == "set";
    quillo::Request request(set ? "set_var" : "get_var");
    request.String(client.variable.c_str());
    if (set) request.String(std::to_string(++client.next_value).c_str());
    client.sent.push_back(Clock::now());
    if (client.client.Send(request) != QUILLO_OK) {
      client.sent.pop_back();
      tally_.Failed(1);
    }
  }

  void Receive(ZeroMqClient &client) {
    quillo::Reply reply;
    const int rc = client.client.Receive(&reply);
    const Clock::time_point sent = client.sent.front();
    client.sent.pop_front();
    int32_t result = 0;
    tally_.Reply(sent, Clock::now(),
                 rc == QUILLO_OK && reply.status() == QUILLO_OK &&
                     reply.NextInt(&result) == QUILLO_OK && result == VAR_OK);
    // A timeout drops every request in flight on the connection.
    if (rc == QUILLO_ERR_TIMEOUT || rc == QUILLO_ERR_TRANSPORT) client.sent.clear();
  }

  const Options &options_;
  std::vector<std::unique_ptr<ZeroMqClient>> clients_;
};

// A client speaking the wire protocol itself; see zmtp_peer.h.
struct ZmtpClient {
  ZmtpPeer peer;
  std::string variable;
  std::deque<Clock::time_point> sent;
  int64_t next_value = 0;
  uint32_t next_id = 1;
};

// The body of one set_var or get_var request.
std::string RequestBody(const Options &options, ZmtpClient &client) {
  namespace wire = quillo::wire;
  const bool set = options.op == "set";
  const std::string_view procedure = set ? "set_var" : "get_var";
  unsigned char header[wire::kHeaderSize];
  wire::EncodeHeader(wire::Kind::kRequest, client.next_id++, header);
  if (client.next_id == 0) client.next_id = 1;  // 0 is the id of unreadable requests
  std::string body(reinterpret_cast<const char *>(header), sizeof header);
  body.push_back(static_cast<char>(procedure.size()));
  body.append(procedure);
  wire::AppendItem(&body, QUILLO_ITEM_STRING, client.variable.data(), client.variable.size());
  if (set) {
    const std::string value = std::to_string(++client.next_value);
    wire::AppendItem(&body, QUILLO_ITEM_STRING, value.data(), value.size());
  }
  return body;
}

// A reply whose status is 0 and whose first item is the result VAR_OK.
bool Succeeded(std::string_view body) {
  namespace wire = quillo::wire;
  const auto *bytes = reinterpret_cast<const unsigned char *>(body.data());
  const auto header = wire::DecodeHeader(bytes, body.size());
  if (!header || header->kind != wire::Kind::kReply ||
      body.size() < wire::kHeaderSize + wire::kStatusSize ||
      wire::GetInt32(bytes + wire::kHeaderSize) != QUILLO_OK)
    return false;
  const size_t items_at = wire::kHeaderSize + wire::kStatusSize;
  wire::ItemReader items(bytes + items_at, body.size() - items_at);
  const auto result = items.Next();
  return result && result->kind == QUILLO_ITEM_PARAM && result->size == wire::kIntSize &&
         wire::GetInt32(result->data) == VAR_OK;
}

class ZmtpLoad : public LoadThread {
 public:
  ZmtpLoad(const Options &options, const quillo::ClientKeys *keys)
      : options_(options), keys_(keys), epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~ZmtpLoad() override {
    if (epoll_ >= 0) close(epoll_);
  }

  bool Add(const std::string &variable, std::string *error) {
    auto client = std::make_unique<ZmtpClient>();
    client->variable = variable;
    if (!client->peer.Connect(options_.endpoint, kTimeoutMs, keys_, error)) {
      *error = "cannot connect to " + options_.endpoint + ": " + *error;
      return false;
    }
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.ptr = client.get();
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, client->peer.fd(), &interest) != 0) {
      *error = "epoll: " + std::string(std::strerror(errno));
      return false;
    }
    clients_.push_back(std::move(client));
    return true;
  }

  // A client sends its next burst as soon as the last reply of the one
  // before has come, whatever the other clients of the thread are doing.
  void RunUntil(Clock::time_point end) override {
    for (auto &client : clients_) SendBurst(*client);
    epoll_event ready[64];
    while (Clock::now() < end) {
      const int count = epoll_wait(epoll_, ready, 64, 100);
      for (int i = 0; i < count; ++i) Serve(*static_cast<ZmtpClient *>(ready[i].data.ptr));
    }
  }

 private:
  void SendBurst(ZmtpClient &client) {
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < options_.pipeline; ++i) {
      client.peer.Queue(RequestBody(options_, client));
      client.sent.push_back(now);
    }
    if (!client.peer.Flush()) Drop(client);
  }

  void Serve(ZmtpClient &client) {
    const bool open = client.peer.ReadReplies([&](std::string_view body) {
      if (client.sent.empty()) return;
      tally_.Reply(client.sent.front(), Clock::now(), Succeeded(body));
      client.sent.pop_front();
    });
    if (!open) {
      Drop(client);
    } else if (client.sent.empty()) {
      SendBurst(client);
    }
  }

  // A connection that failed: its requests in flight count as errors, and it sends no more.
  void Drop(ZmtpClient &client) {
    tally_.Failed(static_cast<int64_t>(client.sent.size()));
    client.sent.clear();
    epoll_ctl(epoll_, EPOLL_CTL_DEL, client.peer.fd(), nullptr);
  }

  const Options &options_;
  const quillo::ClientKeys *keys_;  // null: no CURVE
  const int epoll_;
  std::vector<std::unique_ptr<ZmtpClient>> clients_;
};

double PercentileMicros(std::vector<int64_t> &sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t index = std::min(sorted.size() - 1,
                                static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[index]) / 1000.0;
}

// The load threads, each with its share of the clients, connected.
template <typename Load, typename... Extra>
bool MakeLoads(const Options &options, int threads, std::vector<std::unique_ptr<LoadThread>> *loads,
               std::string *error, Extra... extra) {
  std::vector<Load *> made;
  for (int t = 0; t < threads; ++t) {
    auto load = std::make_unique<Load>(options, extra...);
    made.push_back(load.get());
    loads->push_back(std::move(load));
  }
  for (int c = 0; c < options.clients; ++c)
    if (!made[static_cast<size_t>(c % threads)]->Add(VariableName(c), error)) return false;
  return true;
}

void Report(const Options &options, int threads, std::vector<std::unique_ptr<LoadThread>> &loads) {
  std::vector<int64_t> latencies;
  int64_t errors = 0;
  for (auto &load : loads) {
    latencies.insert(latencies.end(), load->tally().latencies_ns().begin(),
                     load->tally().latencies_ns().end());
    errors += load->tally().errors();
  }
  std::sort(latencies.begin(), latencies.end());
  const auto requests = static_cast<int64_t>(latencies.size());
  const double rps = static_cast<double>(requests) / options.seconds;
  const double p50 = PercentileMicros(latencies, 0.50);
  const double p99 = PercentileMicros(latencies, 0.99);
  const double p999 = PercentileMicros(latencies, 0.999);
  if (options.json) {
    std::printf(
        "{\"op\":\"%s\",\"clients\":%d,\"pipeline\":%d,\"requests\":%lld,\"seconds\":%g,\"rps\":%."
        "1f,"
        "\"p50_us\":%.1f,\"p99_us\":%.1f,\"p999_us\":%.1f,\"errors\":%lld}\n",
        options.op.c_str(), options.clients, options.pipeline, static_cast<long long>(requests),
        options.seconds, rps, p50, p99, p999, static_cast<long long>(errors));
  } else {
    std::printf("%s: %d clients, pipeline %d, %d load threads, %g s\n", options.op.c_str(),
                options.clients, options.pipeline, threads, options.seconds);
    std::printf("  %lld requests, %.0f requests/s, %lld errors\n", static_cast<long long>(requests),
                rps, static_cast<long long>(errors));
    std::printf("  latency p50 %.1f us, p99 %.1f us, p99.9 %.1f us\n", p50, p99, p999);
  }
}

int Run(const Options &options) {
  const int threads = std::min(options.clients, UsableCpus());
  // Read by the client library when the first connection is made.
  const int io_threads = options.io_threads > 0 ? options.io_threads : UsableCpus();
  setenv("QUILLO_CLIENT_IO_THREADS", std::to_string(io_threads).c_str(), 1);
  std::string error;
  if (!EnsureVariables(options, &error)) {
    std::fprintf(stderr, "varbench: %s\n", error.c_str());
    return 1;
  }
  std::optional<quillo::ClientKeys> keys;
  if (!quillo::ReadClientKeysFromEnvironment(&keys, &error)) {
    std::fprintf(stderr, "varbench: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::unique_ptr<LoadThread>> loads;
  const bool made =
      options.transport == "zmtp"
          ? MakeLoads<ZmtpLoad>(options, threads, &loads, &error, keys ? &*keys : nullptr)
          : MakeLoads<ZeroMqLoad>(options, threads, &loads, &error);
  if (!made) {
    std::fprintf(stderr, "varbench: %s\n", error.c_str());
    return 1;
  }
  const auto window =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  const Clock::time_point start = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(options.warmup));
  const Clock::time_point end = start + window;
  std::vector<std::thread> running;
  for (auto &load : loads) running.emplace_back([&load, start, end] { load->Run(start, end); });
  for (std::thread &thread : running) thread.join();
  Report(options, threads, loads);
  int64_t errors = 0;
  for (auto &load : loads) errors += load->tally().errors();
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  CLI::App app("varbench: requests/s and latency of remote set_var/get_var calls");
  app.add_option("--endpoint", options.endpoint, "the host's endpoint")->capture_default_str();
  app.add_option("--clients", options.clients, "connections, each with its own requests in flight")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  app.add_option("--seconds", options.seconds, "how long to measure, after the warm-up")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  app.add_option("--warmup", options.warmup, "seconds of load before the measuring starts")
      ->check(CLI::Range(0.0, 60.0))
      ->capture_default_str();
  app.add_option("--op", options.op, "the procedure to call")
      ->check(CLI::IsMember({"set", "get"}))
      ->capture_default_str();
  app.add_option("--pipeline", options.pipeline, "requests in flight on each connection")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_option("--transport", options.transport,
                 "zmtp: the wire protocol spoken here; zeromq: quillo clients on ZeroMQ")
      ->check(CLI::IsMember({"zmtp", "zeromq"}))
      ->capture_default_str();
  app.add_option("--io-threads", options.io_threads,
                 "ZeroMQ I/O threads of the load with --transport zeromq (default: its CPUs)")
      ->check(CLI::Range(1, 64));
  app.add_flag("--json", options.json, "print the result as one line of JSON");
  app.add_flag("--persist", options.persist,
               "make the variables persistent, so that every set is journaled");
  CLI11_PARSE(app, argc, argv);
  return Run(options);
}
