// bridge_bench.cpp: the load and the measuring subscriber of the bridge's
// benchmarks (bench/bridge_bench.py starts the servers and runs this).
//
//   bridge_bench create  ENDPOINT COUNT            makes bench_0.. bench_COUNT-1 and bench_done
//   bridge_bench latency ENDPOINT PORT NODE VARS SAMPLES FORMAT
//   bridge_bench flood   ENDPOINT PORT NODE VARS CHANGES WRITERS FORMAT
//   bridge_bench birth   ENDPOINT PORT NODE
//   bridge_bench write   ENDPOINT VARS CHANGES      the load alone (fleet runs)
//   bridge_bench count   PORT NODES                 the subscriber alone (fleet runs)
//
// FORMAT is the bridge's: sparkplug (group "bench") or json (prefix "bench").
// A flood is CHANGES sets spread over WRITERS connections, each its own
// thread, so that the load outruns the chain it measures; then bench_done
// is set to 1, and the flood ends when the subscriber has seen it (the feed
// keeps the host's order, so every change came before it). The rate is
// CHANGES over the time from the first set to the last message received.
//
// The subscriber decodes each NDATA with the bridge's own protobuf reader
// (the tests check that reader against an independent decoder), and each
// JSON state with nlohmann's parser. Every run prints one JSON object; times
// are from the steady clock of this process, which both sets and receives,
// so a delay needs no clock shared with others.
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "protobuf_wire.h"
#include "var_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using varbridge::ProtoField;
using varbridge::ProtoReader;

constexpr int kTimeoutMs = 20000;
constexpr int kBatch = 1000;  // items of one batch_set
constexpr const char *kDone = "bench_done";
constexpr auto kPatience = std::chrono::seconds(120);

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

var_client *Open(const char *endpoint) {
  var_client *client = nullptr;
  if (var_client_open(endpoint, kTimeoutMs, &client) != VAR_OK) {
    std::fprintf(stderr, "bridge_bench: cannot reach %s\n", endpoint);
    std::exit(1);
  }
  return client;
}

// Every variable's id by name, from one list (a lookup by name may cost a
// walk of the registry on the host).
std::map<std::string, int32_t> IdsByName(var_client *client) {
  int32_t count = 0;
  std::vector<var_info> list;
  do {
    list.resize(static_cast<size_t>(count) + 1024);
    if (var_client_get_var_list(client, list.data(), static_cast<int32_t>(list.size()), &count) !=
        VAR_OK) {
      std::fprintf(stderr, "bridge_bench: cannot list the variables\n");
      std::exit(1);
    }
  } while (static_cast<size_t>(count) > list.size());
  std::map<std::string, int32_t> ids;
  for (int32_t i = 0; i < count; ++i)
    ids[list[static_cast<size_t>(i)].name] = list[static_cast<size_t>(i)].id;
  return ids;
}

std::vector<int32_t> Ids(var_client *client, int count) {
  const std::map<std::string, int32_t> by_name = IdsByName(client);
  std::vector<int32_t> ids;
  for (int i = 0; i < count; ++i) {
    const auto found = by_name.find("bench_" + std::to_string(i));
    if (found == by_name.end()) {
      std::fprintf(stderr, "bridge_bench: bench_%d is missing; run create first\n", i);
      std::exit(1);
    }
    ids.push_back(found->second);
  }
  return ids;
}

// What the subscriber saw: metrics of NDATA by alias, births, and when.
class Subscriber {
 public:
  Subscriber(int port, const std::string &topic) {
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(client_, OnMessage);
    mosquitto_connect_callback_set(client_, [](mosquitto *m, void *self, int) {
      mosquitto_subscribe(m, nullptr, static_cast<Subscriber *>(self)->topic_.c_str(), 0);
      static_cast<Subscriber *>(self)->connected_ = true;
    });
    topic_ = topic;
    if (mosquitto_connect(client_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) std::exit(1);
    mosquitto_loop_start(client_);
    while (!connected_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the SUBACK
  }
  ~Subscriber() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, false);
    mosquitto_destroy(client_);
  }

