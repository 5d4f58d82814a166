// sparkplug_payload.cpp: the Sparkplug B payloads, field by field.
#include "sparkplug_payload.h"

#include <charconv>
#include <cstring>

#include "protobuf_wire.h"

namespace varbridge {

namespace {

// Fields of Payload.
enum : uint32_t { kPayloadTimestamp = 1, kPayloadMetrics = 2, kPayloadSeq = 3 };

// Fields of Payload.Metric.
enum : uint32_t {
  kMetricName = 1,
  kMetricAlias = 2,
  kMetricTimestamp = 3,
  kMetricDatatype = 4,
  kMetricIsNull = 7,
  kMetricProperties = 9,
  kMetricIntValue = 10,
  kMetricLongValue = 11,
  kMetricFloatValue = 12,
  kMetricDoubleValue = 13,
  kMetricBooleanValue = 14,
  kMetricStringValue = 15,
  // The first field here whose key needs two bytes: 16 << 3 | 2 is 130, sent as 0x82 0x01.
  kMetricBytesValue = 16
};

// Fields of Payload.PropertySet and Payload.PropertyValue.
enum : uint32_t { kPropertyKeys = 1, kPropertyValues = 2 };
enum : uint32_t { kPropertyType = 1, kPropertyBoolean = 7, kPropertyString = 8 };

// Writes the datatype and then either the value or the null flag. The caller has already written
// what identifies the metric and its timestamp.
void PutValue(ProtoWriter &metric, const BridgedVariable &variable) {
  switch (variable.type) {
    case VAR_TYPE_INT: {
      int32_t value = 0;
      const char *end = variable.value.data() + variable.value.size();
      // The number must reach to the end of the text. With "x" or "12x" the pointer stops early,
      // and the break leads to the null after the switch.
      if (std::from_chars(variable.value.data(), end, value).ptr != end) break;
      metric.Varint(kMetricDatatype, kSparkplugInt32);
      // Going through uint32_t keeps a negative value at 32 bits: -1 becomes 4294967295, five
      // bytes. Widened directly it would be sign-extended to 64 bits and take ten.
      metric.Varint(kMetricIntValue, static_cast<uint32_t>(value));
      return;
    }
    case VAR_TYPE_DOUBLE: {
      double value = 0;
      const char *end = variable.value.data() + variable.value.size();
      if (std::from_chars(variable.value.data(), end, value).ptr != end) break;
      metric.Varint(kMetricDatatype, kSparkplugDouble);
      metric.Double(kMetricDoubleValue, value);
      return;
    }
    default:
      metric.Varint(kMetricDatatype, kSparkplugString);
      metric.Bytes(kMetricStringValue, variable.value);
      return;
  }
  // A number text the host would never answer: sent as a null of its type.
  metric.Varint(kMetricDatatype,
                variable.type == VAR_TYPE_INT ? kSparkplugInt32 : kSparkplugDouble);
  metric.Varint(kMetricIsNull, 1);
}

// Keys first, then values, each list in the same order, as protobuf allows.
ProtoWriter Properties(const BridgedVariable &variable) {
  ProtoWriter description;
  description.Varint(kPropertyType, kSparkplugString);
  description.Bytes(kPropertyString, variable.desc);
  ProtoWriter persist;
  persist.Varint(kPropertyType, kSparkplugBoolean);
  persist.Varint(kPropertyBoolean, variable.persist ? 1 : 0);
  ProtoWriter locked;
  locked.Varint(kPropertyType, kSparkplugBoolean);
  locked.Varint(kPropertyBoolean, variable.locked ? 1 : 0);
  ProtoWriter set;
  // Keys and values are matched by position, so a new property needs its entry at the same place
  // in both lists.
  for (const char *key : {"description", "persist", "locked"}) set.Bytes(kPropertyKeys, key);
  for (const ProtoWriter *value : {&description, &persist, &locked}) {
    set.Message(kPropertyValues, *value);
  }
  return set;
}

// Birth and death share this, so the bdSeq that ties them together is encoded the same way in
// both.
void PutBdSeq(ProtoWriter &payload, uint64_t now_ms, uint64_t bd_seq) {
  ProtoWriter metric;
  metric.Bytes(kMetricName, kBdSeqMetric);
  metric.Varint(kMetricTimestamp, now_ms);
  metric.Varint(kMetricDatatype, kSparkplugInt64);
  metric.Varint(kMetricLongValue, bd_seq);
  payload.Message(kPayloadMetrics, metric);
}

}  // namespace

// The birth is where a receiver learns which alias belongs to which name; DataPayload later sends
// the alias alone. A variable must therefore have been in a birth before its changes can be
// understood.
std::string BirthPayload(uint64_t now_ms, uint64_t bd_seq, const RegistryCopy &registry) {
  ProtoWriter payload;
  payload.Varint(kPayloadTimestamp, now_ms);
  PutBdSeq(payload, now_ms, bd_seq);
  ProtoWriter metric;
  metric.Bytes(kMetricName, kRebirthMetric);
  metric.Varint(kMetricTimestamp, now_ms);
  metric.Varint(kMetricDatatype, kSparkplugBoolean);
  metric.Varint(kMetricBooleanValue, 0);
  payload.Message(kPayloadMetrics, metric);
  for (const auto &[id, variable] : registry.variables()) {
    // The writer is reused for each metric. Without clearing it, the fields of the Rebirth metric
    // or of the previous variable would be sent again in this one.
    metric.Clear();
    metric.Bytes(kMetricName, variable.name);
    metric.Varint(kMetricAlias, static_cast<uint32_t>(id));
    // The time the variable changed, not the time of the birth, so old values are not taken for
    // fresh ones.
    metric.Varint(kMetricTimestamp, variable.changed_ms);
    PutValue(metric, variable);
    metric.Message(kMetricProperties, Properties(variable));
    payload.Message(kPayloadMetrics, metric);
  }
  // Matches SparkplugNode::PublishBirth, which sets its counter to 0, so the first NDATA carries
  // 1.
  payload.Varint(kPayloadSeq, 0);
  return payload.Take();
}

// Leaves out names and properties, which keeps the message small. An empty list still gives a
// valid payload of timestamp and seq.
std::string DataPayload(uint64_t now_ms, uint64_t seq,
                        const std::vector<const BridgedVariable *> &changed) {
  ProtoWriter payload;
  payload.Varint(kPayloadTimestamp, now_ms);
  ProtoWriter metric;
  for (const BridgedVariable *variable : changed) {
    metric.Clear();
    metric.Varint(kMetricAlias, static_cast<uint32_t>(variable->id));
    metric.Varint(kMetricTimestamp, variable->changed_ms);
    PutValue(metric, *variable);
    payload.Message(kPayloadMetrics, metric);
  }
  payload.Varint(kPayloadSeq, seq);
  return payload.Take();
}

// Carries no seq: the bdSeq alone tells a receiver which birth this death ends.
std::string DeathPayload(uint64_t now_ms, uint64_t bd_seq) {
  ProtoWriter payload;
  payload.Varint(kPayloadTimestamp, now_ms);
  PutBdSeq(payload, now_ms, bd_seq);
  return payload.Take();
}

namespace {

struct CommandMetric {
  std::string name;
  // Optional because 0 is a possible alias and must differ from having none.
  std::optional<uint64_t> alias;
  uint64_t datatype = 0;
  bool is_null = false;
  // Kept undecoded until the whole metric is read, since protobuf fields may come in any order and
  // the datatype that decides the sign can follow the value.
  std::optional<ProtoField> value;
};

// Signed and unsigned integers share the same value fields, so only the datatype tells them apart.
// A metric without a datatype has 0 here and is read as unsigned.
bool Signed(uint64_t datatype) {
  return datatype == kSparkplugInt8 || datatype == kSparkplugInt16 || datatype == kSparkplugInt32 ||
         datatype == kSparkplugInt64;
}

template <typename Number>
std::string NumberText(Number number) {
  // The shortest form that reads back to the same number, whatever the locale. A double needs at
  // most 24 characters and a 64-bit integer 20, so the buffer is large enough.
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, number).ptr;
  return std::string(text, end);
}

// The value as the text a variable is set with; none when it has no text.
std::optional<std::string> ValueText(const CommandMetric &metric, std::string *why_not) {
  // The null flag wins even when a value field was sent along with it.
  if (metric.is_null || !metric.value) {
    *why_not = "the metric has no value";
    return std::nullopt;
  }
  const ProtoField &value = *metric.value;
  switch (value.field) {
    case kMetricIntValue: {
      // Only the low 32 bits count, so -2 is read alike from the five-byte form and from the
      // ten-byte sign-extended one. With an unsigned datatype the same bits give 4294967294.
      const auto bits = static_cast<uint32_t>(value.number);
      return Signed(metric.datatype) ? NumberText(static_cast<int32_t>(bits)) : NumberText(bits);
    }
    case kMetricLongValue:
      return Signed(metric.datatype) ? NumberText(static_cast<int64_t>(value.number))
                                     : NumberText(value.number);
    case kMetricFloatValue: {
      float number = 0;
      const auto bits = static_cast<uint32_t>(value.number);
      // The number holds the raw bits of the float. Copying them reinterprets the bits, where a
      // cast would convert the integer: 0x40200000 is 2.5.
      std::memcpy(&number, &bits, sizeof number);
      return NumberText(number);
    }
    case kMetricDoubleValue: {
      double number = 0;
      std::memcpy(&number, &value.number, sizeof number);
      return NumberText(number);
    }
    case kMetricBooleanValue: return std::string(value.number != 0 ? "1" : "0");
    case kMetricStringValue: return std::string(value.bytes);
    // ReadMetric stores no other kind of value, so only a bytes value gets here.
    default: *why_not = "a bytes value cannot be set"; return std::nullopt;
  }
}

// The wire type each field of a metric must have.
bool ExpectedType(const ProtoField &field) {
  // ValueText chooses between number and bytes by the field number alone, so a field with the
  // wrong wire type has to be stopped before it is stored.
  switch (field.field) {
    case kMetricName:
    case kMetricStringValue:
    case kMetricBytesValue:
    case kMetricProperties: return field.type == WireType::kLength;
    case kMetricFloatValue: return field.type == WireType::kFixed32;
    case kMetricDoubleValue: return field.type == WireType::kFixed64;
    case kMetricAlias:
    case kMetricTimestamp:
    case kMetricDatatype:
    case kMetricIsNull:
    case kMetricIntValue:
    case kMetricLongValue:
    case kMetricBooleanValue: return field.type == WireType::kVarint;
    default: return true;  // fields this bridge does not read
  }
}

bool ReadMetric(std::string_view bytes, CommandMetric *metric) {
  ProtoReader reader(bytes);
  ProtoField field;
  while (reader.Next(&field)) {
    if (!ExpectedType(field)) return false;
    switch (field.field) {
      case kMetricName: metric->name = std::string(field.bytes); break;
      case kMetricAlias: metric->alias = field.number; break;
      case kMetricDatatype: metric->datatype = field.number; break;
      case kMetricIsNull: metric->is_null = field.number != 0; break;
      case kMetricIntValue:
      case kMetricLongValue:
      case kMetricFloatValue:
      case kMetricDoubleValue:
      case kMetricBooleanValue:
      case kMetricStringValue:
      // The value kinds share one slot, so the last one sent wins, as for a protobuf oneof.
      case kMetricBytesValue: metric->value = field; break;
      default: break;
    }
  }
  // Next answers false both at the end and on broken input; only failed() tells the two apart.
  return !reader.failed();
}

}  // namespace

