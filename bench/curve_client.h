// curve_client.h: the client's half of the CURVE mechanism, for the load
// generator's own peer (zmtp_peer.h).
//
// The handshake is the published one: HELLO carries the client's transient
// key, WELCOME the server's transient key and its cookie, INITIATE the
// cookie, the client's long-term key, its vouch and its metadata, READY the
// server's metadata. Afterwards each message part travels boxed in a
// MESSAGE command, with a nonce that only grows. The handshake runs on
// libsodium's crypto_box; the messages on the server's own message boxes
// (zmtp/curve_message_box.h), which derive each direction's key once.
//
// It does no I/O: it makes the bodies of the commands to send and reads the
// bodies of those received.
#ifndef BENCH_CURVE_CLIENT_H_
#define BENCH_CURVE_CLIENT_H_

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "client_keys.h"
#include "zmtp/curve_message_box.h"

class CurveClient {
 public:
  explicit CurveClient(const quillo::ClientKeys &keys);
  CurveClient(const CurveClient &) = delete;
  CurveClient &operator=(const CurveClient &) = delete;
  ~CurveClient();

  // The bodies of HELLO and INITIATE; empty when a key is unusable.
  std::string Hello();
  // False when the body is not a WELCOME from the server of the expected key.
  bool TakeWelcome(std::string_view body);
  std::string Initiate(std::string_view socket_type);
  // False when the body is not the server's READY.
  bool TakeReady(std::string_view body);

  // The body of the MESSAGE command that carries one part.
  void Seal(bool more, std::string_view part, std::string *body);
  // The part a MESSAGE command's body carries, into `part` (valid until the
  // next call); false when it does not open.
  bool Open(std::string_view body, std::string_view *part, bool *more);

 private:
  // The next short nonce of this side, in the 24-byte nonce after `prefix`.
  void NextNonce(const char (&prefix)[17], unsigned char nonce[crypto_box_NONCEBYTES],
                 std::string *wire);

  unsigned char secret_[crypto_box_SECRETKEYBYTES];
  unsigned char public_[crypto_box_PUBLICKEYBYTES];
  unsigned char server_[crypto_box_PUBLICKEYBYTES];
  unsigned char transient_secret_[crypto_box_SECRETKEYBYTES];
  unsigned char transient_public_[crypto_box_PUBLICKEYBYTES];
  unsigned char server_transient_[crypto_box_PUBLICKEYBYTES];
  unsigned char shared_[crypto_box_BEFORENMBYTES];
  unsigned char cookie_[96];
  quillo::zmtp::CurveMessageBox sealing_;  // ours, "CurveZMQMESSAGEC"
  quillo::zmtp::CurveMessageBox opening_;  // the server's, "CurveZMQMESSAGES"
  uint64_t sent_nonce_ = 0;
  uint64_t received_nonce_ = 0;
  std::string plain_;
};

#endif  // BENCH_CURVE_CLIENT_H_
