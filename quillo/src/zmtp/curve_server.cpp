// curve_server.cpp: see curve_server.h. The layouts of the commands are
// those of the CURVE handshake; each size below has one name.
#include "zmtp/curve_server.h"

#include <sodium.h>
#include <string.h>

#include <algorithm>

#include "zmtp/metadata.h"

namespace quillo::zmtp {
namespace {

// Runs the server's half of a CURVE handshake, then seals and opens the message parts that follow.
// Command bodies enter through OnCommand, which picks OnHello or OnInitiate by state_ and moves
// from kAwaitHello through kAwaitInitiate to kReady; a broken or refused step ends in kClosed and
// wipes the key arrays. Both handlers append their answers, frame header included, to the caller's
// string. OnInitiate leaves sealing_ and opening_ keyed for Seal, SealCommand and Open, which
// carry own_nonce_ and peer_nonce_ on from the handshake. Opened boxes share one buffer, so a part
// returned by Open lasts until the next Open.
constexpr size_t kKeyBytes = crypto_box_PUBLICKEYBYTES;
constexpr size_t kMacBytes = crypto_box_MACBYTES;
constexpr size_t kShortNonceBytes = CurveMessageBox::kShortNonceBytes;
constexpr size_t kLongNonceBytes = 16;

// A command's name, with the byte of its size in front, as it opens the body.
constexpr std::string_view kHelloName = "\x05HELLO";
constexpr std::string_view kWelcomeName = "\x07WELCOME";
constexpr std::string_view kInitiateName = "\x08INITIATE";
constexpr std::string_view kReadyName = "\x05READY";
// The literal is in two pieces because E is a hexadecimal digit: in one piece it would be read as
// part of the escape.
constexpr std::string_view kErrorName =
    "\x05"
    "ERROR";
constexpr std::string_view kMessageName = "\x07MESSAGE";

// The first part of each box's 24-byte nonce; the rest is a short (8-byte)
// counter or a long (16-byte) random nonce.
constexpr std::string_view kHelloNoncePrefix = "CurveZMQHELLO---";
constexpr std::string_view kWelcomeNoncePrefix = "WELCOME-";
constexpr std::string_view kCookieNoncePrefix = "COOKIE--";
constexpr std::string_view kInitiateNoncePrefix = "CurveZMQINITIATE";
constexpr std::string_view kVouchNoncePrefix = "VOUCH---";
constexpr std::string_view kReadyNoncePrefix = "CurveZMQREADY---";
constexpr std::string_view kClientMessageNoncePrefix = "CurveZMQMESSAGEC";
constexpr std::string_view kServerMessageNoncePrefix = "CurveZMQMESSAGES";

// HELLO: name, version 1.0, padding that keeps the WELCOME from being
// larger than the HELLO, C', short nonce, Box[64 zeros].
constexpr uint8_t kVersionMajor = 1;
constexpr uint8_t kVersionMinor = 0;
constexpr size_t kHelloPaddingBytes = 72;
constexpr size_t kHelloSignatureBytes = 64;
constexpr size_t kHelloVersionAt = kHelloName.size();
constexpr size_t kHelloKeyAt = kHelloVersionAt + 2 + kHelloPaddingBytes;
constexpr size_t kHelloNonceAt = kHelloKeyAt + kKeyBytes;
constexpr size_t kHelloBoxAt = kHelloNonceAt + kShortNonceBytes;
// 6 + 2 + 72 + 32 + 8 + 16 + 64 = 200 bytes, with the key at 80, the nonce at 112 and the box at
// 120. OnHello takes exactly this size, which keeps its fixed offsets inside the body.
constexpr size_t kHelloSize = kHelloBoxAt + kMacBytes + kHelloSignatureBytes;

// The cookie: a long nonce, then Secretbox[C', s'].
constexpr size_t kCookieSecretBytes = 2 * kKeyBytes;
// 16 + 16 + 64 = 96 bytes.
constexpr size_t kCookieBytes = kLongNonceBytes + crypto_secretbox_MACBYTES + kCookieSecretBytes;

// WELCOME: name, long nonce, Box[S', cookie].
constexpr size_t kWelcomeSecretBytes = kKeyBytes + kCookieBytes;
// 8 + 16 + 16 + 128 = 168 bytes, 32 fewer than a HELLO.
constexpr size_t kWelcomeSize =
    kWelcomeName.size() + kLongNonceBytes + kMacBytes + kWelcomeSecretBytes;

// The vouch: a long nonce, then Box[C', S](C->S').
constexpr size_t kVouchSecretBytes = 2 * kKeyBytes;
constexpr size_t kVouchBytes = kLongNonceBytes + kMacBytes + kVouchSecretBytes;

// INITIATE: name, cookie, short nonce, Box[C, vouch, metadata].
constexpr size_t kInitiateCookieAt = kInitiateName.size();
constexpr size_t kInitiateNonceAt = kInitiateCookieAt + kCookieBytes;
constexpr size_t kInitiateBoxAt = kInitiateNonceAt + kShortNonceBytes;
constexpr size_t kInitiateMetadataAt = kKeyBytes + kVouchBytes;  // in the opened box
// 113 + 16 + 128 = 257 bytes, with no metadata at all. A body that reaches this holds a whole
// cookie, key and vouch, so OnInitiate can use the offsets above without more checks and its
// subtraction for the metadata's length cannot wrap.
constexpr size_t kMinInitiateSize = kInitiateBoxAt + kMacBytes + kInitiateMetadataAt;

// MESSAGE: name, short nonce, Box[flags, part].
constexpr size_t kMessageNonceAt = kMessageName.size();
constexpr size_t kMessageBoxAt = kMessageNonceAt + kShortNonceBytes;
// The 1 is the byte of flags, present even when the part is empty: 16 + 16 + 1 = 33 bytes. Open
// relies on it to read that byte and to subtract without wrapping.
constexpr size_t kMinMessageSize = kMessageBoxAt + kMacBytes + 1;
// The frame that carries a MESSAGE has no flags of its own (but the size's):
// whether more parts follow, or it carries a command, is said in the box.
// That is how ZeroMQ's clients send it and what they take.
constexpr uint8_t kMessageFrameFlags = 0;
constexpr uint8_t kBoxedMore = 0x01;
constexpr uint8_t kBoxedCommand = 0x02;

// The reason an ERROR gives a refused key: the status code of a refused
// authentication, which ZeroMQ's clients report as an authentication failure.
constexpr std::string_view kRefusedReason = "400";

using Nonce = std::array<unsigned char, crypto_box_NONCEBYTES>;
// 16 + 8 = 24 here and 8 + 16 = 24 below: MakeNonce fills whatever the prefix leaves, so a prefix
// of another length would make it read the wrong number of bytes.
static_assert(kHelloNoncePrefix.size() + kShortNonceBytes == crypto_box_NONCEBYTES);
static_assert(kWelcomeNoncePrefix.size() + kLongNonceBytes == crypto_box_NONCEBYTES);

// Takes as many bytes from `rest` as the prefix leaves free: 8 after a 16-byte prefix, 16 after an
// 8-byte one. The caller must have that many there.
Nonce MakeNonce(std::string_view prefix, const unsigned char *rest) {
  Nonce nonce;
  memcpy(nonce.data(), prefix.data(), prefix.size());
  memcpy(nonce.data() + prefix.size(), rest, nonce.size() - prefix.size());
  return nonce;
}

const unsigned char *Bytes(std::string_view body) {
  return reinterpret_cast<const unsigned char *>(body.data());
}

// The size test comes first, so a body shorter than the name is simply no match.
bool Opens(std::string_view body, std::string_view name) {
  return body.size() >= name.size() && body.substr(0, name.size()) == name;
}

// Room at the end of *out for a command of `size` bytes that starts with `name`.
unsigned char *AppendCommand(std::string_view name, size_t size, std::string *out) {
  AppendFrameHeader(kFlagCommand, size, out);
  const size_t at = out->size();
  out->resize(at + size);
  // This points into the string's own storage, which may move when it grows, so a caller has to
  // fill the body before it appends anything else.
  unsigned char *body = reinterpret_cast<unsigned char *>(out->data() + at);
  memcpy(body, name.data(), name.size());
  return body;
}

// Compares in constant time, so the time taken does not tell how many leading bytes agree.
bool SameKey(const unsigned char *a, const unsigned char *b) {
  return sodium_memcmp(a, b, kKeyBytes) == 0;
}

}  // namespace

// Derives the public key from the secret one, so the two cannot disagree. The result keeps a
// reference to `clients`, not a copy: the list has to outlive it.
std::unique_ptr<CurveServerKeys> CurveServerKeys::Make(const CurveKey &secret,
                                                       const KeyList &clients) {
  // sodium_init returns 1 when the library is already running, so only a negative result is a
  // failure.
  if (secret.empty() || sodium_init() < 0) return nullptr;
  std::unique_ptr<CurveServerKeys> keys(new CurveServerKeys(secret, clients));
  unsigned char public_key[kKeyBytes];
  if (crypto_scalarmult_base(public_key, secret.data()) != 0) return nullptr;
  keys->public_.FromBytes(public_key, sizeof public_key);
  return keys;
}

CurveServer::CurveServer(const CurveServerKeys &keys, std::string_view socket_type)
    : keys_(keys), socket_type_(socket_type) {}

CurveServer::~CurveServer() { Wipe(); }

// Clears the four key arrays and leaves the state alone. It may run again on arrays that are
// already zero, as it does when a closed mechanism is destroyed.
void CurveServer::Wipe() {
  WipeMemory(server_transient_secret_.data(), server_transient_secret_.size());
  WipeMemory(cookie_key_.data(), cookie_key_.size());
  WipeMemory(long_term_shared_.data(), long_term_shared_.size());
  WipeMemory(session_shared_.data(), session_shared_.size());
}

// A command that arrives in kReady or kClosed reaches neither handler and keeps the initial
// kBroken, so a second handshake on the same object is impossible.
Mechanism::Step CurveServer::OnCommand(std::string_view body, std::string *out) {
  Step step = Step::kBroken;
  if (state_ == State::kAwaitHello) {
    step = OnHello(body, out);
  } else if (state_ == State::kAwaitInitiate) {
    step = OnInitiate(body, out);
  }
  // The handlers return from many places without cleaning up; closing and wiping here covers all
  // of their failures. A refusal also keeps the ERROR already appended to *out.
  if (step == Step::kBroken || step == Step::kRefused) {
    state_ = State::kClosed;
    Wipe();
  }
  return step;
}

// Checks the HELLO and answers with a WELCOME. Nothing is appended to *out until every check has
// passed, so a broken HELLO gets no answer.
Mechanism::Step CurveServer::OnHello(std::string_view body, std::string *out) {
  if (body.size() != kHelloSize || !Opens(body, kHelloName)) return Step::kBroken;
  const unsigned char *hello = Bytes(body);
  if (hello[kHelloVersionAt] != kVersionMajor || hello[kHelloVersionAt + 1] != kVersionMinor) {
    return Step::kBroken;
  }
  memcpy(client_transient_.data(), hello + kHelloKeyAt, kKeyBytes);
  // Fails for a client key that would give an all-zero shared secret, which libsodium rejects.
  if (crypto_box_beforenm(long_term_shared_.data(), client_transient_.data(),
                          keys_.secret().data()) != 0) {
    return Step::kBroken;
  }
  const Nonce hello_nonce = MakeNonce(kHelloNoncePrefix, hello + kHelloNonceAt);
  unsigned char signature[kHelloSignatureBytes];
  // Opening the box shows that the sender holds the secret of C' and sealed it for this server's
  // long-term key. The contents must be zeros as well.
  if (crypto_box_open_easy_afternm(signature, hello + kHelloBoxAt, kMacBytes + sizeof signature,
                                   hello_nonce.data(), long_term_shared_.data()) != 0 ||
      !sodium_is_zero(signature, sizeof signature)) {
    return Step::kBroken;
  }
  // Becomes the floor for the INITIATE, whose nonce has to be larger.
  peer_nonce_ = ReadShortNonce(hello + kHelloNonceAt);

  // The WELCOME's secret: S', then the cookie that carries C' and s'.
  unsigned char welcome_secret[kWelcomeSecretBytes];
  // The public half S' is written straight to the front of the WELCOME's secret; the private half
  // stays in the member until the vouch has been opened.
  crypto_box_keypair(welcome_secret, server_transient_secret_.data());
  randombytes_buf(cookie_key_.data(), cookie_key_.size());
  // The cookie is built in place behind S': its nonce at offset 32, its box at offset 48, ending
  // at 128.
  unsigned char *cookie = welcome_secret + kKeyBytes;
  randombytes_buf(cookie, kLongNonceBytes);
  unsigned char cookie_secret[kCookieSecretBytes];
  memcpy(cookie_secret, client_transient_.data(), kKeyBytes);
  memcpy(cookie_secret + kKeyBytes, server_transient_secret_.data(), kKeyBytes);
  const Nonce cookie_nonce = MakeNonce(kCookieNoncePrefix, cookie);
  crypto_secretbox_easy(cookie + kLongNonceBytes, cookie_secret, sizeof cookie_secret,
                        cookie_nonce.data(), cookie_key_.data());
  WipeMemory(cookie_secret, sizeof cookie_secret);

  unsigned char *welcome = AppendCommand(kWelcomeName, kWelcomeSize, out);
  unsigned char *long_nonce = welcome + kWelcomeName.size();
  randombytes_buf(long_nonce, kLongNonceBytes);
  const Nonce welcome_nonce = MakeNonce(kWelcomeNoncePrefix, long_nonce);
  crypto_box_easy_afternm(long_nonce + kLongNonceBytes, welcome_secret, sizeof welcome_secret,
                          welcome_nonce.data(), long_term_shared_.data());
  WipeMemory(welcome_secret, sizeof welcome_secret);
  // HELLO and WELCOME are the two boxes under this key, so it is finished with here; INITIATE uses
  // the one made from s'.
  WipeMemory(long_term_shared_.data(), long_term_shared_.size());
  state_ = State::kAwaitInitiate;
  return Step::kContinue;
}

// Besides opening under this connection's key, the cookie has to hold the same C' and s' as the
// members. The && keeps the comparisons from reading cookie_secret when the box did not open.
bool CurveServer::OpenCookie(const unsigned char *cookie) {
  unsigned char cookie_secret[kCookieSecretBytes];
  const Nonce nonce = MakeNonce(kCookieNoncePrefix, cookie);
  const bool ours = crypto_secretbox_open_easy(cookie_secret, cookie + kLongNonceBytes,
                                               kCookieBytes - kLongNonceBytes, nonce.data(),
                                               cookie_key_.data()) == 0 &&
                    SameKey(cookie_secret, client_transient_.data()) &&
                    SameKey(cookie_secret + kKeyBytes, server_transient_secret_.data());
  WipeMemory(cookie_secret, sizeof cookie_secret);
  return ours;
}

// Opens the vouch with the client's long-term key against s', so only the holder of that key's
// secret could have made it for this session. Comparing C' ties it to this connection, and
// comparing S ties it to this server; a vouch made for either another transient key or another
// server fails.
bool CurveServer::OpenVouch(const unsigned char *client_key, const unsigned char *vouch) const {
  unsigned char vouched[kVouchSecretBytes];
  const Nonce nonce = MakeNonce(kVouchNoncePrefix, vouch);
  return crypto_box_open_easy(vouched, vouch + kLongNonceBytes, kVouchBytes - kLongNonceBytes,
                              nonce.data(), client_key, server_transient_secret_.data()) == 0 &&
         SameKey(vouched, client_transient_.data()) &&
         SameKey(vouched + kKeyBytes, keys_.public_key().data());
}

// The order of the checks matters: cookie, nonce, box, vouch, key list, metadata. The key is
// looked up only after the vouch has proved it, so an ERROR goes to proven holders of an unlisted
// key, and *out stays empty on every kBroken.
Mechanism::Step CurveServer::OnInitiate(std::string_view body, std::string *out) {
  if (body.size() < kMinInitiateSize || body.size() > kMaxInitiateSize ||
      !Opens(body, kInitiateName)) {
    return Step::kBroken;
  }
  const unsigned char *initiate = Bytes(body);
  if (!OpenCookie(initiate + kInitiateCookieAt)) return Step::kBroken;
  // This key sealed a single cookie, which has now come back.
  WipeMemory(cookie_key_.data(), cookie_key_.size());
  // The nonce is checked before the box is opened, and kept once the box proves it.
  const uint64_t short_nonce = ReadShortNonce(initiate + kInitiateNonceAt);
  if (short_nonce <= peer_nonce_) return Step::kBroken;
  if (crypto_box_beforenm(session_shared_.data(), client_transient_.data(),
                          server_transient_secret_.data()) != 0) {
    return Step::kBroken;
  }
  const size_t box_size = body.size() - kInitiateBoxAt;
  // At least 128, by the size check at the top.
  const size_t opened_size = box_size - kMacBytes;
  unsigned char *opened = Reserve(opened_size);
  const Nonce nonce = MakeNonce(kInitiateNoncePrefix, initiate + kInitiateNonceAt);
  if (crypto_box_open_easy_afternm(opened, initiate + kInitiateBoxAt, box_size, nonce.data(),
                                   session_shared_.data()) != 0) {
    return Step::kBroken;
  }
  peer_nonce_ = short_nonce;
  // Points into the shared buffer, as do the vouch and the metadata below, so Reserve must not be
  // called again before they have been read.
  const unsigned char *client_key = opened;
  if (!OpenVouch(client_key, opened + kKeyBytes)) return Step::kBroken;
  // The session key and the vouch were the last to need s'. Wiping it earlier would make OpenVouch
  // fail.
  WipeMemory(server_transient_secret_.data(), server_transient_secret_.size());

  CurveKey client;
  client.FromBytes(client_key, kKeyBytes);
  const std::optional<Role> role = keys_.clients().Find(client);
  if (!role.has_value()) {
    AppendRefusal(out);
    return Step::kRefused;
  }
  const std::string_view metadata(reinterpret_cast<const char *>(opened) + kInitiateMetadataAt,
                                  opened_size - kInitiateMetadataAt);
  // Parsed before READY is written, so bad metadata closes the connection without an answer.
  if (!ParseMetadata(metadata, &peer_)) return Step::kBroken;
  role_ = *role;
  AppendReady(out);
  // READY is boxed with session_shared_ directly and both message boxes are set up from it, so the
  // wipe has to follow all three. The two prefixes keep the directions apart: equal counters still
  // give different nonces under the one key.
  sealing_.Init(session_shared_.data(), kServerMessageNoncePrefix);
  opening_.Init(session_shared_.data(), kClientMessageNoncePrefix);
  WipeMemory(session_shared_.data(), session_shared_.size());
  state_ = State::kReady;
  return Step::kReady;
}

// Sent in the clear, as name, size of the reason and reason: 6 + 1 + 3 = 10 bytes.
void CurveServer::AppendRefusal(std::string *out) const {
  std::string error(kErrorName);
  error.push_back(static_cast<char>(kRefusedReason.size()));
  error.append(kRefusedReason);
  AppendFrame(kFlagCommand, error, out);
}

// For "ROUTER" the property takes 1 + 11 + 4 + 6 = 22 bytes, and the body 6 + 8 + 16 + 22 = 52. It
// takes nonce 1, so the first MESSAGE goes out with 2.
void CurveServer::AppendReady(std::string *out) {
  std::string own_metadata;
  AppendMetadataProperty("Socket-Type", socket_type_, &own_metadata);
  unsigned char *ready = AppendCommand(
      kReadyName, kReadyName.size() + kShortNonceBytes + kMacBytes + own_metadata.size(), out);
  unsigned char *ready_nonce = ready + kReadyName.size();
  PutShortNonce(++own_nonce_, ready_nonce);
  const Nonce box_nonce = MakeNonce(kReadyNoncePrefix, ready_nonce);
  crypto_box_easy_afternm(ready_nonce + kShortNonceBytes, Bytes(own_metadata), own_metadata.size(),
                          box_nonce.data(), session_shared_.data());
}

// Growing drops the old contents and makes earlier views invalid. Capacity at least doubles: with
// 100 bytes held, a request for 120 gives 200, so slowly growing messages do not allocate each
// time.
unsigned char *CurveServer::Reserve(size_t size) {
  if (size > opened_capacity_) {
    opened_capacity_ = std::max(size, 2 * opened_capacity_);
    opened_.reset(new unsigned char[opened_capacity_]);
  }
  return opened_.get();
}

void CurveServer::Seal(bool more, std::string_view part, std::string *out) {
  SealMessage(more ? kBoxedMore : 0, part, out);
}

void CurveServer::SealCommand(std::string_view body, std::string *out) {
  SealMessage(kBoxedCommand, body, out);
}

// Needs sealing_ to be set up, which happens when the handshake ends. `text` must not point into
// *out, since the resize may move that storage. The body is 33 bytes longer than the text: 300
// bytes make 333.
void CurveServer::SealMessage(uint8_t boxed_flags, std::string_view text, std::string *out) {
  const size_t size = kMessageBoxAt + kMacBytes + 1 + text.size();
  AppendFrameHeader(kMessageFrameFlags, size, out);
  const size_t at = out->size();
  out->resize(at + size);
  unsigned char *message = reinterpret_cast<unsigned char *>(out->data() + at);
  memcpy(message, kMessageName.data(), kMessageName.size());
  unsigned char *short_nonce = message + kMessageNonceAt;
  // Counted up before use, so no two boxes under this key share a nonce; a repeated one would
  // expose the text of both.
  PutShortNonce(++own_nonce_, short_nonce);
  unsigned char *mac = message + kMessageBoxAt;
  unsigned char *boxed = mac + kMacBytes;
  boxed[0] = boxed_flags;
  // An empty view may have no bytes behind it at all.
  if (!text.empty()) memcpy(boxed + 1, text.data(), text.size());
  // The plain text already lies in *out and is encrypted where it stands, with the MAC going in
  // front of it.
  sealing_.Seal(short_nonce, boxed, 1 + text.size(), mac);
}

// On success *part points into the shared buffer. On failure the three results are left unset and
// the state becomes kClosed, so later calls fail too.
bool CurveServer::Open(uint8_t flags, std::string_view body, std::string_view *part, bool *more,
                       bool *command) {
  if (state_ != State::kReady || (flags & ~kFlagLong) != kMessageFrameFlags ||
      body.size() < kMinMessageSize || !Opens(body, kMessageName)) {
    state_ = State::kClosed;
    return false;
  }
  const unsigned char *message = Bytes(body);
  const uint64_t short_nonce = ReadShortNonce(message + kMessageNonceAt);
  const size_t text_size = body.size() - kMessageBoxAt - kMacBytes;
  unsigned char *text = Reserve(text_size);
  // The || order matters: a stale nonce costs no decryption, and text[0] is read only once the box
  // has proved genuine. MORE and COMMAND together pass the flag test.
  if (short_nonce <= peer_nonce_ ||
      !opening_.Open(message + kMessageNonceAt, message + kMessageBoxAt + kMacBytes, text_size,
                     message + kMessageBoxAt, text) ||
      (text[0] & ~(kBoxedMore | kBoxedCommand)) != 0) {
    state_ = State::kClosed;
    return false;
  }
  // Moved only after the box has opened, so a forged frame with a huge nonce cannot push the
  // counter ahead.
  peer_nonce_ = short_nonce;
  *more = (text[0] & kBoxedMore) != 0;
  *command = (text[0] & kBoxedCommand) != 0;
  *part = std::string_view(reinterpret_cast<const char *>(text) + 1, text_size - 1);
  return true;
}

}  // namespace quillo::zmtp
