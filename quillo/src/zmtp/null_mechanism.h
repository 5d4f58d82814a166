// null_mechanism.h: the server's side of ZMTP's NULL mechanism.
//
// No keys and no sealing: each side sends one READY command naming its
// socket type, and message parts then travel as plain frames. The server
// answers the peer's READY with its own (Socket-Type ROUTER) when the peer
// is a DEALER or a REQ, the sockets that speak to a ROUTER, and with an
// ERROR otherwise. Every peer of a server without keys is a writer.
#ifndef QUILLO_ZMTP_NULL_MECHANISM_H_
#define QUILLO_ZMTP_NULL_MECHANISM_H_

#include <string>
#include <string_view>

#include "zmtp/mechanism.h"

namespace quillo::zmtp {

class NullMechanism final : public Mechanism {
 public:
  std::string_view name() const override { return "NULL"; }
  Step OnCommand(std::string_view body, std::string *out) override;
  const PeerMetadata &peer() const override { return peer_; }
  Role role() const override { return Role::kWrite; }
  void Seal(bool more, std::string_view part, std::string *out) override;
  bool Open(uint8_t flags, std::string_view body, std::string_view *part, bool *more,
            bool *command) override;

 private:
  PeerMetadata peer_;
};

// A command frame's body: [name size] [name] [data]. False when the name
// runs past the body.
bool SplitCommand(std::string_view body, std::string_view *name, std::string_view *data);

}  // namespace quillo::zmtp

#endif  // QUILLO_ZMTP_NULL_MECHANISM_H_
