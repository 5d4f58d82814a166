// curve_client.cpp: see curve_client.h.
#include "curve_client.h"

#include <cstring>

#include "curve_key.h"

namespace {

constexpr size_t kShortNonce = quillo::zmtp::CurveMessageBox::kShortNonceBytes;
constexpr size_t kLongNonce = 16;
constexpr size_t kMac = crypto_box_MACBYTES;
constexpr size_t kKey = crypto_box_PUBLICKEYBYTES;
constexpr size_t kCookie = 96;
constexpr size_t kHelloPadding = 72;
constexpr size_t kHelloPlain = 64;
// That is 8 bytes of length-prefixed name, 16 of nonce, 16 of tag, 32 of key and 96 of cookie: 168
// bytes, the only size TakeWelcome accepts.
constexpr size_t kWelcomeBody = 8 + kLongNonce + kMac + kKey + kCookie;
constexpr std::string_view kWelcome = "\x07WELCOME";
constexpr std::string_view kReady = "\x05READY";
constexpr std::string_view kMessage = "\x07MESSAGE";
constexpr uint8_t kMore = 0x01;

// A 24-byte nonce: a 16-byte prefix and a short nonce, or an 8-byte prefix
// and a long one.
void MakeNonce(std::string_view prefix, const unsigned char *rest,
               unsigned char nonce[crypto_box_NONCEBYTES]) {
  // The prefix may not exceed 24 bytes, and `rest` must hold what is left: 16 bytes after an
  // 8-byte prefix, 8 after a 16-byte one.
  std::memcpy(nonce, prefix.data(), prefix.size());
  std::memcpy(nonce + prefix.size(), rest, crypto_box_NONCEBYTES - prefix.size());
}

const unsigned char *Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char *>(text.data());
}

void AppendBytes(const unsigned char *data, size_t size, std::string *out) {
  out->append(reinterpret_cast<const char *>(data), size);
}

}  // namespace

CurveClient::CurveClient(const quillo::ClientKeys &keys) {
  std::memcpy(secret_, keys.secret.data(), sizeof secret_);
  std::memcpy(public_, keys.public_key.data(), sizeof public_);
  std::memcpy(server_, keys.server.data(), sizeof server_);
  // A fresh transient pair for each object, so the message keys derived from it differ from one
  // connection's object to the next.
  crypto_box_keypair(transient_public_, transient_secret_);
}

CurveClient::~CurveClient() {
  quillo::WipeMemory(secret_, sizeof secret_);
  quillo::WipeMemory(transient_secret_, sizeof transient_secret_);
  quillo::WipeMemory(shared_, sizeof shared_);
}

// Handshake commands and messages share one counter, so a short nonce is not reused within a
// connection. It is incremented before use: HELLO takes 1, INITIATE 2 and the first Seal 3. The
// prefix array has 17 bytes for its terminating NUL, which stays out of the nonce.
void CurveClient::NextNonce(const char (&prefix)[17], unsigned char nonce[crypto_box_NONCEBYTES],
                            std::string *wire) {
  unsigned char count[kShortNonce];
  quillo::zmtp::PutShortNonce(++sent_nonce_, count);
  MakeNonce({prefix, 16}, count, nonce);
  AppendBytes(count, sizeof count, wire);
}

// The body comes to 6 + 2 + 72 + 32 + 8 + 80 = 200 bytes. The final 80 are a box of 64 zeros,
// which proves to the server that the sender holds the secret half of the transient key.
std::string CurveClient::Hello() {
  std::string body = "\x05HELLO";
  body.push_back(1);  // version 1.0
  body.push_back(0);
  body.append(kHelloPadding, '\0');
  AppendBytes(transient_public_, kKey, &body);
  unsigned char nonce[crypto_box_NONCEBYTES];
  NextNonce("CurveZMQHELLO---", nonce, &body);
  const unsigned char zeros[kHelloPlain] = {};
  unsigned char box[kMac + kHelloPlain];
  if (crypto_box_easy(box, zeros, sizeof zeros, nonce, server_, transient_secret_) != 0) return {};
  AppendBytes(box, sizeof box, &body);
  return body;
}

// Must succeed before Initiate, Seal or Open, which use the keys set here.
bool CurveClient::TakeWelcome(std::string_view body) {
  if (body.size() != kWelcomeBody || body.substr(0, kWelcome.size()) != kWelcome) return false;
  unsigned char nonce[crypto_box_NONCEBYTES];
  MakeNonce("WELCOME-", Bytes(body) + kWelcome.size(), nonce);
  unsigned char plain[kKey + kCookie];
  const size_t box_at = kWelcome.size() + kLongNonce;
  // The box opens only if it was made with the secret of the expected long-term server key, which
  // is what authenticates the server.
  if (crypto_box_open_easy(plain, Bytes(body) + box_at, body.size() - box_at, nonce, server_,
                           transient_secret_) != 0)
    return false;
  std::memcpy(server_transient_, plain, kKey);
  std::memcpy(cookie_, plain + kKey, kCookie);
  // From here on both sides use the key shared by the two transient pairs; the long-term keys play
  // no part in it. The two prefixes differ in their last letter, so equal counts in opposite
  // directions still give different nonces.
  if (crypto_box_beforenm(shared_, server_transient_, transient_secret_) != 0) return false;
  sealing_.Init(shared_, "CurveZMQMESSAGEC");
  opening_.Init(shared_, "CurveZMQMESSAGES");
  return true;
}

