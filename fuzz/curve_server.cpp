// curve_server.cpp: fuzzes the server's CURVE mechanism, in each of the
// three places a peer's bytes reach it. The first byte of an input picks:
//
//   0  the rest is a run of handshake commands for a fresh server, each a
//      2-byte size (network order) and its body;
//   1  a scripted client sends a true HELLO, then an INITIATE whose box it
//      seals properly around the rest as its property list;
//   2  the handshake completes, then the rest is a run of pieces, each a
//      byte of boxed flags, a 2-byte size and a part: the client seals the
//      part with those flags, and it must open to exactly itself while the
//      flags are ones a message may carry; what is left at the end is given
//      to Open as a frame's body, which no one sealed, so it must not open.
//
// Nothing may read out of bounds, and the mechanism may never accept what
// it should refuse: no handshake ends READY without the client's secrets,
// and one that does keeps its identity within the limit.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "zmtp/curve_server.h"
#include "zmtp/curve_test_client.h"

namespace {

using quillo::zmtp::CurveServer;
using quillo::zmtp::Mechanism;
using quillo::zmtp::curve_testing::CompleteHandshake;
using quillo::zmtp::curve_testing::CurveTestClient;
using quillo::zmtp::curve_testing::CurveTestKeys;
using quillo::zmtp::curve_testing::SplitFrames;
using quillo::zmtp::curve_testing::TestMetadata;
using Step = Mechanism::Step;

const CurveTestKeys &TheKeys() {
  static const CurveTestKeys keys;
  return keys;
}

// Takes a 2-byte size and that many bytes (or what is left) off the front.
std::string_view TakePiece(std::string_view *input) {
  if (input->size() < 2) {
    input->remove_prefix(input->size());
    return {};
  }
  const size_t size = (static_cast<uint8_t>((*input)[0]) << 8) | static_cast<uint8_t>((*input)[1]);
  input->remove_prefix(2);
  const std::string_view piece = input->substr(0, size);
  input->remove_prefix(piece.size());
  return piece;
}

void FuzzCommands(std::string_view input) {
  CurveServer server(*TheKeys().server, "ROUTER");
  while (!input.empty()) {
    std::string out;
    const Step step = server.OnCommand(TakePiece(&input), &out);
    // Without the client's secrets no handshake can end READY or refused.
    if (step == Step::kReady || step == Step::kRefused) abort();
    if (step == Step::kBroken) return;
  }
}

void FuzzMetadata(std::string_view input) {
  const CurveTestKeys &keys = TheKeys();
  CurveTestClient client(keys.client_secret, keys.server_public);
  CurveServer server(*keys.server, "ROUTER");
  std::string out;
  if (server.OnCommand(client.Hello(), &out) != Step::kContinue ||
      !client.TakeWelcome(SplitFrames(out).at(0).body)) {
    abort();
  }
  out.clear();
  const Step step = server.OnCommand(client.Initiate(input), &out);
  if (step == Step::kReady && server.peer().identity.size() > quillo::zmtp::kMaxIdentitySize) {
    abort();
  }
  if (step == Step::kRefused || step == Step::kContinue) abort();
}

void FuzzMessages(std::string_view input) {
  const CurveTestKeys &keys = TheKeys();
  CurveTestClient client(keys.client_secret, keys.server_public);
  CurveServer server(*keys.server, "ROUTER");
  if (!CompleteHandshake(client, server)) abort();
  std::string_view part;
  bool more, command;
  while (input.size() >= 3) {
    const uint8_t flags = static_cast<uint8_t>(input[0]);
    input.remove_prefix(1);
    const std::string_view sent = TakePiece(&input);
    const bool opens = server.Open(0, client.Message(flags, sent), &part, &more, &command);
    if (opens != (flags <= 3)) abort();
    if (!opens) return;
    if (part != sent || more != ((flags & 1) != 0) || command != ((flags & 2) != 0)) abort();
  }
  if (server.Open(0, input, &part, &more, &command)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: FuzzCommands(input); break;
    case 1: FuzzMetadata(input); break;
    default: FuzzMessages(input); break;
  }
  return 0;
}
