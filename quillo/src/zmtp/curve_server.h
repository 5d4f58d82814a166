// curve_server.h: the server's side of the CURVE security mechanism.
//
// CURVE proves each end's long-term Curve25519 key and gives every
// connection transient keys of its own, forgotten when it ends, so that a
// long-term secret stolen later opens no recorded traffic. In command
// frames, with C, S the long-term public keys of client and server and
// C', S' the transient ones (lower case: their secrets):
//
//   client                                      server
//   HELLO     C', Box[64 zeros](C'->S)
//                                               WELCOME  Box[S', cookie](S->C')
//   INITIATE  cookie, Box[C, vouch, metadata](C'->S')
//                                               READY    Box[metadata](S'->C')
//                                            or ERROR    "400": C is not accepted
//
// The vouch, Box[C', S](C->S'), shows that the holder of c made C' and
// meant this server. The cookie, Secretbox[C', s'] under a key of this
// connection's own, brings s' back with the INITIATE and ties it to the
// HELLO. Then every message part travels as a MESSAGE command,
// Box[flags, part] from C' to S' or back, each direction's 8-byte nonce
// counting up: a nonce that does not grow is a replay, and closes the
// connection.
//
// Boxes are libsodium's crypto_box (curve25519xsalsa20poly1305), sealed
// with keys computed once (crypto_box_beforenm; a MESSAGE's through
// CurveMessageBox, which does a little more once); the cookie is a
// crypto_secretbox. Every secret is wiped as soon as it is done with and
// when the mechanism goes, and none is ever logged.
#ifndef QUILLO_ZMTP_CURVE_SERVER_H_
#define QUILLO_ZMTP_CURVE_SERVER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "curve_key.h"
#include "key_list.h"
#include "zmtp/curve_message_box.h"
#include "zmtp/mechanism.h"

namespace quillo::zmtp {

// The server's long-term keys and the client keys it accepts: made once
// when a server starts, read by the mechanisms of all its connections (on
// any thread), which it must outlive.
class CurveServerKeys {
 public:
  // Null when libsodium cannot start or the secret key is unset.
  static std::unique_ptr<CurveServerKeys> Make(const CurveKey &secret, const KeyList &clients);

  const CurveKey &secret() const { return secret_; }
  const CurveKey &public_key() const { return public_; }
  const KeyList &clients() const { return clients_; }

 private:
  CurveServerKeys(const CurveKey &secret, const KeyList &clients)
      : secret_(secret), clients_(clients) {}

  CurveKey secret_;
  CurveKey public_;
  const KeyList &clients_;
};

class CurveServer final : public Mechanism {
 public:
  // The largest INITIATE taken: room for a generous property list.
  static constexpr size_t kMaxInitiateSize = 8192;

  // socket_type: what the server's READY names itself ("ROUTER").
  CurveServer(const CurveServerKeys &keys, std::string_view socket_type);
  ~CurveServer() override;
  CurveServer(const CurveServer &) = delete;
  CurveServer &operator=(const CurveServer &) = delete;

  std::string_view name() const override { return "CURVE"; }
  Step OnCommand(std::string_view body, std::string *out) override;
  const PeerMetadata &peer() const override { return peer_; }
  Role role() const override { return role_; }
  void Seal(bool more, std::string_view part, std::string *out) override;
  void SealCommand(std::string_view body, std::string *out) override;
  bool Open(uint8_t flags, std::string_view body, std::string_view *part, bool *more,
            bool *command) override;

 private:
  using Key = std::array<unsigned char, 32>;
  enum class State { kAwaitHello, kAwaitInitiate, kReady, kClosed };

  Step OnHello(std::string_view body, std::string *out);
  Step OnInitiate(std::string_view body, std::string *out);
  // Appends a MESSAGE that carries `text` behind the boxed flags.
  void SealMessage(uint8_t boxed_flags, std::string_view text, std::string *out);
  bool OpenCookie(const unsigned char *cookie);
  bool OpenVouch(const unsigned char *client_key, const unsigned char *vouch) const;
  // The ERROR that refuses a key, and the READY that ends the handshake.
  void AppendRefusal(std::string *out) const;
  void AppendReady(std::string *out);
  // The buffer that opened boxes go to, with room for `size` bytes.
  unsigned char *Reserve(size_t size);
  void Wipe();

  const CurveServerKeys &keys_;
  const std::string socket_type_;
  State state_ = State::kAwaitHello;

  Key client_transient_{};  // C'
  // Secrets, wiped by Wipe() as soon as they are done with and at the end.
  Key server_transient_secret_{};  // s'
  Key cookie_key_{};
  Key long_term_shared_{};   // C' with s: the HELLO and WELCOME boxes
  Key session_shared_{};     // C' with s': INITIATE and READY
  CurveMessageBox sealing_;  // the MESSAGEs to the client
  CurveMessageBox opening_;  // the MESSAGEs from the client
  uint64_t peer_nonce_ = 0;  // the last short nonce the client used
  uint64_t own_nonce_ = 0;   // the last this server used

  PeerMetadata peer_;
  Role role_ = Role::kRead;

  // What the last box opened to, reused so that a message costs no allocation.
  std::unique_ptr<unsigned char[]> opened_;
  size_t opened_capacity_ = 0;
};

}  // namespace quillo::zmtp

#endif  // QUILLO_ZMTP_CURVE_SERVER_H_
