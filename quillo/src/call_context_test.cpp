// call_context_test.cpp: the pops and pushes as a handler calls them, on
// requests built here item by item.
#include "call_context.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillo.h"
#include "wire.h"

namespace quillo {
namespace {

// A stray write of this same value would go unnoticed, so the payloads in these tests avoid it.
constexpr unsigned char kCanary = 0xA5;
constexpr size_t kGuard = 64;  // bytes watched behind each buffer

// One item as it travels: tag, length, payload.
std::string Encoded(int kind, std::string_view payload) {
  std::string item;
  wire::AppendItem(&item, kind, payload.data(), payload.size());
  return item;
}
std::string Param(std::string_view bytes) { return Encoded(QUILLO_ITEM_PARAM, bytes); }
std::string Int(int32_t value) {
  // The number takes kIntSize bytes as a param, which the tests pop with a length of 4.
  unsigned char bytes[wire::kIntSize];
  wire::PutInt32(bytes, value);
  return Param(std::string_view(reinterpret_cast<char *>(bytes), sizeof bytes));
}
std::string Text(std::string_view text) { return Encoded(QUILLO_ITEM_STRING, text); }

// A request of the given items, parsed as the worker parses it.
class Call {
 public:
  // Builds the body as a header, the procedure's name and the encoded items, then has ParseRequest
  // read it. A verdict other than QUILLO_OK fails the test here, before any pop is tried.
  explicit Call(const std::vector<std::string> &items) {
    unsigned char header[wire::kHeaderSize];
    wire::EncodeHeader(wire::Kind::kRequest, 1, header);
    std::string body(reinterpret_cast<char *>(header), sizeof header);
    // The length of "proc", which goes ahead of its letters.
    body += '\x04';
    body += "proc";
    for (const std::string &item : items) body += item;
    // Kept as a member, so that the bytes given to ParseRequest as a view live as long as the
    // request does.
    body_ = body;
    const std::string_view frames[] = {{}, body_};
    const Verdict verdict = ParseRequest(frames, &request_);
    EXPECT_EQ(verdict.status, QUILLO_OK);
    // The context keeps a reference to request_, so it is made after parsing and, as the last
    // member, destroyed first.
    context_ = std::make_unique<CallContext>(request_);
  }
  void *ctx() { return context_.get(); }
  CallContext &context() { return *context_; }

 private:
  std::string body_;
  IncomingRequest request_;
  std::unique_ptr<CallContext> context_;
};

// A buffer of `size` bytes with watched bytes behind it.
class Guarded {
 public:
  // The buffer and its guard are one vector, filled with the canary throughout, so a write past
  // the buffer lands in watched memory that the test owns.
  explicit Guarded(size_t size) : size_(size), bytes_(size + kGuard, kCanary) {}
  char *data() { return reinterpret_cast<char *>(bytes_.data()); }
  int length() const { return static_cast<int>(size_); }
  // Whether nothing at or after `from` was written.
  bool UntouchedFrom(size_t from) const {
    // From 0 this covers the buffer and its guard, for a pop that must write nothing; from the
    // buffer's size it covers the guard alone.
    for (size_t i = from; i < bytes_.size(); ++i) {
      if (bytes_[i] != kCanary) return false;
    }
    return true;
  }