// The command may be partly filled when this returns false, so a caller must drop it then.
bool DecodeCommand(std::string_view payload, size_t max_metrics, NodeCommand *command,
                   std::string *error) {
  *command = NodeCommand{};
  ProtoReader reader(payload);
  ProtoField field;
  size_t metrics = 0;
  while (reader.Next(&field)) {
    if (field.field != kPayloadMetrics) continue;
    if (field.type != WireType::kLength) {
      *error = "a metric is not a message";
      return false;
    }
    // Counted before decoding, and Rebirth and nameless metrics count as well. With a limit of 2
    // the third metric refuses the whole payload, earlier writes included.
    if (++metrics > max_metrics) {
      *error = "more than " + std::to_string(max_metrics) + " metrics";
      return false;
    }
    CommandMetric metric;
    if (!ReadMetric(field.bytes, &metric)) {
      *error = "a metric cannot be decoded";
      return false;
    }
    if (metric.name == kRebirthMetric) {
      // One true is enough: a later Rebirth metric holding false does not undo it. Rebirth is
      // known by its name only and never becomes a write.
      command->rebirth =
          command->rebirth ||
          (metric.value && metric.value->field == kMetricBooleanValue && metric.value->number != 0);
      continue;
    }
    if (metric.name.empty() && !metric.alias) continue;  // names no variable
    CommandWrite write;
    write.name = metric.name;
    write.alias = metric.alias;
    // A value without a text does not refuse the command. The write is kept with its reason, so
    // the other writes still go ahead.
    write.text = ValueText(metric, &write.why_not);
    command->writes.push_back(std::move(write));
  }
  if (reader.failed()) {
    *error = "not a Sparkplug B payload";
    return false;
  }
  return true;
}

}  // namespace varbridge
