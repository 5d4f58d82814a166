// wire_examples_test.cpp: the client library against the shared table of
// encoded requests and replies (testing/procedure_examples.json), which the
// Python package's tests check too. A stand-in host on a ZeroMQ ROUTER
// socket compares each request's bytes with the table's and answers the
// table's reply; each typed function must read it into the table's answer.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include "protocol/wide_int.h"
#include "testing/temp_dir.h"
#include "var_client.h"

namespace {

using nlohmann::json;

constexpr int32_t kTimeoutMs = 20000;  // only a broken client reaches it
constexpr size_t kHeaderSize = 8;      // magic, version, kind, request id

// Lowest byte first, so 258 gives 02 01 00 00. The cast to unsigned lets a negative value shift as
// its bit pattern: -1 gives four FF bytes.
std::string Int32(int32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(static_cast<uint32_t>(value) >> (8 * i));
  return bytes;
}

// The tag, the payload's length in four bytes, then the payload: tag S with "ab" gives S 02 00 00
// 00 a b, seven bytes.
std::string Item(char tag, const std::string &payload) {
  return std::string(1, tag) + Int32(static_cast<int32_t>(payload.size())) + payload;
}

// One item of the table's notation, as it travels.
std::string Encode(const std::string &item) {
  // The first character picks the coding, the second is skipped unchecked, and the rest is the
  // value. An item shorter than two characters makes substr throw.
  const std::string text = item.substr(2);
  switch (item[0]) {
    // A value of 7 travels as P 04 00 00 00 07 00 00 00.
    case 'I': return Item('P', Int32(static_cast<int32_t>(std::stol(text))));
    case 'W': {
      unsigned char bytes[var_protocol::kWideSize];
      var_protocol::EncodeWide(std::stoull(text), bytes);
      return Item('P', std::string(reinterpret_cast<char *>(bytes), sizeof bytes));
    }
    case 'B': {
      std::string block = text;
      // A block has the same length whatever its text: a short text is filled up with zero bytes,
      // and one longer than VAR_TEXT_SIZE would be cut.
      block.resize(VAR_TEXT_SIZE, '\0');
      return Item('P', block);
    }
    // Any other letter lands here too; the text goes out at its own length, with neither padding
    // nor terminator.
    default: return Item('S', text);
  }
}

std::string EncodeAll(const json &items) {
  std::string bytes;
  // Each element must be a JSON string, or the conversion throws. An empty array yields no bytes.
  for (const std::string item : items) bytes += Encode(item);
  return bytes;
}

// Answers one request: checks it against the example and sends its reply.
class StandInHost {
 public:
  explicit StandInHost(const std::string &endpoint) : socket_(context_, zmq::socket_type::router) {
    // Without this, destroying the context could wait for a reply that was never delivered.
    socket_.set(zmq::sockopt::linger, 0);
    // A request that never comes makes recv return empty after this time, so the thread ends and
    // Finish can join it.
    socket_.set(zmq::sockopt::rcvtimeo, kTimeoutMs);
    socket_.bind(endpoint);
  }

  // Answers a single request on its own thread, because the client call blocks the test's thread
  // meanwhile. Finish must run before the next Serve: assigning to a thread that is still joinable
  // ends the process. The example is copied into the thread.
  void Serve(const json &example) {
    thread_ = std::thread([this, example] {
      zmq::message_t identity, delimiter, body;
      // The ROUTER socket puts the sender's identity in front, then come the empty delimiter and
      // the body. A timeout on any of the three leaves without a reply.
      if (!socket_.recv(identity) || !socket_.recv(delimiter) || !socket_.recv(body)) return;
      const std::string request(static_cast<const char *>(body.data()), body.size());
      const std::string procedure = example["procedure"];
      // The header is left out of the comparison, as the table describes only what follows it. The
      // size check keeps substr from throwing on a short request.
      received_ = request.size() < kHeaderSize ? "" : request.substr(kHeaderSize);
      // After the header come one byte with the name's length, the name, and the encoded items:
      // "save" starts with 04 s a v e. The single byte limits a name to 255 characters.
      expected_ = std::string(1, static_cast<char>(procedure.size())) + procedure +
                  EncodeAll(example["request"]);
      // Echoing the header keeps the request id, by which the reply belongs to its request; only
      // the byte at index 3 changes.
      std::string reply = request.substr(0, kHeaderSize);
      reply[3] = 2;  // a reply to the request's id
      // Two zero integers stand between header and items, so the first item starts at byte 16.
      reply += Int32(0) + Int32(0) + EncodeAll(example["reply"]);
      // The identity must go first, since the ROUTER socket uses it to choose the peer and strips
      // it. The empty frame restores the envelope, and the last frame goes without sndmore to
      // complete the message.
      socket_.send(identity, zmq::send_flags::sndmore);
      socket_.send(zmq::message_t(), zmq::send_flags::sndmore);
      socket_.send(zmq::buffer(reply));
    });
  }

