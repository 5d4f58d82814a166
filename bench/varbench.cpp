// varbench.cpp: a remote load generator for a host that serves libvar.
//
//   varbench --endpoint E --clients N --seconds S [--op set|get] [--pipeline DEPTH]
//            [--io-threads T] [--json]
//
// N clients, each its own connection, call set_var or get_var on a variable
// of their own ("varbench_0", ... made when missing) with up to DEPTH
// requests in flight each (1: every request waits for the previous reply). After a short
// warm-up it counts the replies that arrive within S seconds and prints
// requests/s and the latency of each request from its send to its reply:
// p50, p99 and p99.9. With --json the result is one line for scripts.
//
// The clients are spread over as many threads as the CPUs this process may
// run on (its affinity mask), so that pinning the load with taskset decides
// what the load may use. Each thread serves its clients in turn: it takes
// all the replies a client waits for, then sends its next DEPTH requests
// together, the pipelined load redis-benchmark -P makes. The clients
// share the ZeroMQ I/O threads of the process (QUILLO_CLIENT_IO_THREADS),
// as many as the load's CPUs unless --io-threads says otherwise: with fewer,
// they rather than the server bound what is measured.
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "quillo_client.h"
#include "var.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimeoutMs = 10000;
constexpr auto kWarmup = std::chrono::seconds(1);
constexpr const char *kVariablePrefix = "varbench_";

struct Options {
  std::string endpoint = quillo_default_endpoint();
  int clients = 50;
  double seconds = 10;
  std::string op = "set";
  int pipeline = 1;
  int io_threads = 0;  // 0: the load's CPUs
  bool json = false;
  bool persist = false;  // persistent variables: each set reaches the journal
};

// What one thread measured inside the window.
struct Tally {
  std::vector<int64_t> latencies_ns;
  int64_t errors = 0;
};

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::string VariableName(int client) { return kVariablePrefix + std::to_string(client); }

// Makes the variable unless it is there already.
bool EnsureVariable(quillo::Client &client, const std::string &name, bool persist,
                    std::string *error) {
  quillo::Reply reply;
  const int rc = client.Call(quillo::Request("create_var")
                                 .String(name.c_str())
                                 .String("varbench")
                                 .String("0")
                                 .Int(persist ? 1 : 0),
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
    return true;
  }
  return false;
}

// One connection and the send times of its requests in flight, oldest first.
struct Peer {
  quillo::Client client;
  std::string variable;
  std::deque<Clock::time_point> sent;
  int64_t next_value = 0;
};

class LoadThread {
 public:
  LoadThread(const Options &options, std::vector<std::unique_ptr<Peer>> peers)
      : options_(options), peers_(std::move(peers)) {}

  // A client sends DEPTH requests at once and, once all their replies are
  // in, the next DEPTH, as redis-benchmark -P does with its pipeline.
  void Run(Clock::time_point start, Clock::time_point end) {
    for (auto &peer : peers_) SendBurst(*peer);
    while (Clock::now() < end) {
      for (auto &peer : peers_) {
        while (!peer->sent.empty()) Receive(*peer, start, end);
        SendBurst(*peer);
      }
    }
  }

  Tally &tally() { return tally_; }

 private:
  void SendBurst(Peer &peer) {
    for (int i = 0; i < options_.pipeline; ++i) Send(peer);
  }

  void Send(Peer &peer) {
    const bool set = options_.op == "set";
    quillo::Request request(set ? "set_var" : "get_var");
    request.String(peer.variable.c_str());
    if (set) request.String(std::to_string(++peer.next_value).c_str());
    peer.sent.push_back(Clock::now());
    if (peer.client.Send(request) != QUILLO_OK) {
      peer.sent.pop_back();
      ++tally_.errors;
    }
  }

  void Receive(Peer &peer, Clock::time_point start, Clock::time_point end) {
    if (peer.sent.empty()) return;
    quillo::Reply reply;
    const int rc = peer.client.Receive(&reply);
    const Clock::time_point now = Clock::now();
    const Clock::time_point sent = peer.sent.front();
    peer.sent.pop_front();
    int32_t result = 0;
    const bool ok = rc == QUILLO_OK && reply.status() == QUILLO_OK &&
                    reply.NextInt(&result) == QUILLO_OK && result == VAR_OK;
    // A timeout drops every request in flight on the connection.
    if (rc == QUILLO_ERR_TIMEOUT || rc == QUILLO_ERR_TRANSPORT) peer.sent.clear();
    if (now < start || now >= end) return;
    if (!ok) {
      ++tally_.errors;
      return;
    }
    tally_.latencies_ns.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent).count());
  }

  const Options &options_;
  std::vector<std::unique_ptr<Peer>> peers_;
  Tally tally_;
};

double PercentileMicros(std::vector<int64_t> &sorted, double fraction) {
  if (sorted.empty()) return 0;
  const size_t index = std::min(sorted.size() - 1,
                                static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[index]) / 1000.0;
}

int Run(const Options &options) {
  const int threads = std::min(options.clients, UsableCpus());
  // Read by the client library when the first connection is made.
  const int io_threads = options.io_threads > 0 ? options.io_threads : UsableCpus();
  setenv("QUILLO_CLIENT_IO_THREADS", std::to_string(io_threads).c_str(), 1);
  std::vector<std::vector<std::unique_ptr<Peer>>> shares(static_cast<size_t>(threads));
  for (int c = 0; c < options.clients; ++c) {
    auto peer = std::make_unique<Peer>();
    peer->variable = VariableName(c);
    std::string error;
    if (const int rc = peer->client.Open(options.endpoint.c_str(), kTimeoutMs)) {
      std::fprintf(stderr, "varbench: cannot connect to %s: %s\n", options.endpoint.c_str(),
                   quillo::StatusMessage(rc).c_str());
      return 1;
    }
    if (!EnsureVariable(peer->client, peer->variable, options.persist, &error)) {
      std::fprintf(stderr, "varbench: %s\n", error.c_str());
      return 1;
    }
    shares[static_cast<size_t>(c % threads)].push_back(std::move(peer));
  }

  std::vector<std::unique_ptr<LoadThread>> loads;
  for (auto &share : shares)
    loads.push_back(std::make_unique<LoadThread>(options, std::move(share)));
  const auto window =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  const Clock::time_point start = Clock::now() + kWarmup;
  const Clock::time_point end = start + window;
  std::vector<std::thread> running;
  for (auto &load : loads) running.emplace_back([&load, start, end] { load->Run(start, end); });
  for (std::thread &thread : running) thread.join();

  std::vector<int64_t> latencies;
  int64_t errors = 0;
  for (auto &load : loads) {
    latencies.insert(latencies.end(), load->tally().latencies_ns.begin(),
                     load->tally().latencies_ns.end());
    errors += load->tally().errors;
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
  app.add_option("--seconds", options.seconds, "how long to measure, after a warm-up of 1 s")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  app.add_option("--op", options.op, "the procedure to call")
      ->check(CLI::IsMember({"set", "get"}))
      ->capture_default_str();
  app.add_option("--pipeline", options.pipeline, "requests in flight on each connection")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_option("--io-threads", options.io_threads,
                 "ZeroMQ I/O threads of the load (default: its CPUs)")
      ->check(CLI::Range(1, 64));
  app.add_flag("--json", options.json, "print the result as one line of JSON");
  app.add_flag("--persist", options.persist,
               "make the variables persistent, so that every set is journaled");
  CLI11_PARSE(app, argc, argv);
  return Run(options);
}
