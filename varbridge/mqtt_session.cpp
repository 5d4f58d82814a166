// mqtt_session.cpp: the broker connection over libmosquitto.
#include "mqtt_session.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

namespace varbridge {

namespace {

constexpr int kPlainPort = 1883;
constexpr int kTlsPort = 8883;
// The wait doubles from 100 ms to 200, 400, 800, 1600 and 3200, then stays at 5000.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLongestBackoff{5000};
constexpr int kPacketsPerRound = 100;  // libmosquitto's max_packets, per direction

using Clock = std::chrono::steady_clock;

}  // namespace

// Splits off the scheme first, since it decides the default port, then the port, then the brackets
// of a v6 address. *address is filled step by step, so after a false answer it may hold a new tls
// and port with the old host.
bool ParseBrokerUrl(const std::string &url, BrokerAddress *address, std::string *error) {
  const std::string plain = "mqtt://";
  const std::string secure = "mqtts://";
  std::string rest;
  // rfind with position 0 matches only at the very start, so this is a prefix test.
  if (url.rfind(plain, 0) == 0) {
    address->tls = false;
    rest = url.substr(plain.size());
  } else if (url.rfind(secure, 0) == 0) {
    address->tls = true;
    rest = url.substr(secure.size());
  } else {
    *error = "the broker \"" + url + "\" is not mqtt://HOST:PORT or mqtts://HOST:PORT";
    return false;
  }
  address->port = address->tls ? kTlsPort : kPlainPort;
  std::string host = rest;
  // [v6::address]:port, or host:port.
  const size_t bracket = rest.rfind(']');
  const size_t colon = rest.rfind(':');
  // A colon inside the brackets belongs to the address. "[::1]:1884" has its last colon after the
  // bracket and gives port 1884; "[::1]" has it before and keeps the default port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    int number = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The end check refuses trailing text such as "1883x". An empty port, as in "host:", and a
    // number too large for an int already fail in from_chars.
    if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
      *error = "the broker's port \"" + port + "\" is not a number from 1 to 65535";
      return false;
    }
    address->port = number;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A slash here means a path after the address, even a lone trailing one when no port was given;
  // with a port the slash fails the number check above.
  if (host.empty() || host.find('/') != std::string::npos) {
    *error = "the broker \"" + url + "\" names no host";
    return false;
  }
  address->host = host;
  return true;
}

MqttSession::~MqttSession() {
  if (client_ != nullptr) mosquitto_destroy(client_);
}

