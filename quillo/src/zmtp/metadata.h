// metadata.h: the property lists a ZMTP 3 handshake carries.
//
// Each side tells the other what it is in a list of properties, in the
// READY command of NULL and in the boxes of CURVE's INITIATE and READY:
//
//   property = name-size (1 byte) name, value-size (4 bytes, network order) value
//
// Names are 1 to 255 letters, digits and "-_.+", compared without case.
// A server reads the peer's Socket-Type and Identity, skips the names it
// does not know, and names its own Socket-Type.
#ifndef QUILLO_ZMTP_METADATA_H_
#define QUILLO_ZMTP_METADATA_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "zmtp/mechanism.h"

namespace quillo::zmtp {

// An identity may hold at most this many bytes.
constexpr size_t kMaxIdentitySize = 255;

// True, and *peer filled, for a well-formed list that names a Socket-Type
// and at most one of each property the server reads; false for anything
// else (a size past the end, a bad name, an identity over the limit).
bool ParseMetadata(std::string_view bytes, PeerMetadata *peer);

// Appends one property. `name` must be a valid name.
void AppendMetadataProperty(std::string_view name, std::string_view value, std::string *out);

}  // namespace quillo::zmtp

#endif  // QUILLO_ZMTP_METADATA_H_