 private:
  size_t size_;
  std::vector<unsigned char> bytes_;
};

// Names one place and leaves the other five unused.
int PopString(void *ctx, char *s) {
  return quillo_pop_string(ctx, s, nullptr, nullptr, nullptr, nullptr, nullptr);
}
// The buffer and length go through unchecked, so the failure cases can pass bad lengths.
int PopParam(void *ctx, void *b, int l) {
  return quillo_pop_param(ctx, b, l, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
}

TEST(CallContextTest, PopsTakeItemsInOrderAcrossCalls) {
  // Five items for three pops, which take one, two and two of them. Strings and params share one
  // position, so a pop goes on where the last one stopped, whatever its kind.
  Call call({Int(7), Text("alpha"), Text(""), Int(-2), Param(std::string(256, 'b'))});
  int32_t first = 0;
  ASSERT_EQ(PopParam(call.ctx(), &first, 4), QUILLO_OK);
  // b starts with text in it, so that popping the empty string has to write a terminator to pass.
  char a[QUILLO_TEXT_MAX], b[QUILLO_TEXT_MAX] = "not empty";
  ASSERT_EQ(quillo_pop_string(call.ctx(), a, b, nullptr, nullptr, nullptr, nullptr), QUILLO_OK);
  int32_t second = 0;
  char block[256];
  ASSERT_EQ(quillo_pop_param(call.ctx(), &second, 4, block, 256, nullptr, 0, nullptr, 0, nullptr, 0,
                             nullptr, 0),
            QUILLO_OK);
  EXPECT_EQ(first, 7);
  EXPECT_STREQ(a, "alpha");
  EXPECT_STREQ(b, "");
  EXPECT_EQ(second, -2);
  EXPECT_EQ(std::string(block, 256), std::string(256, 'b'));
  // All five items are taken by now, so a sixth is missing.
  EXPECT_EQ(PopParam(call.ctx(), &first, 4), QUILLO_ERR_NO_ITEM);
}

TEST(CallContextTest, StringPopWritesTheTextAndTerminatorOnly) {
  // The longest text a pop accepts: with its terminator it fills the buffer to the last byte.
  const std::string longest(QUILLO_TEXT_MAX - 1, 'x');
  Call call({Text("abc"), Text(longest)});
  Guarded short_buffer(QUILLO_TEXT_MAX), full_buffer(QUILLO_TEXT_MAX);
  ASSERT_EQ(PopString(call.ctx(), short_buffer.data()), QUILLO_OK);
  ASSERT_EQ(PopString(call.ctx(), full_buffer.data()), QUILLO_OK);
  EXPECT_STREQ(short_buffer.data(), "abc");
  // "abc" and its terminator take bytes 0 to 3, so byte 4 is the first that must be untouched.
  EXPECT_TRUE(short_buffer.UntouchedFrom(4));
  EXPECT_EQ(std::string(full_buffer.data()), longest);
  // The whole buffer is used here, so only the guard behind it is left to check.
  EXPECT_TRUE(full_buffer.UntouchedFrom(QUILLO_TEXT_MAX));
}

struct PopFailure {
  const char *what;
  std::vector<std::string> items;
  bool string_pop;  // else a param pop of `length` bytes
  int length;
  int expected;
};

// GoogleTest calls this to print a parameter, so a failed case shows its name instead of raw
// bytes.
void PrintTo(const PopFailure &failure, std::ostream *out) { *out << failure.what; }

class PopFailureTest : public ::testing::TestWithParam<PopFailure> {};

// A pop that fails answers why, writes nothing, and takes nothing: the item
// is still there for a pop that fits it.
TEST_P(PopFailureTest, AnswersNonZeroAndLeavesBufferAndItem) {
  const PopFailure &failure = GetParam();
  Call call(failure.items);
  Guarded buffer(QUILLO_TEXT_MAX);
  const int rc = failure.string_pop ? PopString(call.ctx(), buffer.data())
                                    : PopParam(call.ctx(), buffer.data(), failure.length);
  EXPECT_EQ(rc, failure.expected);
  EXPECT_TRUE(buffer.UntouchedFrom(0));
  // Without an item there is nothing left behind to pop.
  if (failure.items.empty()) return;
  const std::string &item = failure.items.front();
  // The encoded item includes its lead, so this is the payload's size: 4 for Int(1).
  const size_t size = item.size() - QUILLO_ITEM_LEAD;
  if (item[0] == QUILLO_ITEM_PARAM) {
    Guarded fitting(size);
    EXPECT_EQ(PopParam(call.ctx(), fitting.data(), static_cast<int>(size)), QUILLO_OK);
  } else if (size < QUILLO_TEXT_MAX) {
    // The buffer can serve again because the failed pop left it alone. A text over the limit never
    // gets here, as no string pop could take it.
    EXPECT_EQ(PopString(call.ctx(), buffer.data()), QUILLO_OK);
  }
}

// A param's length must match exactly, so both directions are tried: a 256-byte item popped as 4
// bytes and a 4-byte item popped as 8. The wrong-kind cases also go both ways. The last argument
// names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, PopFailureTest,
    ::testing::Values(
        PopFailure{"text_over_limit",
                   {Text(std::string(QUILLO_TEXT_MAX, 'x'))},
                   true,
                   0,
                   QUILLO_ERR_TOO_LONG},
        PopFailure{"string_from_param", {Int(1)}, true, 0, QUILLO_ERR_KIND},
        PopFailure{"param_from_string", {Text("12")}, false, 4, QUILLO_ERR_KIND},
        PopFailure{"param_shorter", {Param(std::string(256, 'p'))}, false, 4, QUILLO_ERR_LENGTH},
        PopFailure{"param_longer", {Int(1)}, false, 8, QUILLO_ERR_LENGTH},
        PopFailure{"string_none_left", {}, true, 0, QUILLO_ERR_NO_ITEM},
        PopFailure{"param_none_left", {}, false, 4, QUILLO_ERR_NO_ITEM},
        PopFailure{"param_zero_length", {Int(1)}, false, 0, QUILLO_ERR_ARGUMENT},
        PopFailure{"param_negative_length", {Int(1)}, false, -4, QUILLO_ERR_ARGUMENT}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(CallContextTest, MultiSlotPopFailingLateWritesNoSlot) {
  // The first place matches its item and only the second does not, so a pop that copied while it
  // checked would already have written the first.
  Call call({Int(5), Text("not a param")});
  Guarded first(4), second(4);
  EXPECT_EQ(quillo_pop_param(call.ctx(), first.data(), 4, second.data(), 4, nullptr, 0, nullptr, 0,
                             nullptr, 0, nullptr, 0),
            QUILLO_ERR_KIND);
  EXPECT_TRUE(first.UntouchedFrom(0));
  char a[QUILLO_TEXT_MAX], b[QUILLO_TEXT_MAX];
  // This fails on the kind because the number is still next. Had the failed pop taken it, the text
  // would come first and the error would be a missing item instead.
  EXPECT_EQ(quillo_pop_string(call.ctx(), a, b, nullptr, nullptr, nullptr, nullptr),
            QUILLO_ERR_KIND);
  int32_t value = 0;
  EXPECT_EQ(PopParam(call.ctx(), &value, 4), QUILLO_OK);
  EXPECT_EQ(value, 5);
}

TEST(CallContextTest, UnusedSlotWithLengthIsRefused) {
  // The first place is valid and has an item waiting, yet value stays 0, because the places are
  // checked before any item is copied.
  Call call({Int(5)});
  int32_t value = 0;
  EXPECT_EQ(quillo_pop_param(call.ctx(), &value, 4, nullptr, 4, nullptr, 0, nullptr, 0, nullptr, 0,
                             nullptr, 0),
            QUILLO_ERR_ARGUMENT);
  // The same rule holds for pushes, where the refusal also spoils the reply.
  EXPECT_EQ(quillo_push_param(call.ctx(), &value, 4, nullptr, 4, nullptr, 0, nullptr, 0, nullptr, 0,
                              nullptr, 0),
            QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(value, 0);
}

TEST(CallContextTest, NullContextIsRefusedEverywhere) {
  char text[QUILLO_TEXT_MAX] = "";
  int32_t value = 0;
  EXPECT_EQ(quillo_pop_string(nullptr, text, nullptr, nullptr, nullptr, nullptr, nullptr),
            QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(PopParam(nullptr, &value, 4), QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(quillo_push_string(nullptr, "x", nullptr, nullptr, nullptr, nullptr, nullptr),
            QUILLO_ERR_ARGUMENT);
  EXPECT_EQ(quillo_push_param(nullptr, &value, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0,
                              nullptr, 0),
            QUILLO_ERR_ARGUMENT);
}

std::vector<std::string> ReplyBytes(CallContext &context) {
  // Taking the body moves it out of the context, so this is called once for each context, after
  // its last push.
  const std::string body = context.TakeReplyBody();
  EXPECT_GE(body.size(), CallContext::kReplyLeadSize);
  const auto *data = reinterpret_cast<const unsigned char *>(body.data());
  // The lead is the server's to fill in, so reading starts behind it.
  wire::ItemReader reader(data + CallContext::kReplyLeadSize,
                          body.size() - CallContext::kReplyLeadSize);
  std::vector<std::string> items;
  while (!reader.done()) {
    const auto item = reader.Next();
    if (!item) {
      ADD_FAILURE() << "a reply item is cut short";
      break;
    }
    // Encoded again into strings of their own, since the reader's items point into `body`, which
    // ends with this function. It also lets them be compared directly with what Text and Int
    // build.
    items.push_back(Encoded(
        item->kind, std::string_view(reinterpret_cast<const char *>(item->data), item->size)));
  }
  return items;
}

TEST(CallContextTest, PushesAppendItemsInOrder) {
  Call call({});
  const int32_t id = 101, persist = 1;
  // An empty text is a used place and becomes an item of its own; only null marks a place as
  // unused.
  ASSERT_EQ(quillo_push_string(call.ctx(), "name", "", "init", nullptr, nullptr, nullptr),
            QUILLO_OK);
  ASSERT_EQ(quillo_push_param(call.ctx(), &id, 4, &persist, 4, nullptr, 0, nullptr, 0, nullptr, 0,
                              nullptr, 0),
            QUILLO_OK);
  EXPECT_EQ(call.context().failure(), QUILLO_OK);
  const std::vector<std::string> expected = {Text("name"), Text(""), Text("init"), Int(101),
                                             Int(1)};
  EXPECT_EQ(ReplyBytes(call.context()), expected);
}

// A reply missing a part would mislead the peer, so a failed push spoils it.
TEST(CallContextTest, FailedPushSpoilsTheReply) {
  Call call({});
  // One byte over the limit, the shortest text that is refused.
  const std::string too_long(QUILLO_ITEM_MAX + 1, 'x');
  ASSERT_EQ(quillo_push_string(call.ctx(), "kept", nullptr, nullptr, nullptr, nullptr, nullptr),
            QUILLO_OK);
  EXPECT_EQ(
      quillo_push_string(call.ctx(), too_long.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr),
      QUILLO_ERR_TOO_LONG);
  // "later" would fit by itself, but the answer is still the code of the first failure.
  EXPECT_EQ(quillo_push_string(call.ctx(), "later", nullptr, nullptr, nullptr, nullptr, nullptr),
            QUILLO_ERR_TOO_LONG);
  EXPECT_EQ(call.context().failure(), QUILLO_ERR_TOO_LONG);
  // "kept" was pushed without error, and it is gone as well.
  EXPECT_TRUE(ReplyBytes(call.context()).empty());
}

TEST(CallContextTest, ReplyStopsAtItsByteLimit) {
  Call call({});
  const std::string chunk(QUILLO_ITEM_MAX, 'c');
  int rc = QUILLO_OK;
  size_t pushed = 0;
  // The division rounds down, so this is the number of whole items, lead included, that fit within
  // the limit.
  constexpr size_t kFitting = QUILLO_REPLY_MAX / (QUILLO_ITEM_LEAD + QUILLO_ITEM_MAX);
  // The bound allows one push beyond kFitting: that push has to be tried to see QUILLO_ERR_FULL,
  // and the loop still ends if it should succeed.
  while (rc == QUILLO_OK && pushed <= kFitting) {
    rc = quillo_push_string(call.ctx(), chunk.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc == QUILLO_OK) ++pushed;
  }
  EXPECT_EQ(rc, QUILLO_ERR_FULL);
  EXPECT_EQ(pushed, kFitting);
}

}  // namespace
}  // namespace quillo
