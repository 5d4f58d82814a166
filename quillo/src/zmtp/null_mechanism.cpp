// null_mechanism.cpp: see null_mechanism.h.
#include "zmtp/null_mechanism.h"

#include <strings.h>

#include <cstdint>

namespace quillo::zmtp {
namespace {

constexpr size_t kValueSizeBytes = 4;

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads a property list ([name size] [name] [value size, 4 bytes] [value])*;
// false for one that runs past its end or lacks a Socket-Type.
bool ReadProperties(std::string_view bytes, PeerMetadata *peer) {
  bool typed = false;
  while (!bytes.empty()) {
    const size_t name_size = static_cast<unsigned char>(bytes[0]);
    if (name_size == 0 || bytes.size() < 1 + name_size + kValueSizeBytes) return false;
    const std::string_view name = bytes.substr(1, name_size);
    bytes.remove_prefix(1 + name_size);
    uint64_t value_size = 0;
    for (size_t i = 0; i < kValueSizeBytes; ++i)
      value_size = value_size << 8 | static_cast<unsigned char>(bytes[i]);
    bytes.remove_prefix(kValueSizeBytes);
    if (value_size > bytes.size()) return false;
    const std::string_view value = bytes.substr(0, static_cast<size_t>(value_size));
    bytes.remove_prefix(static_cast<size_t>(value_size));
    if (SameName(name, "Socket-Type")) {
      peer->socket_type.assign(value);
      typed = true;
    } else if (SameName(name, "Identity")) {
      peer->identity.assign(value);
    }
  }
  return typed;
}

void AppendProperty(std::string_view name, std::string_view value, std::string *out) {
  out->push_back(static_cast<char>(name.size()));
  out->append(name);
  const auto size = static_cast<uint32_t>(value.size());
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(size >> shift));
  out->append(value);
}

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
  if (body.size() - 1 < size) return false;
  *name = body.substr(1, size);
  *data = body.substr(1 + size);
  return true;
}

Mechanism::Step NullMechanism::OnCommand(std::string_view body, std::string *out) {
  std::string_view name;
  std::string_view data;
  if (!SplitCommand(body, &name, &data) || name != "READY" || !ReadProperties(data, &peer_))
    return Step::kBroken;
  if (peer_.socket_type != "DEALER" && peer_.socket_type != "REQ") {
    const std::string_view reason = "invalid socket type";
    std::string error(1, static_cast<char>(reason.size()));
    error.append(reason);
    AppendCommand("ERROR", error, out);
    return Step::kRefused;
  }
  std::string ready;
  AppendProperty("Socket-Type", "ROUTER", &ready);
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
  return true;
}

}  // namespace quillo::zmtp
