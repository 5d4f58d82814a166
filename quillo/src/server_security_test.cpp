// server_security_test.cpp: a real ZeroMQ server socket protected by
// ServerSecurity, reached over TCP on the loopback with keys required, and
// the settings that keep a server without keys off other machines' reach.
#include "server_security.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zmq.h>

#include <optional>
#include <string>

#include "client_keys.h"
#include "test_keys.h"
#include "testing/loopback_port.h"

namespace quillo {
namespace {

// What the client's socket monitor reports about a handshake.
constexpr int kHandshakeEvents =
    ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
    ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

// Runs server and clients in one context over real TCP. A test calls Serve first, then makes
// sockets with Client, passes each to Handshake, which connects it, and reads what got through
// with Receive. The shutdown in the destructor makes blocked socket calls return, so the
// authenticator's thread can end before the members are destroyed.
class ServerSecurityTest : public ::testing::Test {
 protected:
  ServerSecurityTest() {
    settings_.secret_key_file = keys_.secret("host");
    settings_.client_keys_file = keys_.list();
  }
  // The authenticator's thread ends with the context.
  ~ServerSecurityTest() override { context_.shutdown(); }

  // Prepares, protects and binds the listener on a loopback port.
  void Serve() {
    std::string error, warning;
    // A failed ASSERT leaves only Serve, not the test that called it.
    ASSERT_TRUE(security_.Prepare(settings_, endpoint_, &error, &warning)) << error;
    EXPECT_EQ(warning, "");
    // Protect gets the ROUTER listener here in place of a publish socket, so these tests exercise
    // libzmq's own CURVE handshake and the authenticator, not MakeMechanism. It has to precede the
    // bind, as the options do not reach an endpoint already bound.
    ASSERT_TRUE(security_.Protect(context_, listener_, refusals_, &error)) << error;
    // Without this, closing the context could wait for messages that no peer will take.
    listener_.set(zmq::sockopt::linger, 0);
    listener_.bind(endpoint_);
  }

  // A client socket; with a key pair name, a CURVE client of `server_key`.
  zmq::socket_t Client(const char *name, const char *server_key = "host") {
    zmq::socket_t socket(context_, zmq::socket_type::dealer);
    socket.set(zmq::sockopt::linger, 0);
    // A null name leaves libzmq's default NULL mechanism in place, which makes the keyless peer.
    if (name != nullptr) {
      ClientKeys keys;
      std::string error;
      EXPECT_TRUE(ReadClientKeys(keys_.secret(name).c_str(), keys_.public_file(server_key).c_str(),
                                 &keys, &error))
          << error;
      // The keys must be set before the socket connects, which is why connecting is left to
      // Handshake.
      ApplyClientKeys(keys, socket);
    }
    return socket;
  }

  // Connects and waits for the handshake's outcome, as the client's monitor tells it.
  int Handshake(zmq::socket_t &socket) {
    // An inproc name can be bound only once at a time in a context, so each call takes a new one:
    // monitor-1, monitor-2 and so on.
    const std::string monitor = "inproc://monitor-" + std::to_string(++monitors_);
    EXPECT_EQ(zmq_socket_monitor(socket.handle(), monitor.c_str(), kHandshakeEvents), 0);
    zmq::socket_t events(context_, zmq::socket_type::pair);
    events.set(zmq::sockopt::linger, 0);
    // The monitor is listened to before the socket connects, so that the outcome cannot be missed.
    // The receives below have no timeout: a handshake that reports nothing would hang the test.
    events.connect(monitor);
    socket.connect(endpoint_);
    zmq::message_t event, address;
    (void)events.recv(event);
    (void)events.recv(address);
    // A monitor event has two frames, and the first begins with the event's number in 16 bits. It
    // is copied out because message data promises no alignment.
    uint16_t number;
    memcpy(&number, event.data(), sizeof number);
    (void)zmq_socket_monitor(socket.handle(), nullptr, 0);
    // Only the first outcome counts. A refused client may try again by itself, and the monitor is
    // off by then.
    return number;
  }

  // The body of the next message the listener receives.
  std::string Receive() {
    // A ROUTER socket puts a frame with the sender's identity before the body.
    zmq::message_t identity, body;
    (void)listener_.recv(identity);
    (void)listener_.recv(body);
    return body.to_string();
  }

