// sparkplug_payload_test.cpp: the Sparkplug B payloads against bytes worked
// out by hand, and the NCMD decoder against well-formed and broken input.
// The end-to-end test (varbridge_test.py) decodes the same payloads with an
// independent decoder.
#include "sparkplug_payload.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace varbridge {
namespace {

// Takes int so that values above 0x7F and characters can stand in one list without a narrowing
// error. Zero bytes are kept, since the string grows byte by byte.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int byte : bytes) out.push_back(static_cast<char>(byte));
  return out;
}

BridgedVariable Variable(int32_t id, int32_t type, const std::string &value) {
  BridgedVariable variable;
  variable.id = id;
  variable.type = type;
  variable.name = "v" + std::to_string(id);
  variable.value = value;
  // As a varint 1000 is 0xE8 0x07: 1000 = 7 * 128 + 104, and 104 with the continuation bit set is
  // 0xE8.
  variable.changed_ms = 1000;
  return variable;
}

// The length 0x0E is 14: 7 bytes of name, 3 of timestamp, 2 of datatype and 2 of value. The key
// 0x58 is field 11 as a varint, 11 << 3.
TEST(SparkplugPayload, DeathCarriesTheBdSeqAsInt64) {
  // timestamp 1000; metric {name "bdSeq", timestamp 1000, datatype Int64, long_value 5}
  EXPECT_EQ(DeathPayload(1000, 5), Bytes({0x08, 0xE8, 0x07, 0x12, 0x0E, 0x0A, 0x05, 'b', 'd', 'S',
                                          'e', 'q', 0x18, 0xE8, 0x07, 0x20, 0x04, 0x58, 0x05}));
}

