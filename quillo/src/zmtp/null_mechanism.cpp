// null_mechanism.cpp: see null_mechanism.h.
#include "zmtp/null_mechanism.h"

#include "zmtp/metadata.h"

namespace quillo::zmtp {
namespace {

// Lays the body out as SplitCommand takes it apart: "READY" is preceded by the byte 5.
void AppendCommand(std::string_view name, std::string_view data, std::string *out) {
  std::string body;
  body.push_back(static_cast<char>(name.size()));
  body.append(name);
  body.append(data);
  AppendFrame(kFlagCommand, body, out);
}

}  // namespace

bool SplitCommand(std::string_view body, std::string_view *name, std::string_view *data) {
  if (body.empty()) return false;
  const size_t size = static_cast<unsigned char>(body[0]);
  // The body is not empty here, so the subtraction cannot wrap. A name that fills the body exactly
  // passes and leaves *data empty.
  if (body.size() - 1 < size) return false;
  *name = body.substr(1, size);
  *data = body.substr(1 + size);
  return true;
}

// A single command settles the handshake, so this never answers kContinue.
Mechanism::Step NullMechanism::OnCommand(std::string_view body, std::string *out) {
  std::string_view name;
  std::string_view data;
  // The order matters: name and data are set only once the split succeeds, and peer_ is filled
  // only from a READY.
  if (!SplitCommand(body, &name, &data) || name != "READY" || !ParseMetadata(data, &peer_))
    return Step::kBroken;
  // Unlike property names, the socket type is compared with case.
  if (peer_.socket_type != "DEALER" && peer_.socket_type != "REQ") {
    const std::string_view reason = "invalid socket type";
    // The reason carries its own size byte, here 19, inside the ERROR command's data.
    std::string error(1, static_cast<char>(reason.size()));
    error.append(reason);
    AppendCommand("ERROR", error, out);
    return Step::kRefused;
  }
  std::string ready;
  AppendMetadataProperty("Socket-Type", "ROUTER", &ready);
  AppendCommand("READY", ready, out);
  return Step::kReady;
}

void NullMechanism::Seal(bool more, std::string_view part, std::string *out) {
  AppendFrame(more ? kFlagMore : 0, part, out);
}

bool NullMechanism::Open(uint8_t flags, std::string_view body, std::string_view *part, bool *more,
                         bool *command) {
  *part = body;
  *more = (flags & kFlagMore) != 0;
  *command = (flags & kFlagCommand) != 0;
  // NULL adds nothing to a frame that could fail to open, so the flags and body are passed on as
  // they came.
  return true;
}

}  // namespace quillo::zmtp
