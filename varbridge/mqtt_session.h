// mqtt_session.h: the bridge's one connection to a broker, over libmosquitto,
// driven from the bridge's single thread (no thread of libmosquitto's own).
//
// The session connects when asked, with the will the caller gives for that
// connection (a Sparkplug NDEATH carries the connection's bdSeq, so every
// connection has its own), backs off between failed attempts, and counts
// what it has handed to libmosquitto but not yet written: a publish that
// would take the queue past its limit is refused, never queued without end.
// Incoming messages wait in a bounded inbox until the bridge takes them;
// oversized ones and those finding the inbox full are refused and counted.
//
// libmosquitto writes each packet with a write of its own. The packets of
// one burst (a batch of changes, a birth) are held back by the kernel
// (TCP_CORK) until the burst ends and go out in full segments: one JSON
// topic per change would otherwise cost a segment, and the broker a read,
// per change.
#ifndef VARBRIDGE_MQTT_SESSION_H_
#define VARBRIDGE_MQTT_SESSION_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace varbridge {

struct BrokerAddress {
  bool tls = false;
  std::string host;
  int port = 0;
};

// mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); false with *error.
bool ParseBrokerUrl(const std::string &url, BrokerAddress *address, std::string *error);

struct SessionSettings {
  BrokerAddress broker;
  int protocol = 4;  // MQTT 3.1.1; 5 for MQTT 5
  std::string client_id;
  std::string ca_file;  // mqtts: empty takes the system's certificates
  std::string username;
  std::string password;
  int keepalive_s = 30;
  size_t queue_bytes = 0;        // the most handed to libmosquitto and not yet written
  size_t inbox_messages = 0;     // the most incoming messages waiting for the bridge
  size_t max_message_bytes = 0;  // larger incoming messages are refused
};

struct Will {
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retain = false;
};

struct Incoming {
  std::string topic;
  std::string payload;
};

class MqttSession {
 public:
  MqttSession() = default;
  MqttSession(const MqttSession &) = delete;
  MqttSession &operator=(const MqttSession &) = delete;
  ~MqttSession();

  // Makes the client (nothing is connected yet); false with *error.
  bool Open(const SessionSettings &settings, std::string *error);

  // Whether the backoff allows another attempt now.
  bool ConnectDue() const;
  // Starts a connection with this will; false when the attempt failed
  // at once (the next waits for the backoff). *error says why.
  bool Connect(const Will &will, std::string *error);
  // Writes what is pending and waits for its acknowledgements, at most for
  // linger, then disconnects cleanly (the broker drops the will).
  void Disconnect(std::chrono::milliseconds linger);

  // One round of network input and output, waiting up to timeout_ms.
  void Service(int timeout_ms);

  // Packets published while a Burst lives leave together when the last one
  // ends (bursts nest).
  class Burst {
   public:
    explicit Burst(MqttSession &session);
    Burst(const Burst &) = delete;
    Burst &operator=(const Burst &) = delete;
    ~Burst();

   private:
    MqttSession &session_;
  };

  // True once the broker accepted the connection, until it ends.
  bool connected() const { return connected_; }
  // Counts accepted connections: a new value means a new connection.
  uint64_t connections() const { return connections_; }
  // Why the last connection ended or the last attempt failed.
  const std::string &last_error() const { return last_error_; }

  enum class Sent { kQueued, kFull, kNotConnected };
  // kFull when the queue would pass its limit; a payload published into an
  // empty queue always goes, however large, so a birth can never be stuck.
  Sent Publish(const std::string &topic, const std::string &payload, int qos, bool retain);
  bool Subscribe(const std::string &topic, int qos);
  // Nothing waits to be written or acknowledged.
  bool idle() const { return queued_.empty(); }
  size_t queued_bytes() const { return queued_bytes_; }

  // The messages that arrived since the last call, in order.
  std::vector<Incoming> TakeIncoming();
  uint64_t refused_messages() const { return refused_messages_; }

 private:
  static void OnConnect(mosquitto *, void *self, int rc);
  static void OnDisconnect(mosquitto *, void *self, int rc);
  static void OnPublish(mosquitto *, void *self, int mid);
  static void OnMessage(mosquitto *, void *self, const mosquitto_message *message);
  void Lost(const std::string &why);
  void Cork(bool on);

  SessionSettings settings_;
  mosquitto *client_ = nullptr;
  bool connected_ = false;
  bool attempting_ = false;  // a connection was started and not yet accepted or refused
  uint64_t connections_ = 0;
  std::string last_error_;
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point next_attempt_{};
  std::unordered_map<int, size_t> queued_;  // bytes of each publish not yet written, by id
  size_t queued_bytes_ = 0;
  std::unordered_set<int> written_;  // ids written before mosquitto_publish answered
  std::deque<Incoming> inbox_;
  uint64_t refused_messages_ = 0;
  int bursts_ = 0;      // Burst objects alive
  int corked_fd_ = -1;  // the socket corked by the outermost one
};

}  // namespace varbridge

#endif  // VARBRIDGE_MQTT_SESSION_H_