  // The join is what makes received and expected readable from the test's thread, as no lock
  // guards them. Without a running thread it does nothing.
  void Finish() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string &received() const { return received_; }
  const std::string &expected() const { return expected_; }

 private:
  // Declared before the socket, which is built from it and must be closed before the context is
  // destroyed.
  zmq::context_t context_;
  zmq::socket_t socket_;
  std::thread thread_;
  std::string received_, expected_;
};

// Cuts a text that does not fit and always terminates: "hello" into a field of 4 becomes "hel".
// The size must be at least 1, or size - 1 wraps around.
void Copy(const std::string &text, char *field, size_t size) {
  std::strncpy(field, text.c_str(), size - 1);
  field[size - 1] = '\0';
}

// Calls the typed function of the example's procedure with its args; the
// answer, in the table's terms.
using Glue = std::function<json(var_client *, const json &)>;

json Result(int32_t rc) { return {{"result", rc}}; }

json StateJson(const var_state &state) {
  return {{"name", std::string(state.name)},
          {"value", std::string(state.value)},
          {"id", state.id},
          {"type", state.type},
          {"locked", state.locked},
          {"persist", state.persist}};
}

json EventJson(const var_event &event) {
  return {{"seq", event.seq},
          {"id", event.id},
          {"kind", event.kind},
          {"type", event.type},
          {"name", std::string(event.name)},
          {"value", std::string(event.value)}};
}

// Shared by create_var and update_var. The id may be absent and is then 0; the other keys must be
// present in the args.
var_info Record(const json &args) {
  var_info info = {};
  info.id = args.value("id", 0);
  Copy(args["name"], info.name, sizeof info.name);
  Copy(args["desc"], info.desc, sizeof info.desc);
  Copy(args["initval"], info.initval, sizeof info.initval);
  info.persist = args["persist"];
  return info;
}

json Changes(var_client *client, const json &args) {
  // The example's max goes to the call as the capacity, so it must not exceed these 1000 entries.
  std::vector<var_event> events(1000);
  int32_t count = 0;
  var_feed_point point = {};
  const int32_t rc = var_client_changes(client, args["epoch"], args["after"], events.data(),
                                        args["max"], &count, &point);
  json answer = {{"result", rc}, {"epoch", point.epoch}, {"seq", point.seq}};
  // Set to an array up front, so that no events compare as [] and not as null.
  answer["events"] = json::array();
  for (int32_t i = 0; i < count; ++i) answer["events"].push_back(EventJson(events[i]));
  return answer;
}

// Built at the first call and kept for the rest of the run, so iterators from find stay valid
// between calls. A new procedure in the table needs an entry here, or the test stops at it.
const std::map<std::string, Glue> &Glues() {
  static const std::map<std::string, Glue> glues = {
      {"create_var",
       [](var_client *client, const json &args) {
         // Not const, unlike in update_var: the call gets a pointer to it, and the new id is read
         // back from it.
         var_info info = Record(args);
         const int32_t rc = var_client_create_var(client, &info);
         json answer = Result(rc);
         if (rc == VAR_OK) answer["id"] = info.id;
         return answer;
       }},
      {"update_var",
       [](var_client *client, const json &args) {
         const var_info info = Record(args);
         return Result(var_client_update_var(client, &info));
       }},
      {"get_var_list",
       [](var_client *client, const json &) {
         // The length here and the 16 passed below must stay equal.
         std::vector<var_info> list(16);
         int32_t count = 0;
         json answer = Result(var_client_get_var_list(client, list.data(), 16, &count));
         answer["variables"] = json::array();
         for (int32_t i = 0; i < count; ++i) {
           answer["variables"].push_back({{"id", list[i].id},
                                          {"name", std::string(list[i].name)},
                                          {"desc", std::string(list[i].desc)},
                                          {"initval", std::string(list[i].initval)},
                                          {"persist", list[i].persist}});
         }
         return answer;
       }},
      {"describe_var",
       [](var_client *client, const json &args) {
         // Zeroed, so that a field the call leaves alone reads as 0 or an empty text.
         var_description d = {};
         const std::string name = args["name"];
         const int32_t rc = var_client_describe_var(client, args["id"], name.c_str(), &d);
         return json{{"result", rc},
                     {"id", d.id},
                     {"type", d.type},
                     {"locked", d.locked},
                     {"persist", d.persist},
                     {"name", std::string(d.name)},
                     {"desc", std::string(d.desc)},
                     {"value", std::string(d.value)},
                     {"initval", std::string(d.initval)}};
       }},
      {"lock_var",
       [](var_client *client, const json &args) {
         const std::string name = args["name"];
         return Result(var_client_lock_var(client, args["id"], name.c_str()));
       }},
      {"unlock_var",
       [](var_client *client, const json &args) {
         const std::string name = args["name"];
         return Result(var_client_unlock_var(client, args["id"], name.c_str()));
       }},
      {"wait_int_var",
       [](var_client *client, const json &args) {
         const std::string name = args["name"];
         return Result(var_client_wait_int_var(client, name.c_str(), args["expected"]));
       }},
      {"waitd_int_var",
       [](var_client *client, const json &args) {
         return Result(var_client_waitd_int_var(client, args["id"], args["expected"]));
       }},
      {"batch_get",
       [](var_client *client, const json &args) {
         std::vector<var_batch_item> items;
         for (const std::string name : args["names"]) {
           var_batch_item item = {};
           Copy(name, item.name, sizeof item.name);
           items.push_back(item);
         }
         // The call works on the items in place: names go in, and result, type and value are read
         // back from the same entries in the order of the names.
         json answer =
             Result(var_client_batch_get(client, items.data(), static_cast<int32_t>(items.size())));
         answer["items"] = json::array();
         for (const var_batch_item &item : items)
           answer["items"].push_back(
               {{"result", item.result}, {"type", item.type}, {"value", std::string(item.value)}});
         return answer;
       }},
      {"batch_set",
       [](var_client *client, const json &args) {
         std::vector<var_batch_item> items;
         // Each pair is an array of name and value, in that order.
         for (const auto &pair : args["pairs"]) {
           var_batch_item item = {};
           Copy(pair[0], item.name, sizeof item.name);
           Copy(pair[1], item.value, sizeof item.value);
           items.push_back(item);
         }
         json answer =
             Result(var_client_batch_set(client, items.data(), static_cast<int32_t>(items.size())));
         answer["results"] = json::array();
         for (const var_batch_item &item : items) answer["results"].push_back(item.result);
         return answer;
       }},
      {"snapshot",
       [](var_client *client, const json &args) {
         // The limit is both the buffer's length and the capacity given to the call, so the two
         // cannot drift apart.
         std::vector<var_state> states(args["limit"].get<size_t>());
         int32_t count = 0, more = 0;
         var_feed_point point = {};
         const int32_t rc = var_client_snapshot(client, args["after"], states.data(), args["limit"],
                                                &count, &more, &point);
         json answer = {{"result", rc}, {"epoch", point.epoch}, {"seq", point.seq}, {"more", more}};
         answer["states"] = json::array();
         for (int32_t i = 0; i < count; ++i) answer["states"].push_back(StateJson(states[i]));
         return answer;
       }},
      {"changes", Changes},
      {"save", [](var_client *client, const json &) { return Result(var_client_save(client)); }},
  };
  return glues;
}

TEST(WireExamplesTest, EachProcedureSendsAndReadsTheSharedTablesBytes) {
  // A missing file reads as empty input, on which the parse throws and the test fails.
  std::ifstream file(SOURCE_DIR "/testing/procedure_examples.json");
  const json table = json::parse(file);
  // Declared before the host, so the directory outlives the socket bound inside it.
  TempDir dir;
  const std::string endpoint = "ipc://" + dir.path() + "/host.sock";
  StandInHost host(endpoint);
  var_client *client = nullptr;
  ASSERT_EQ(var_client_open(endpoint.c_str(), kTimeoutMs, &client), VAR_OK);
  for (const json &example : table["examples"]) {
    const std::string procedure = example["procedure"];
    SCOPED_TRACE(procedure + " " + example["args"].dump());
    const auto glue = Glues().find(procedure);
    // Checked before Serve, so that leaving the test here leaves no thread waiting for a request.
    ASSERT_NE(glue, Glues().end()) << "no call of " << procedure;
    // The host must be serving before the call, which waits for its reply, and finished before its
    // bytes are compared.
    host.Serve(example);
    json answer = glue->second(client, example["args"]);
    host.Finish();
    EXPECT_EQ(host.received(), host.expected());
    // The table names only what the reply carries.
    for (auto it = answer.begin(); it != answer.end();)
      it = example["answer"].contains(it.key()) ? std::next(it) : answer.erase(it);
    // A key the table names but the answer lacks still fails here. A mismatch does not stop the
    // loop, so later examples run too.
    EXPECT_EQ(answer, example["answer"]);
  }
  // The same client serves the whole table and is closed while the host still exists.
  var_client_close(client);
}

}  // namespace