std::string CurveClient::Initiate(std::string_view socket_type) {
  // The vouch: our transient key and the server's, boxed with our long-term key.
  unsigned char vouch_nonce[kLongNonce];
  randombytes_buf(vouch_nonce, sizeof vouch_nonce);
  unsigned char nonce[crypto_box_NONCEBYTES];
  MakeNonce("VOUCH---", vouch_nonce, nonce);
  unsigned char vouched[2 * kKey];
  std::memcpy(vouched, transient_public_, kKey);
  std::memcpy(vouched + kKey, server_, kKey);
  unsigned char vouch[kMac + sizeof vouched];
  // Boxed to the server's transient key with the long-term secret, the vouch ties this
  // connection's transient key to the client's lasting identity.
  if (crypto_box_easy(vouch, vouched, sizeof vouched, nonce, server_transient_, secret_) != 0)
    return {};

  std::string plain;
  AppendBytes(public_, kKey, &plain);
  AppendBytes(vouch_nonce, sizeof vouch_nonce, &plain);
  AppendBytes(vouch, sizeof vouch, &plain);
  const std::string_view name = "Socket-Type";
  plain.push_back(static_cast<char>(name.size()));
  plain.append(name);
  // The metadata value's length is four bytes, high byte first: "DEALER" gives 0, 0, 0, 6. Only
  // the low byte is filled, so the socket type must stay under 256 bytes.
  unsigned char length[4] = {0, 0, 0, static_cast<unsigned char>(socket_type.size())};
  AppendBytes(length, sizeof length, &plain);
  plain.append(socket_type);

  std::string body = "\x08INITIATE";
  AppendBytes(cookie_, kCookie, &body);
  // Overwrites the vouch's nonce, which is no longer needed, and puts the count on the wire
  // between cookie and box.
  NextNonce("CurveZMQINITIATE", nonce, &body);
  std::string box(kMac + plain.size(), '\0');
  crypto_box_easy_afternm(reinterpret_cast<unsigned char *>(box.data()), Bytes(plain), plain.size(),
                          nonce, shared_);
  return body + box;
}

bool CurveClient::TakeReady(std::string_view body) {
  if (body.size() < kReady.size() + kShortNonce + kMac || body.substr(0, kReady.size()) != kReady)
    return false;
  unsigned char nonce[crypto_box_NONCEBYTES];
  MakeNonce("CurveZMQREADY---", Bytes(body) + kReady.size(), nonce);
  // READY's nonce becomes the floor that the first message must exceed.
  received_nonce_ = quillo::zmtp::ReadShortNonce(Bytes(body) + kReady.size());
  const size_t box_at = kReady.size() + kShortNonce;
  plain_.resize(body.size() - box_at - kMac);
  return crypto_box_open_easy_afternm(reinterpret_cast<unsigned char *>(plain_.data()),
                                      Bytes(body) + box_at, body.size() - box_at, nonce,
                                      shared_) == 0;
}

// Encrypts in place, with the tag ahead of the text: a 40-byte part makes 8 + 8 + 16 + 1 + 40 = 73
// bytes. `part` must not point into `body`, which is overwritten first.
void CurveClient::Seal(bool more, std::string_view part, std::string *body) {
  body->assign(kMessage);
  unsigned char count[kShortNonce];
  quillo::zmtp::PutShortNonce(++sent_nonce_, count);
  AppendBytes(count, sizeof count, body);
  const size_t mac_at = body->size();
  body->append(kMac, '\0');
  body->push_back(static_cast<char>(more ? kMore : 0));
  body->append(part);
  // Taken only after the last append, since growing the string can move its buffer.
  auto *bytes = reinterpret_cast<unsigned char *>(body->data());
  sealing_.Seal(count, bytes + mac_at + kMac, 1 + part.size(), bytes + mac_at);
}

bool CurveClient::Open(std::string_view body, std::string_view *part, bool *more) {
  const size_t mac_at = kMessage.size() + kShortNonce;
  if (body.size() < mac_at + kMac + 1 || body.substr(0, kMessage.size()) != kMessage) return false;
  const unsigned char *count = Bytes(body) + kMessage.size();
  if (quillo::zmtp::ReadShortNonce(count) <= received_nonce_)
    return false;  // replayed or out of order
  const size_t box_at = mac_at + kMac;
  plain_.resize(body.size() - box_at);
  if (!opening_.Open(count, Bytes(body) + box_at, plain_.size(), Bytes(body) + mac_at,
                     reinterpret_cast<unsigned char *>(plain_.data())))
    return false;
  // Raised only once the box has opened, so a corrupt body with a high count does not make later
  // genuine messages look old.
  received_nonce_ = quillo::zmtp::ReadShortNonce(count);
  *more = (static_cast<uint8_t>(plain_[0]) & kMore) != 0;
  *part = std::string_view(plain_).substr(1);
  return true;
}