TEST(SparkplugPayload, DataCarriesEachTypeByAlias) {
  struct Case {
    const char *what;
    BridgedVariable variable;
    std::string metric_value;  // datatype and value fields, by hand
  };
  // Each key is the field number << 3 plus the wire type: 0x50 is field 10 as a varint, 0x69 field
  // 13 as fixed64, 0x7A field 15 with a length, 0x38 the null flag. The 32 one bits of -1 make
  // four groups of seven and a rest of four, hence the final 0x0F. 2.5 is 0x4004000000000000, so
  // its last two bytes are 0x04 0x40.
  const Case cases[] = {
      {"a negative Int32 as its two's complement", Variable(101, VAR_TYPE_INT, "-1"),
       Bytes({0x20, 0x03, 0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {"a Double as 64 bits, low byte first", Variable(101, VAR_TYPE_DOUBLE, "2.5"),
       Bytes({0x20, 0x0A, 0x69, 0, 0, 0, 0, 0, 0, 0x04, 0x40})},
      {"a String as its bytes", Variable(101, VAR_TYPE_STRING, "hi"),
       Bytes({0x20, 0x0C, 0x7A, 0x02, 'h', 'i'})},
      {"a number text the host never answers as a null", Variable(101, VAR_TYPE_INT, "x"),
       Bytes({0x20, 0x03, 0x38, 0x01})},
  };
  for (const Case &c : cases) {
    // alias 101, timestamp 1000, then the value
    const std::string metric = Bytes({0x10, 0x65, 0x18, 0xE8, 0x07}) + c.metric_value;
    // The length is written as a single byte, which is a valid varint only while the metric stays
    // under 128 bytes.
    const std::string expected = Bytes({0x08, 0xE8, 0x07, 0x12}) +
                                 static_cast<char>(metric.size()) + metric + Bytes({0x18, 0x07});
    EXPECT_EQ(DataPayload(1000, 7, {&c.variable}), expected) << c.what;
  }
}

TEST(SparkplugPayload, BirthStartsWithBdSeqAndRebirthAndEndsWithSeqZero) {
  RegistryCopy registry;
  // One variable, so that the closing seq is checked behind a real metric and not right after
  // Rebirth.
  registry.Put(Variable(3, VAR_TYPE_INT, "4"));
  const std::string birth = BirthPayload(1000, 9, registry);
  const std::string bd_seq = Bytes(
      {0x12, 0x0E, 0x0A, 0x05, 'b', 'd', 'S', 'e', 'q', 0x18, 0xE8, 0x07, 0x20, 0x04, 0x58, 0x09});
  // The length 0x1D is 29: 22 bytes of name (key, length and 20 characters), 3 of timestamp, 2 of
  // datatype and 2 of value.
  const std::string rebirth = std::string("\x12\x1D\x0A\x14", 4) + kRebirthMetric +
                              Bytes({0x18, 0xE8, 0x07, 0x20, 0x0B, 0x70, 0x00});
  // The leading 3 bytes are the payload's timestamp. The variable's own metric comes after the
  // part compared here.
  EXPECT_EQ(birth.substr(0, 3 + bd_seq.size() + rebirth.size()),
            Bytes({0x08, 0xE8, 0x07}) + bd_seq + rebirth);
  EXPECT_EQ(birth.substr(birth.size() - 2), Bytes({0x18, 0x00}));
}

// A metric of an NCMD payload, wrapped as field 2.
std::string Command(const std::string &metric) {
  // The length takes one byte, so a metric passed in must be shorter than 128 bytes.
  return Bytes({0x12, static_cast<int>(metric.size())}) + metric;
}

TEST(SparkplugPayload, CommandsAreReadWhateverTheirValueType) {
  struct Case {
    const char *what;
    std::string metric;
    std::string name;
    int alias;         // -1: none
    const char *text;  // null: not writable
  };
  // The first two cases carry the same value bytes and differ only in the datatype, 3 or 7, which
  // makes them -2 or 4294967294. The float is 0x40200000, low byte first. The bytes value is field
  // 16, whose key is 0x82 0x01.
  const Case cases[] = {
      {"Int32 by alias, negative",
       Bytes({0x10, 0x07, 0x20, 0x03, 0x50, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F}), "", 7, "-2"},
      {"UInt32 stays unsigned", Bytes({0x10, 0x07, 0x20, 0x07, 0x50, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F}),
       "", 7, "4294967294"},
      {"Int64 by name", Bytes({0x0A, 0x01, 't', 0x20, 0x04, 0x58, 0x2A}), "t", -1, "42"},
      {"Double", Bytes({0x10, 0x01, 0x20, 0x0A, 0x69, 0, 0, 0, 0, 0, 0, 0x04, 0x40}), "", 1, "2.5"},
      {"Float", Bytes({0x10, 0x01, 0x20, 0x09, 0x65, 0, 0, 0x20, 0x40}), "", 1, "2.5"},
      {"Boolean", Bytes({0x10, 0x01, 0x20, 0x0B, 0x70, 0x01}), "", 1, "1"},
      {"String", Bytes({0x10, 0x01, 0x20, 0x0C, 0x7A, 0x02, 'o', 'k'}), "", 1, "ok"},
      {"Bytes cannot be set", Bytes({0x10, 0x01, 0x82, 0x01, 0x01, 'x'}), "", 1, nullptr},
      {"a null cannot be set", Bytes({0x10, 0x01, 0x38, 0x01}), "", 1, nullptr},
  };
  for (const Case &c : cases) {
    NodeCommand command;
    std::string error;
    ASSERT_TRUE(DecodeCommand(Command(c.metric), 10, &command, &error)) << c.what << ": " << error;
    // Stops the test here, because the next line reads the first write.
    ASSERT_EQ(command.writes.size(), 1u) << c.what;
    const CommandWrite &write = command.writes[0];
    EXPECT_EQ(write.name, c.name) << c.what;
    EXPECT_EQ(write.alias.has_value(), c.alias >= 0) << c.what;
    // A failed EXPECT does not stop the test, so the optional is checked again before it is read.
    if (c.alias >= 0 && write.alias) {
      EXPECT_EQ(*write.alias, static_cast<uint64_t>(c.alias)) << c.what;
    }
    EXPECT_EQ(write.text.has_value(), c.text != nullptr) << c.what;
    if (c.text != nullptr && write.text) {
      EXPECT_EQ(*write.text, c.text) << c.what;
    }
    EXPECT_FALSE(command.rebirth);
  }
}

// Also checks that Rebirth is not handed on as a write to a variable of that name.
TEST(SparkplugPayload, RebirthIsAskedOnlyByTrue) {
  const std::string name = std::string("\x0A\x14", 2) + kRebirthMetric;
  for (const auto &[value, rebirth] : {std::pair{1, true}, std::pair{0, false}}) {
    NodeCommand command;
    std::string error;
    ASSERT_TRUE(
        DecodeCommand(Command(name + Bytes({0x20, 0x0B, 0x70, value})), 10, &command, &error));
    EXPECT_EQ(command.rebirth, rebirth);
    EXPECT_TRUE(command.writes.empty());
  }
}

TEST(SparkplugPayload, BrokenCommandsAreRefused) {
  // The cases break different layers: the varint and length reading, the keys, the wire type of a
  // known field, and the limit on metrics. 0x13 is field 2 with wire type 3, the start of a group.
  // The length 5 in "a length past the end" has one byte behind it.
  const struct {
    const char *what;
    std::string payload;
  } cases[] = {
      {"a varint that never ends",
       Bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {"a cut varint", Bytes({0x08, 0xFF})},
      {"a length past the end", Bytes({0x12, 0x05, 0x10})},
      {"a group", Bytes({0x13, 0x14})},
      {"field number 0", Bytes({0x00, 0x01})},
      {"a metric that is a number", Bytes({0x10, 0x01})},
      {"a double sent as a varint", Command(Bytes({0x10, 0x01, 0x68, 0x01}))},
      {"a name sent as a varint", Command(Bytes({0x08, 0x01}))},
      {"a cut fixed64", Command(Bytes({0x10, 0x01, 0x69, 0x00}))},
      {"too many metrics",
       Command(Bytes({0x10, 0x01})) + Command(Bytes({0x10, 0x02})) + Command(Bytes({0x10, 0x03}))},
  };
  for (const auto &c : cases) {
    NodeCommand command;
    std::string error;
    // The limit is 2, which only the last case exceeds, with three metrics that are well formed by
    // themselves.
    EXPECT_FALSE(DecodeCommand(c.payload, 2, &command, &error)) << c.what;
    // SparkplugNode::Interpret passes this text on as the reason for the refusal, so it must not
    // be empty.
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

// Whatever the bytes, the decoder answers (under the sanitizers: without
// reading past them).
TEST(SparkplugPayload, RandomBytesNeverBreakTheDecoder) {
  // A fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 random(15);
  // Starting from a valid command lets many inputs get past the outer layer and into the metric
  // decoding, which purely random bytes would seldom reach.
  const std::string seed = Command(Bytes({0x0A, 0x01, 't', 0x20, 0x0C, 0x7A, 0x02, 'o', 'k'}));
  for (int round = 0; round < 20000; ++round) {
    std::string payload = seed;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      payload[random() % payload.size()] = static_cast<char>(random());
    }
    // Cuts the 11 bytes to any length from 0 to 11; the + 1 is what lets the whole payload
    // through.
    payload.resize(random() % (payload.size() + 1));
    NodeCommand command;
    std::string error;
    // Either answer is right for such input, so the result is not checked: the test is that the
    // call returns.
    DecodeCommand(payload, 4, &command, &error);
  }
}

}  // namespace
}  // namespace varbridge
