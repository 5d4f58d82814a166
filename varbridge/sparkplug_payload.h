// sparkplug_payload.h: the Sparkplug B 3.0 payloads of an edge node with no
// devices: NBIRTH, NDATA and NDEATH out, NCMD in. Their protobuf layout is
// sparkplug_b.proto beside this file; the bytes are written and read by hand
// (protobuf_wire.h), so the bridge links no generated code.
//
// A variable is a metric named after it, with its id as alias: integer as
// Int32 (a negative value as its two's complement in int_value), real as
// Double, text as String; its description, persistence and lock flag are
// the metric properties "description", "persist" and "locked".
#ifndef VARBRIDGE_SPARKPLUG_PAYLOAD_H_
#define VARBRIDGE_SPARKPLUG_PAYLOAD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry_copy.h"

namespace varbridge {

inline constexpr const char *kSparkplugNamespace = "spBv1.0";
inline constexpr const char *kBdSeqMetric = "bdSeq";
inline constexpr const char *kRebirthMetric = "Node Control/Rebirth";

// Sparkplug B data types.
enum SparkplugType : uint32_t {
  kSparkplugInt8 = 1,
  kSparkplugInt16 = 2,
  kSparkplugInt32 = 3,
  kSparkplugInt64 = 4,
  kSparkplugUInt8 = 5,
  kSparkplugUInt16 = 6,
  kSparkplugUInt32 = 7,
  kSparkplugUInt64 = 8,
  kSparkplugFloat = 9,
  kSparkplugDouble = 10,
  kSparkplugBoolean = 11,
  kSparkplugString = 12
};

std::string BirthPayload(uint64_t now_ms, uint64_t bd_seq, const RegistryCopy &registry);
std::string DataPayload(uint64_t now_ms, uint64_t seq,
                        const std::vector<const BridgedVariable *> &changed);
std::string DeathPayload(uint64_t now_ms, uint64_t bd_seq);

// A metric of an NCMD that names a variable: by name, by alias, or both.
struct CommandWrite {
  std::string name;
  std::optional<uint64_t> alias;
  std::optional<std::string> text;  // the value as a variable's text; none: not writable
  std::string why_not;              // when there is no text
};

struct NodeCommand {
  bool rebirth = false;
  std::vector<CommandWrite> writes;
};

// False with *error when the payload is not a Sparkplug payload or holds
// more than max_metrics metrics.
bool DecodeCommand(std::string_view payload, size_t max_metrics, NodeCommand *command,
                   std::string *error);

}  // namespace varbridge

#endif  // VARBRIDGE_SPARKPLUG_PAYLOAD_H_