  // Waits until pred holds of the state, under the lock; false after the patience.
  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, kPatience, [&] { return pred(*this); });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, int64_t> latest;  // alias -> int value
  uint64_t metrics = 0;
  uint64_t births = 0;
  size_t last_birth_bytes = 0;
  Clock::time_point last_data{};
  Clock::time_point last_birth{};
  std::map<std::string, uint64_t> done_alias;  // of bench_done, by node
  std::map<std::string, bool> done_nodes;      // nodes whose bench_done is done_value
  int64_t done_value = 0;                      // 0: any value but 0

 private:
  static void OnMessage(mosquitto *, void *self, const mosquitto_message *message) {
    static_cast<Subscriber *>(self)->Take(message);
  }

  void Take(const mosquitto_message *message) {
    const std::string topic = message->topic;
    const std::string_view payload(static_cast<const char *>(message->payload),
                                   static_cast<size_t>(message->payloadlen));
    std::lock_guard<std::mutex> hold(mutex_);
    if (topic.rfind("spBv1.0/", 0) == 0) {
      TakeSparkplug(topic, payload);
    } else if (!message->retain) {  // not a state an earlier run left
      TakeJson(topic, payload);
    }
    changed_.notify_all();
  }

  void TakeSparkplug(const std::string &topic, std::string_view payload) {
    const bool birth = topic.find("/NBIRTH/") != std::string::npos;
    const std::string node = topic.substr(topic.rfind('/') + 1);
    const Clock::time_point now = Clock::now();
    ProtoReader reader(payload);
    ProtoField field;
    while (reader.Next(&field)) {
      if (field.field != 2) continue;
      ProtoReader metric(field.bytes);
      ProtoField part;
      uint64_t alias = 0;
      int64_t value = 0;
      std::string name;
      while (metric.Next(&part)) {
        if (part.field == 1) name = std::string(part.bytes);
        if (part.field == 2) alias = part.number;
        if (part.field == 10) value = static_cast<int32_t>(static_cast<uint32_t>(part.number));
      }
      if (birth && name == kDone) done_alias[node] = alias;
      if (!birth) ++metrics;
      Note(node, alias, value);
    }
    if (birth) {
      ++births;
      last_birth_bytes = payload.size();
      last_birth = now;
    } else {
      last_data = now;
    }
  }

  // bench/NODE/NAME holds {"value": V, "id": ID, ...}; bench/NODE/$online
  // true counts as a birth (the whole state was republished before it).
  // The retained states that come with the subscription are skipped.
  void TakeJson(const std::string &topic, std::string_view payload) {
    const size_t last = topic.rfind('/');
    const size_t before = topic.rfind('/', last - 1);
    if (last == std::string::npos || before == std::string::npos) return;
    const std::string node = topic.substr(before + 1, last - before - 1);
    const Clock::time_point now = Clock::now();
    if (topic.compare(last + 1, std::string::npos, "$online") == 0) {
      if (payload == "true") {
        ++births;
        last_birth = now;
      }
      return;
    }
    const nlohmann::json state = nlohmann::json::parse(payload, nullptr, false);
    if (!state.is_object() || !state.contains("id") || !state["value"].is_number_integer()) return;
    const auto alias = state["id"].get<uint64_t>();
    if (topic.compare(last + 1, std::string::npos, kDone) == 0) done_alias[node] = alias;
    ++metrics;
    Note(node, alias, state["value"].get<int64_t>());
    last_data = now;
  }

  void Note(const std::string &node, uint64_t alias, int64_t value) {
    latest[alias] = value;
    const auto done = done_alias.find(node);
    if (done != done_alias.end() && done->second == alias)
      done_nodes[node] = done_value != 0 ? value == done_value : value != 0;
  }

  mosquitto *client_ = nullptr;
  std::string topic_;
  std::atomic<bool> connected_{false};
};

int Create(const char *endpoint, int count) {
  var_client *client = Open(endpoint);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("bench_" + std::to_string(i));
  names.push_back(kDone);
  const std::map<std::string, int32_t> existing = IdsByName(client);
  for (const std::string &name : names) {
    if (existing.count(name) != 0) continue;
    var_info info = {};
    std::snprintf(info.name, sizeof info.name, "%s", name.c_str());
    std::snprintf(info.initval, sizeof info.initval, "0");
    if (var_client_create_var(client, &info) != VAR_OK) return 1;
  }
  var_client_set_var(client, kDone, "0");
  var_client_close(client);
  std::printf("{\"created\": %d}\n", count);
  return 0;
}

int32_t DoneId(var_client *client) { return IdsByName(client).at(kDone); }

