// call_context.h: the context a handler receives for one request.
//
// Pops take the request's next items in order, one item per named place; a
// pop checks every item it would take before it writes any buffer, so a pop
// that fails takes nothing and leaves every buffer as it was. Pushes append
// items to the reply. A push that fails spoils the reply: the peer then gets
// an error reply with the push's code instead of a reply missing a part.
#ifndef QUILLO_CALL_CONTEXT_H_
#define QUILLO_CALL_CONTEXT_H_

#include <array>
#include <cstddef>
#include <vector>

#include <zmq.hpp>

#include "incoming_request.h"

namespace quillo {

// The places named by one pop or push call.
constexpr size_t kSlotCount = 6;

struct ParamSlot {
  void *buffer;
  int length;
};

struct ConstParamSlot {
  const void *buffer;
  int length;
};

using ParamSlots = std::array<ParamSlot, kSlotCount>;
using ConstParamSlots = std::array<ConstParamSlot, kSlotCount>;
using StringSlots = std::array<char *, kSlotCount>;
using ConstStringSlots = std::array<const char *, kSlotCount>;

class CallContext {
 public:
  explicit CallContext(const IncomingRequest &request) : request_(request) {}
  CallContext(const CallContext &) = delete;
  CallContext &operator=(const CallContext &) = delete;

  int PopParams(const ParamSlots &slots);
  int PopStrings(const StringSlots &buffers);
  int PushParams(const ConstParamSlots &slots);
  int PushStrings(const ConstStringSlots &texts);

  // QUILLO_OK, or the code of the first push that failed.
  int failure() const { return failure_; }
  std::vector<zmq::message_t> TakeReplyItems() { return std::move(reply_); }

 private:
  // The item the pop would take as its offset-th, or null when none is left.
  const Item *Peek(size_t offset) const;
  // Whether the reply stays within its limits with this many more items and bytes.
  bool Fits(size_t items, size_t bytes) const;
  int Fail(int code);
  int Append(int kind, const void *data, size_t size);

  const IncomingRequest &request_;
  size_t next_ = 0;
  std::vector<zmq::message_t> reply_;
  size_t reply_bytes_ = 0;
  int failure_ = QUILLO_OK;
};

}  // namespace quillo

#endif  // QUILLO_CALL_CONTEXT_H_