  testing::TestKeys keys_;
  SecuritySettings settings_;
  std::string endpoint_ = FreeLoopbackEndpoint();
  zmq::context_t context_;
  zmq::socket_t listener_{context_, zmq::socket_type::router};
  AccessCounters counters_;
  RefusalLog refusals_{counters_};
  // Declared after the context, counters and refusal log, so that it is destroyed before them: its
  // authenticator was started with the context and the log.
  ServerSecurity security_;
  int monitors_ = 0;
};

// Goes through three kinds of refusal, which the client's monitor tells apart: an unlisted key, no
// CURVE at all, and a wrong idea of the server's key.
TEST_F(ServerSecurityTest, PeersWithoutAnAcceptedKeyAreRefusedBeforeTheyAreHeard) {
  Serve();
  ::testing::internal::CaptureStderr();
  zmq::socket_t stranger = Client("stranger");
  // The CURVE exchange itself works for a stranger; it is the authenticator that turns the key
  // down.
  EXPECT_EQ(Handshake(stranger), ZMQ_EVENT_HANDSHAKE_FAILED_AUTH);
  zmq::socket_t again = Client("stranger");
  EXPECT_EQ(Handshake(again), ZMQ_EVENT_HANDSHAKE_FAILED_AUTH);
  zmq::socket_t keyless = Client(nullptr);
  // A NULL client and a CURVE server do not agree on the mechanism, so no key is ever looked up.
  EXPECT_EQ(Handshake(keyless), ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL);
  zmq::socket_t misled = Client("writer", "stranger");  // expects another server
  // The writer's key is on the list, but its greeting is sealed for another server's key. This
  // server cannot open it and drops the connection, so the client learns no reason.
  EXPECT_EQ(Handshake(misled), ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL);
  // With dontwait, a send that has nowhere to go returns at once instead of blocking the test.
  for (zmq::socket_t *refused : {&stranger, &again, &keyless, &misled}) {
    (void)refused->send(zmq::str_buffer("refused"), zmq::send_flags::dontwait);
  }

  // Nothing of theirs arrives: the first message is an accepted peer's.
  zmq::socket_t writer = Client("writer");
  ASSERT_EQ(Handshake(writer), ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
  (void)writer.send(zmq::str_buffer("accepted"));
  EXPECT_EQ(Receive(), "accepted");
  const std::string log = ::testing::internal::GetCapturedStderr();

  // Both refusals are counted (and any retry of theirs); the address is
  // logged once, and no key ever.
  EXPECT_GE(counters_.refused_handshakes.load(), 2u);
  const std::string line =
      "quillo: refused a peer at 127.0.0.1: its key is not on the client key list\n";
  // Equality over the whole capture shows that the second stranger, the keyless peer and the
  // misled one added no line of their own.
  EXPECT_EQ(log, line);
  for (const char *name : {"stranger", "writer", "host"}) {
    EXPECT_EQ(log.find(keys_.PublicText(name)), std::string::npos);
  }
}

TEST_F(ServerSecurityTest, WithoutKeysOnlyLocalEndpointsAreServedUnlessInsecureIsAllowed) {
  // Opens the reader's secret key file to everybody, for the row that expects the "chmod 600"
  // refusal.
  ASSERT_EQ(chmod(keys_.secret("reader").c_str(), 0644), 0);
  struct Case {
    const char *endpoint;
    const char *secret_key_file;
    const char *client_keys_file;
    bool allow_insecure;
    bool serves;
    const char *said;  // in the error, or else the warning
  };
  // The rows keep only pointers into these strings, so the strings must outlive the table.
  const std::string host = keys_.secret("host");
  const std::string open_key = keys_.secret("reader");
  const std::string clients = keys_.list();
  const std::string no_list = keys_.dir() / "missing.keys";
  // The "go together" rows show that neither a local endpoint nor allow_insecure excuses half a
  // pair of key files.
  const Case cases[] = {
      {"tcp://127.0.0.1:7411", "", "", false, true, ""},
      {"ipc:///tmp/var.sock", "", "", false, true, ""},
      {"tcp://0.0.0.0:7411", "", "", false, false,
       "QUILLO_SECRET_KEY_FILE and QUILLO_CLIENT_KEYS_FILE"},
      {"tcp://*:7411", "", "", false, false, "docs/security.md"},
      {"tcp://10.200.0.1:7411", "", "", false, false, "QUILLO_ALLOW_INSECURE=1"},
      {"tcp://0.0.0.0:7411", "", "", true, true,
       "WARNING: serving tcp://0.0.0.0:7411 without keys"},
      {"tcp://0.0.0.0:7411", host.c_str(), clients.c_str(), false, true, ""},
      {"tcp://127.0.0.1:7411", host.c_str(), "", false, false, "go together"},
      {"tcp://127.0.0.1:7411", "", clients.c_str(), true, false, "go together"},
      {"tcp://0.0.0.0:7411", open_key.c_str(), clients.c_str(), false, false, "chmod 600"},
      {"tcp://0.0.0.0:7411", host.c_str(), no_list.c_str(), false, false, "missing.keys"},
  };
  for (const Case &c : cases) {
    const SecuritySettings settings{c.secret_key_file, c.client_keys_file, c.allow_insecure, ""};
    ServerSecurity security;
    std::string error, warning;
    EXPECT_EQ(security.Prepare(settings, c.endpoint, &error, &warning), c.serves)
        << c.endpoint << error;
    // An empty `said` is found at position 0 of whatever text, so such rows check the outcome and
    // the empty error only.
    EXPECT_NE((c.serves ? warning : error).find(c.said), std::string::npos) << error << warning;
    if (c.serves) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(security.keys_required(), c.secret_key_file[0] != '\0');
    }
  }
}

// The variables stay set for the rest of the process. The other tests here are unaffected, as they
// build their SecuritySettings by hand.
TEST(SecuritySettingsTest, ComeFromTheEnvironment) {
  setenv("QUILLO_SECRET_KEY_FILE", "/etc/var/host.key", 1);
  setenv("QUILLO_CLIENT_KEYS_FILE", "/etc/var/clients.keys", 1);
  setenv("QUILLO_IPC_GROUP", "operators", 1);
  struct Case {
    const char *text;
    bool allowed;
  };
  for (const Case &c : {Case{"1", true}, Case{"0", false}, Case{"", false}, Case{"yes", false}}) {
    setenv("QUILLO_ALLOW_INSECURE", c.text, 1);
    const SecuritySettings settings = ReadSecuritySettings();
    EXPECT_EQ(settings.allow_insecure, c.allowed) << c.text;
    EXPECT_EQ(settings.secret_key_file, "/etc/var/host.key");
    EXPECT_EQ(settings.client_keys_file, "/etc/var/clients.keys");
    EXPECT_EQ(settings.ipc_group, "operators");
  }
}

TEST_F(ServerSecurityTest, IpcSocketFileIsOwnerOnlyOrSharedWithTheGroupSet) {
  struct Case {
    const char *group;
    bool restricts;
    mode_t mode;
  };
  // Group 0 exists on every Linux machine, whatever it is named.
  const std::string root_group = getgrgid(0) != nullptr ? getgrgid(0)->gr_name : "root";
  // Giving a file to group 0 takes membership of that group or privilege, so the second row
  // depends on the user who runs the test.
  const Case cases[] = {
      {"", true, 0600}, {root_group.c_str(), true, 0660}, {"no-such-group-here", false, 0}};
  int n = 0;
  for (const Case &c : cases) {
    const std::string path = keys_.dir() / ("var" + std::to_string(n++) + ".sock");
    ServerSecurity security;
    std::string error, warning;
    // Succeeds for the unknown group too, since Prepare only stores the name; the lookup fails
    // later, in RestrictIpcSocket.
    ASSERT_TRUE(security.Prepare({"", "", false, c.group}, "ipc://" + path, &error, &warning))
        << error;
    zmq::socket_t listener(context_, zmq::socket_type::router);
    listener.set(zmq::sockopt::linger, 0);
    listener.bind("ipc://" + path);
    EXPECT_EQ(security.RestrictIpcSocket(listener, &error), c.restricts) << c.group << error;
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    if (c.restricts) {
      // The mask drops the file type bits, which st_mode holds beside the permissions.
      EXPECT_EQ(status.st_mode & 0777, c.mode) << c.group;
    } else {
      EXPECT_NE(error.find("no-such-group-here"), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace quillo