// Needs mosquitto_lib_init to have run. When a later step fails, client_ stays set and the
// destructor frees it.
bool MqttSession::Open(const SessionSettings &settings, std::string *error) {
  settings_ = settings;
  // true asks for a clean session, so the broker keeps no subscriptions between connections and
  // they must be made again. this comes back as self in each callback, which is why the session
  // must not be copied.
  client_ = mosquitto_new(settings.client_id.c_str(), true, this);
  if (client_ == nullptr) {
    *error = "cannot make an MQTT client";
    return false;
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION,
                       settings.protocol == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(client_, OnConnect);
  mosquitto_disconnect_callback_set(client_, OnDisconnect);
  mosquitto_publish_callback_set(client_, OnPublish);
  mosquitto_message_callback_set(client_, OnMessage);
  if (!settings.username.empty() &&
      mosquitto_username_pw_set(client_, settings.username.c_str(), settings.password.c_str()) !=
          MOSQ_ERR_SUCCESS) {
    *error = "the user name or password cannot be used";
    return false;
  }
  // TLS has to be set up before the first connection; libmosquitto then uses it for the later ones
  // too.
  if (settings.broker.tls) {
    int rc = MOSQ_ERR_SUCCESS;
    if (settings.ca_file.empty()) {
      rc = mosquitto_int_option(client_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    } else {
      rc = mosquitto_tls_set(client_, settings.ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = "cannot use the certificate authority \"" + settings.ca_file +
               "\": " + mosquitto_strerror(rc);
      return false;
    }
  }
  return true;
}

bool MqttSession::ConnectDue() const {
  // next_attempt_ starts at the clock's epoch, so the first attempt is due at once.
  return !connected_ && !attempting_ && Clock::now() >= next_attempt_;
}

bool MqttSession::Connect(const Will &will, std::string *error) {
  // A failed attempt, or a connection that ends, waits longer each time.
  backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, kLongestBackoff);
  // Set before the attempt, so the wait counts from its start and holds for a failure at once as
  // well as for a later refusal.
  next_attempt_ = Clock::now() + backoff_;
  // libmosquitto sends the will inside CONNECT, so it must be in place before mosquitto_connect.
  int rc = mosquitto_will_set(client_, will.topic.c_str(), static_cast<int>(will.payload.size()),
                              will.payload.data(), will.qos, will.retain);
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_connect(client_, settings_.broker.host.c_str(), settings_.broker.port,
                           settings_.keepalive_s);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    last_error_ = rc == MOSQ_ERR_ERRNO ? "cannot reach the broker" : mosquitto_strerror(rc);
    *error = last_error_;
    return false;
  }
  // Success means only that the connection was started. OnConnect, called from a later Service,
  // tells whether the broker accepted it.
  attempting_ = true;
  return true;
}

void MqttSession::Disconnect(std::chrono::milliseconds linger) {
  // Closing before the broker's acknowledgements arrived would make the
  // kernel reset the connection, and the broker lose the DISCONNECT (and
  // publish the will after all).
  const Clock::time_point deadline = Clock::now() + linger;
  // Stops early if the connection breaks meanwhile, because Lost clears connected_. Each round
  // waits at most about 10 ms, so the deadline is overrun by little.
  while (connected_ && (!idle() || mosquitto_want_write(client_)) && Clock::now() < deadline) {
    Service(10);
  }
  mosquitto_disconnect(client_);
  Service(0);  // writes the DISCONNECT
  // Changes the state even if no callback did. If one already had, its reason stays in
  // last_error_.
  Lost("disconnected by the bridge");
}

void MqttSession::Service(int timeout_ms) {
  if (!connected_ && !attempting_) return;
  // What libmosquitto could not write at once goes out here, packet by packet.
  const Burst burst(*this);
  const int rc = mosquitto_loop(client_, timeout_ms, kPacketsPerRound);
  // A callback inside mosquitto_loop may already have ended the connection or recorded a refusal.
  // Its reason is more exact than rc, so it is kept.
  if (rc != MOSQ_ERR_SUCCESS && (connected_ || attempting_)) {
    Lost(rc == MOSQ_ERR_ERRNO ? "the connection to the broker broke" : mosquitto_strerror(rc));
  }
}

MqttSession::Burst::Burst(MqttSession &session) : session_(session) {
  // Only the outermost burst touches the socket. Service opens one too, so inside a caller's burst
  // the count goes 1, 2, 1 and the packets stay held.
  if (session_.bursts_++ == 0) session_.Cork(true);
}

MqttSession::Burst::~Burst() {
  if (--session_.bursts_ == 0) session_.Cork(false);
}

// A failure leaves the packets to go one by one, as without a burst. The
// socket uncorked is the one corked, even if the connection changed meanwhile
// (a closed one is refused harmlessly).
void MqttSession::Cork(bool on) {
  // Uncorking uses the remembered descriptor, as mosquitto_socket may by then answer another
  // socket or none.
  const int fd = on ? (client_ != nullptr ? mosquitto_socket(client_) : -1) : corked_fd_;
  corked_fd_ = on ? fd : -1;
  if (fd < 0) return;
  const int value = on ? 1 : 0;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// May be called repeatedly for one ending: only the first call finds a live connection and sets
// the reason.
void MqttSession::Lost(const std::string &why) {
  if (connected_ || attempting_) last_error_ = why;
  connected_ = false;
  attempting_ = false;
  // What was queued on that connection is gone with it; the bridge births again.
  queued_.clear();
  queued_bytes_ = 0;
}

MqttSession::Sent MqttSession::Publish(const std::string &topic, const std::string &payload,
                                       int qos, bool retain) {
  if (!connected_) return Sent::kNotConnected;
  // Only payload bytes count, not topics or headers. With a limit of 64 MiB and 60 MiB queued, a
  // payload of 5 MiB is refused and one of 4 MiB still fits.
  if (queued_bytes_ > 0 && queued_bytes_ + payload.size() > settings_.queue_bytes) {
    return Sent::kFull;
  }
  int mid = 0;
  const int rc = mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    // An error here is treated as the end of the connection, so all queued bytes are dropped from
    // the count too.
    Lost(mosquitto_strerror(rc));
    return Sent::kNotConnected;
  }
  // libmosquitto may have written it already (and called OnPublish).
  if (queued_.count(mid) == 0 && written_.erase(mid) == 0) {
    queued_[mid] = payload.size();
    queued_bytes_ += payload.size();
  }
  return Sent::kQueued;
}

bool MqttSession::Subscribe(const std::string &topic, int qos) {
  // True means the request was handed to libmosquitto, not that the broker granted it.
  return mosquitto_subscribe(client_, nullptr, topic.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

std::vector<Incoming> MqttSession::TakeIncoming() {
  // The strings are moved out, not copied; the clear then removes their emptied shells and makes
  // room for new messages.
  std::vector<Incoming> taken(std::make_move_iterator(inbox_.begin()),
                              std::make_move_iterator(inbox_.end()));
  inbox_.clear();
  return taken;
}

void MqttSession::OnConnect(mosquitto *, void *self, int rc) {
  auto *session = static_cast<MqttSession *>(self);
  session->attempting_ = false;
  if (rc != 0) {
    session->last_error_ =
        std::string("the broker refused the connection: ") + mosquitto_connack_string(rc);
    // backoff_ is left as it is, so the next attempt after a refusal waits twice as long.
    return;
  }
  session->connected_ = true;
  // An accepted connection starts the backoff afresh: the next wait is 100 ms again.
  session->backoff_ = std::chrono::milliseconds(0);
  ++session->connections_;
}

void MqttSession::OnDisconnect(mosquitto *, void *self, int rc) {
  static_cast<MqttSession *>(self)->Lost(rc == 0 ? "disconnected" : "the broker went away");
}

// libmosquitto calls this once a QoS 0 message is written, or once the broker has acknowledged a
// higher one, so those bytes count until then.
void MqttSession::OnPublish(mosquitto *, void *self, int mid) {
  auto *session = static_cast<MqttSession *>(self);
  const auto queued = session->queued_.find(mid);
  if (queued == session->queued_.end()) {
    session->written_.insert(mid);  // written inside mosquitto_publish, before it answered
    return;
  }
  session->queued_bytes_ -= queued->second;
  session->queued_.erase(queued);
}

void MqttSession::OnMessage(mosquitto *, void *self, const mosquitto_message *message) {
  auto *session = static_cast<MqttSession *>(self);
  const auto size = static_cast<size_t>(std::max(message->payloadlen, 0));
  // A payload of exactly the limit passes. When the inbox is full the new message is refused and
  // the older ones stay.
  if (size > session->settings_.max_message_bytes ||
      session->inbox_.size() >= session->settings_.inbox_messages) {
    ++session->refused_messages_;
    return;
  }
  // Copies topic and payload, because libmosquitto frees the message after the callback.
  session->inbox_.push_back(
      {message->topic, std::string(static_cast<const char *>(message->payload), size)});
}

}  // namespace varbridge