// Sets changes values over the ids in batches; answers when sent.
Clock::duration Write(var_client *client, const std::vector<int32_t> &ids, int changes) {
  std::vector<var_batch_item> items(kBatch);
  const Clock::time_point start = Clock::now();
  for (int sent = 0; sent < changes;) {
    const int count = std::min(kBatch, changes - sent);
    for (int i = 0; i < count; ++i) {
      items[i] = {};
      items[i].id = ids[static_cast<size_t>(sent + i) % ids.size()];
      std::snprintf(items[i].value, sizeof items[i].value, "%d", sent + i + 1);
    }
    if (var_client_batch_set(client, items.data(), count) != VAR_OK) std::exit(1);
    sent += count;
  }
  return Clock::now() - start;
}

// The same spread over writers connections of their own, each in its own
// thread and with its own share of the ids (all of them when there are
// fewer ids than writers); answers when every one is sent.
Clock::duration WriteInParallel(const char *endpoint, const std::vector<int32_t> &ids, int changes,
                                int writers) {
  std::vector<var_client *> clients;
  std::vector<std::vector<int32_t>> shares(static_cast<size_t>(writers));
  for (int w = 0; w < writers; ++w) {
    clients.push_back(Open(endpoint));
    for (size_t i = static_cast<size_t>(w); i < ids.size(); i += static_cast<size_t>(writers))
      shares[static_cast<size_t>(w)].push_back(ids[i]);
    if (shares[static_cast<size_t>(w)].empty()) shares[static_cast<size_t>(w)] = ids;
  }
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    const int share = changes / writers + (w < changes % writers ? 1 : 0);
    threads.emplace_back([&, w, share] {
      Write(clients[static_cast<size_t>(w)], shares[static_cast<size_t>(w)], share);
    });
  }
  for (std::thread &thread : threads) thread.join();
  const Clock::duration took = Clock::now() - start;
  for (var_client *client : clients) var_client_close(client);
  return took;
}

// What the subscriber of a node subscribes to, for the bridge's format.
std::string NodeTopic(const std::string &format, const std::string &node, const char *type) {
  return format == "json" ? "bench/" + node + "/#" : "spBv1.0/+/" + std::string(type) + "/" + node;
}

// Values no earlier run set, so that a retained state from one is never
// taken for this run's.
int32_t RunToken() {
  const auto now = Clock::now().time_since_epoch();
  return 1 + static_cast<int32_t>(
                 std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000) *
                 1000000;
}

int Latency(const char *endpoint, int port, const std::string &node, int vars, int samples,
            const std::string &format) {
  var_client *client = Open(endpoint);
  const std::vector<int32_t> ids = Ids(client, vars);
  Subscriber subscriber(port, NodeTopic(format, node, "NDATA"));
  const int32_t token = RunToken();
  std::vector<double> delays;
  for (int k = 1; k <= samples; ++k) {
    const int32_t id = ids[static_cast<size_t>(k) % ids.size()];
    const int32_t value = token + k;
    const Clock::time_point start = Clock::now();
    var_client_setd_var(client, id, std::to_string(value).c_str());
    if (!subscriber.Wait(
            [&](Subscriber &s) { return s.latest[static_cast<uint64_t>(id)] == value; })) {
      std::fprintf(stderr, "bridge_bench: change %d never arrived\n", k);
      return 1;
    }
    delays.push_back(Seconds(Clock::now() - start) * 1e6);
  }
  std::sort(delays.begin(), delays.end());
  std::printf("{\"variables\": %d, \"samples\": %d, \"p50_us\": %.0f, \"p99_us\": %.0f}\n", vars,
              samples, delays[delays.size() / 2], delays[delays.size() * 99 / 100]);
  var_client_close(client);
  return 0;
}

int Flood(const char *endpoint, int port, const std::string &node, int vars, int changes,
          int writers, const std::string &format) {
  var_client *client = Open(endpoint);
  const std::vector<int32_t> ids = Ids(client, vars);
  const int32_t done = DoneId(client);
  const int32_t token = RunToken();
  Subscriber subscriber(port, NodeTopic(format, node, "+"));
  {
    std::lock_guard<std::mutex> hold(subscriber.mutex_);
    subscriber.done_alias[node] = static_cast<uint64_t>(done);
    subscriber.done_value = token;
    subscriber.done_nodes[node] = false;
  }
  const Clock::time_point start = Clock::now();
  const Clock::duration writing = WriteInParallel(endpoint, ids, changes, writers);
  var_client_setd_var(client, done, std::to_string(token).c_str());
  const bool arrived = subscriber.Wait([&](Subscriber &s) { return s.done_nodes[node]; });
  std::lock_guard<std::mutex> hold(subscriber.mutex_);
  const double seconds = Seconds(std::max(subscriber.last_data, subscriber.last_birth) - start);
  std::printf(
      "{\"variables\": %d, \"changes\": %d, \"writers\": %d, \"format\": \"%s\", "
      "\"arrived\": %s, \"metrics\": %llu, \"births\": %llu, \"write_s\": %.4f, "
      "\"end_to_end_s\": %.4f, \"changes_per_s\": %.0f}\n",
      vars, changes, writers, format.c_str(), arrived ? "true" : "false",
      static_cast<unsigned long long>(subscriber.metrics),
      static_cast<unsigned long long>(subscriber.births), Seconds(writing), seconds,
      changes / seconds);
  var_client_close(client);
  return 0;
}

