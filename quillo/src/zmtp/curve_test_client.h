// curve_test_client.h: a CURVE client made of the handshake's steps, for
// the tests and the fuzzer of CurveServer.
//
// ZeroMQ's client shows that CurveServer speaks with real peers; this one
// makes the commands a real client never sends: a vouch from another key
// or for another server, a nonce that does not grow, a cookie or a box
// changed in flight. Each step gives or takes the body of one command.
// Test code only: it keeps its secrets in plain arrays.
#ifndef QUILLO_ZMTP_CURVE_TEST_CLIENT_H_
#define QUILLO_ZMTP_CURVE_TEST_CLIENT_H_

#include <sodium.h>
#include <string.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "curve_key.h"
#include "key_list.h"
#include "zmtp/curve_server.h"
#include "zmtp/mechanism.h"
#include "zmtp/metadata.h"

namespace quillo::zmtp::curve_testing {

struct Frame {
  uint8_t flags = 0;
  std::string body;
};

// The frames of a stretch of wire bytes that holds whole frames.
inline std::vector<Frame> SplitFrames(std::string_view wire) {
  std::vector<Frame> frames;
  while (wire.size() >= 2) {
    Frame frame;
    frame.flags = static_cast<uint8_t>(wire[0]);
    const size_t size_bytes = (frame.flags & kFlagLong) ? 8 : 1;
    if (wire.size() < 1 + size_bytes) break;
    uint64_t size = 0;
    for (size_t i = 0; i < size_bytes; ++i) size = (size << 8) | static_cast<uint8_t>(wire[1 + i]);
    wire.remove_prefix(1 + size_bytes);
    if (size > wire.size()) break;
    frame.body.assign(wire.substr(0, size));
    wire.remove_prefix(size);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// A property list that names the socket type, and the identity if any.
inline std::string TestMetadata(std::string_view socket_type, std::string_view identity = "") {
  std::string metadata;
  AppendMetadataProperty("Socket-Type", socket_type, &metadata);
  if (!identity.empty()) AppendMetadataProperty("Identity", identity, &metadata);
  return metadata;
}

class CurveTestClient {
 public:
  using Key = std::array<unsigned char, 32>;

  // A client with the long-term key pair of `secret`, expecting the server
  // whose public key is `server`.
  CurveTestClient(const CurveKey &secret, const CurveKey &server) {
    if (sodium_init() < 0) abort();
    memcpy(secret_.data(), secret.data(), 32);
    crypto_scalarmult_base(public_.data(), secret_.data());
    memcpy(server_.data(), server.data(), 32);
    vouch_secret_ = secret_;
    vouched_server_ = server_;
    crypto_box_keypair(transient_public_.data(), transient_secret_.data());
    vouched_transient_ = transient_public_;
  }

  // The next short nonce this client uses; a test may set it back.
  uint64_t next_nonce = 1;

  // Faults for INITIATE: who signs the vouch, and which server and which
  // transient key it names.
  void VouchWith(const CurveKey &secret) { memcpy(vouch_secret_.data(), secret.data(), 32); }
  void VouchFor(const CurveKey &server) { memcpy(vouched_server_.data(), server.data(), 32); }
  void VouchForTransient(const Key &key) { vouched_transient_ = key; }

  std::string Hello(uint8_t version_major = 1) {
    std::string body("\x05HELLO", 6);
    body.push_back(static_cast<char>(version_major));
    body.push_back(0);
    body.append(72, '\0');
    Append(transient_public_.data(), 32, &body);
    const std::string short_nonce = ShortNonce();
    body += short_nonce;
    body += Box("CurveZMQHELLO---" + short_nonce, std::string(64, '\0'), server_);
    return body;
  }

  bool TakeWelcome(std::string_view body) {
    if (body.size() != 168 || body.substr(0, 8) != std::string_view("\x07WELCOME", 8)) return false;
    std::string opened;
    if (!Unbox("WELCOME-" + std::string(body.substr(8, 16)), body.substr(24), server_,
               transient_secret_, &opened)) {
      return false;
    }
    memcpy(server_transient_.data(), opened.data(), 32);
    cookie_ = opened.substr(32);
    return true;
  }

  std::string Initiate(std::string_view metadata) {
    std::string vouch_nonce(16, '\0');
    randombytes_buf(vouch_nonce.data(), vouch_nonce.size());
    std::string vouched;
    Append(vouched_transient_.data(), 32, &vouched);
    Append(vouched_server_.data(), 32, &vouched);
    std::string plain;
    Append(public_.data(), 32, &plain);
    plain += vouch_nonce;
    plain += Box("VOUCH---" + vouch_nonce, vouched, server_transient_, vouch_secret_);
    plain.append(metadata);
    std::string body("\x08INITIATE", 9);
    body += cookie_;
    const std::string short_nonce = ShortNonce();
    body += short_nonce;
    body += Box("CurveZMQINITIATE" + short_nonce, plain, server_transient_);
    return body;
  }

  // Takes READY; *metadata is what the server said of itself.
  bool TakeReady(std::string_view body, std::string *metadata) {
    if (body.size() < 30 || body.substr(0, 6) != std::string_view("\x05READY", 6)) return false;
    return Unbox("CurveZMQREADY---" + std::string(body.substr(6, 8)), body.substr(14),
                 server_transient_, transient_secret_, metadata);
  }

  // The body of a MESSAGE that carries `part` with the boxed flags.
  std::string Message(uint8_t boxed_flags, std::string_view part) {
    std::string plain(1, static_cast<char>(boxed_flags));
    plain.append(part);
    std::string body("\x07MESSAGE", 8);
    const std::string short_nonce = ShortNonce();
    body += short_nonce;
    body += Box("CurveZMQMESSAGEC" + short_nonce, plain, server_transient_);
    return body;
  }

  // Opens a MESSAGE from the server: *flags the boxed flags, *part the part.
  bool OpenMessage(std::string_view body, uint8_t *flags, std::string *part) {
    if (body.size() < 33 || body.substr(0, 8) != std::string_view("\x07MESSAGE", 8)) return false;
    std::string plain;
    if (!Unbox("CurveZMQMESSAGES" + std::string(body.substr(8, 8)), body.substr(16),
               server_transient_, transient_secret_, &plain)) {
      return false;
    }
    *flags = static_cast<uint8_t>(plain[0]);
    *part = plain.substr(1);
    return true;
  }

  const Key &transient_public() const { return transient_public_; }

 private:
  static void Append(const unsigned char *bytes, size_t size, std::string *out) {
    out->append(reinterpret_cast<const char *>(bytes), size);
  }

  std::string ShortNonce() {
    std::string nonce(8, '\0');
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<char>(next_nonce >> (56 - 8 * i));
    ++next_nonce;
    return nonce;
  }

  // Box[plain](from `sender` secret, default the transient one, to `to`).
  std::string Box(const std::string &nonce, std::string_view plain, const Key &to) {
    return Box(nonce, plain, to, transient_secret_);
  }
  static std::string Box(const std::string &nonce, std::string_view plain, const Key &to,
                         const Key &sender) {
    std::string box(plain.size() + crypto_box_MACBYTES, '\0');
    if (crypto_box_easy(reinterpret_cast<unsigned char *>(box.data()),
                        reinterpret_cast<const unsigned char *>(plain.data()), plain.size(),
                        reinterpret_cast<const unsigned char *>(nonce.data()), to.data(),
                        sender.data()) != 0) {
      abort();
    }
    return box;
  }
  static bool Unbox(const std::string &nonce, std::string_view box, const Key &from,
                    const Key &receiver, std::string *plain) {
    if (box.size() < crypto_box_MACBYTES) return false;
    plain->assign(box.size() - crypto_box_MACBYTES, '\0');
    return crypto_box_open_easy(reinterpret_cast<unsigned char *>(plain->data()),
                                reinterpret_cast<const unsigned char *>(box.data()), box.size(),
                                reinterpret_cast<const unsigned char *>(nonce.data()), from.data(),
                                receiver.data()) == 0;
  }

  Key secret_{}, public_{}, server_{};
  Key transient_secret_{}, transient_public_{};
  Key server_transient_{};
  Key vouch_secret_{}, vouched_server_{}, vouched_transient_{};
  std::string cookie_;
};

// A server key pair and a client key pair that it accepts as a writer,
// made afresh; for the fuzzer and the benchmark, which need no key files.
struct CurveTestKeys {
  CurveTestKeys() {
    if (sodium_init() < 0) abort();
    server_secret = NewSecret(&server_public);
    client_secret = NewSecret(&client_public);
    clients.Add(client_public, Role::kWrite);
    server = CurveServerKeys::Make(server_secret, clients);
    if (server == nullptr) abort();
  }
  // `server` refers to `clients`: the keys stay where they were made.
  CurveTestKeys(const CurveTestKeys &) = delete;
  CurveTestKeys &operator=(const CurveTestKeys &) = delete;

  static CurveKey NewSecret(CurveKey *public_key) {
    unsigned char public_bytes[32], secret_bytes[32];
    crypto_box_keypair(public_bytes, secret_bytes);
    CurveKey secret;
    secret.FromBytes(secret_bytes, sizeof secret_bytes);
    public_key->FromBytes(public_bytes, sizeof public_bytes);
    return secret;
  }

  CurveKey server_secret, server_public, client_secret, client_public;
  KeyList clients;
  std::unique_ptr<CurveServerKeys> server;
};

// Runs the whole handshake of a DEALER `client` with `server`: true when it
// ends READY, with what the server said of itself in *server_metadata.
inline bool CompleteHandshake(CurveTestClient &client, Mechanism &server,
                              std::string *server_metadata = nullptr) {
  std::string out;
  if (server.OnCommand(client.Hello(), &out) != Mechanism::Step::kContinue) return false;
  std::vector<Frame> frames = SplitFrames(out);
  if (frames.size() != 1 || !client.TakeWelcome(frames[0].body)) return false;
  out.clear();
  if (server.OnCommand(client.Initiate(TestMetadata("DEALER")), &out) != Mechanism::Step::kReady) {
    return false;
  }
  frames = SplitFrames(out);
  std::string metadata;
  if (frames.size() != 1 || !client.TakeReady(frames[0].body, &metadata)) return false;
  if (server_metadata != nullptr) *server_metadata = metadata;
  return true;
}

}  // namespace quillo::zmtp::curve_testing

#endif  // QUILLO_ZMTP_CURVE_TEST_CLIENT_H_
