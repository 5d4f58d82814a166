// call_context.h: the context a handler receives for one request.
//
// Pops take the request's next items in order, one item per named place; a
// pop checks every item it would take before it writes any buffer, so a pop
// that fails takes nothing and leaves every buffer as it was. Pushes append
// items to the reply's body, behind room kept for its header and status. A
// push that fails spoils the reply: the peer then gets an error reply with the
// push's code instead of a reply missing a part.
#ifndef QUILLO_CALL_CONTEXT_H_
#define QUILLO_CALL_CONTEXT_H_

#include <array>
#include <cstddef>
#include <string>

#include "incoming_request.h"

namespace quillo {

class Deferrer;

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
  // Room for the reply's header and status, which the server fills in.
  static constexpr size_t kReplyLeadSize = 16;

  // `reply_buffer`: memory to build the reply in, kept from an earlier call
  // so that a small reply costs no allocation; its contents do not matter.
  explicit CallContext(const IncomingRequest &request, std::string reply_buffer = {});
  CallContext(const CallContext &) = delete;
  CallContext &operator=(const CallContext &) = delete;

  int PopParams(const ParamSlots &slots);
  int PopStrings(const StringSlots &buffers);
  int PushParams(const ConstParamSlots &slots);
  int PushStrings(const ConstStringSlots &texts);

  // QUILLO_OK, or the code of the first push that failed.
  int failure() const { return failure_; }
  // The reply body: kReplyLeadSize bytes to fill in, then the pushed items.
  std::string TakeReplyBody() { return std::move(reply_); }

  // Where the handler may defer its answer (deferred_answer.h); null where
  // it may not.
  Deferrer *deferrer() const { return deferrer_; }
  void set_deferrer(Deferrer *deferrer) { deferrer_ = deferrer; }
  // Moves the reply made so far into `to`; pushes here fail from now on.
  void HandOver(CallContext *to);

 private:
  // The item the pop would take as its offset-th, or null when none is left.
  const Item *Peek(size_t offset) const;
  // Whether the reply stays within its limit with this many more items and payload bytes.
  bool Fits(size_t items, size_t bytes) const;
  int Fail(int code);
  int Append(int kind, const void *data, size_t size);

  const IncomingRequest &request_;
  size_t next_ = 0;
  std::string reply_;
  int failure_ = QUILLO_OK;
  Deferrer *deferrer_ = nullptr;
};

}  // namespace quillo

#endif  // QUILLO_CALL_CONTEXT_H_