// Asks for a rebirth and times it until the NBIRTH has arrived.
int Birth(int port, const std::string &group, const std::string &node) {
  Subscriber subscriber(port, "spBv1.0/" + group + "/NBIRTH/" + node);
  mosquitto *commander = mosquitto_new(nullptr, true, nullptr);
  if (mosquitto_connect(commander, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) return 1;
  mosquitto_loop_start(commander);
  // Payload { metrics { name "Node Control/Rebirth", datatype Boolean, boolean_value true } }
  varbridge::ProtoWriter metric;
  metric.Bytes(1, "Node Control/Rebirth");
  metric.Varint(4, 11);
  metric.Varint(14, 1);
  varbridge::ProtoWriter payload;
  payload.Message(2, metric);
  const Clock::time_point start = Clock::now();
  const std::string topic = "spBv1.0/" + group + "/NCMD/" + node;
  mosquitto_publish(commander, nullptr, topic.c_str(), static_cast<int>(payload.bytes().size()),
                    payload.bytes().data(), 1, false);
  const bool arrived = subscriber.Wait([](Subscriber &s) { return s.births > 0; });
  mosquitto_disconnect(commander);
  mosquitto_loop_stop(commander, false);
  mosquitto_destroy(commander);
  std::lock_guard<std::mutex> hold(subscriber.mutex_);
  std::printf("{\"arrived\": %s, \"birth_bytes\": %zu, \"birth_s\": %.4f}\n",
              arrived ? "true" : "false", subscriber.last_birth_bytes,
              Seconds(subscriber.last_birth - start));
  return 0;
}

int WriteOnly(const char *endpoint, int vars, int changes) {
  var_client *client = Open(endpoint);
  const std::vector<int32_t> ids = Ids(client, vars);
  const int32_t done = DoneId(client);
  const Clock::duration writing = Write(client, ids, changes);
  var_client_setd_var(client, done, "1");
  std::printf("{\"write_s\": %.4f}\n", Seconds(writing));
  var_client_close(client);
  return 0;
}

// Counts until every node's bench_done is 1; prints the births and metrics seen.
int Count(int port, int nodes) {
  Subscriber subscriber(port, "spBv1.0/#");
  std::printf("{\"ready\": true}\n");
  std::fflush(stdout);
  const Clock::time_point start = Clock::now();
  const bool arrived = subscriber.Wait([&](Subscriber &s) {
    return static_cast<int>(std::count_if(s.done_nodes.begin(), s.done_nodes.end(),
                                          [](const auto &node) { return node.second; })) >= nodes;
  });
  std::lock_guard<std::mutex> hold(subscriber.mutex_);
  std::printf("{\"arrived\": %s, \"births\": %llu, \"metrics\": %llu, \"last_s\": %.4f}\n",
              arrived ? "true" : "false", static_cast<unsigned long long>(subscriber.births),
              static_cast<unsigned long long>(subscriber.metrics),
              Seconds(subscriber.last_data - start));
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  mosquitto_lib_init();
  int status = 2;
  if (mode == "create" && argc == 4) status = Create(argv[2], std::atoi(argv[3]));
  if (mode == "latency" && argc == 8) {
    status = Latency(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]),
                     argv[7]);
  }
  if (mode == "flood" && argc == 9 && std::atoi(argv[7]) > 0) {
    status = Flood(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), std::atoi(argv[6]),
                   std::atoi(argv[7]), argv[8]);
  }
  if (mode == "birth" && argc == 5) status = Birth(std::atoi(argv[2]), argv[3], argv[4]);
  if (mode == "write" && argc == 5)
    status = WriteOnly(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (mode == "count" && argc == 4) status = Count(std::atoi(argv[2]), std::atoi(argv[3]));
  if (status == 2)
    std::fprintf(stderr, "bridge_bench: see the usage at the top of bridge_bench.cpp\n");
  mosquitto_lib_cleanup();
  return status;
}
