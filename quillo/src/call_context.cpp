// call_context.cpp: pops and pushes of one request; see call_context.h.
#include "call_context.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "quillo.h"
#include "wire.h"

namespace quillo {
namespace {

// A place is used when it names a buffer; an unused place must say length 0,
// so that a handler's mistake is caught instead of guessed at.
int CheckSlot(const void *buffer, int length) {
  if (buffer == nullptr) return length == 0 ? QUILLO_OK : QUILLO_ERR_ARGUMENT;
  // Zero and negative lengths are refused here, so the later casts to size_t cannot turn -4 into a
  // huge size.
  return length > 0 ? QUILLO_OK : QUILLO_ERR_ARGUMENT;
}

template <typename Slots>
int CheckSlots(const Slots &slots) {
  for (const auto &slot : slots) {
    if (const int rc = CheckSlot(slot.buffer, slot.length)) return rc;
  }
  return QUILLO_OK;
}

size_t UsedSlots(const ConstParamSlots &slots) {
  size_t used = 0;
  for (const ConstParamSlot &slot : slots) used += slot.buffer != nullptr;
  return used;
}

size_t UsedSlots(const ConstStringSlots &texts) {
  size_t used = 0;
  for (const char *text : texts) used += text != nullptr;
  return used;
}

}  // namespace

CallContext::CallContext(const IncomingRequest &request, std::string reply_buffer)
    : request_(request), reply_(std::move(reply_buffer)) {
  // This drops whatever the reused buffer held and leaves 16 zero bytes, behind which the items
  // are appended.
  reply_.assign(kReplyLeadSize, '\0');
}

const Item *CallContext::Peek(size_t offset) const {
  const size_t index = next_ + offset;
  return index < request_.item_count ? &request_.items[index] : nullptr;
}

int CallContext::PopParams(const ParamSlots &slots) {
  if (const int rc = CheckSlots(slots)) return rc;
  // The first pass only looks. `taken` counts used places, not all places, so an unused place in
  // the middle skips no item: with next_ at 2 and two used places, items 2 and 3 are checked.
  size_t taken = 0;
  for (const ParamSlot &slot : slots) {
    if (slot.buffer == nullptr) continue;
    const Item *item = Peek(taken++);
    if (item == nullptr) return QUILLO_ERR_NO_ITEM;
    if (item->kind != QUILLO_ITEM_PARAM) return QUILLO_ERR_KIND;
    if (item->size != static_cast<size_t>(slot.length)) return QUILLO_ERR_LENGTH;
  }
  // Nothing can fail from here on, so this is the only place where the pop writes buffers and
  // moves next_.
  for (const ParamSlot &slot : slots) {
    if (slot.buffer == nullptr) continue;
    const Item &item = request_.items[next_++];
    std::memcpy(slot.buffer, item.data, item.size);
  }
  return QUILLO_OK;
}

int CallContext::PopStrings(const StringSlots &buffers) {
  size_t taken = 0;
  for (const char *buffer : buffers) {
    if (buffer == nullptr) continue;
    const Item *item = Peek(taken++);
    if (item == nullptr) return QUILLO_ERR_NO_ITEM;
    if (item->kind != QUILLO_ITEM_STRING) return QUILLO_ERR_KIND;
    // A text of exactly QUILLO_TEXT_MAX bytes is refused too, because its terminator needs one
    // byte more.
    if (item->size >= QUILLO_TEXT_MAX) return QUILLO_ERR_TOO_LONG;
  }
  // Only the text and its terminator are written: a handler may pop straight
  // into a field shorter than QUILLO_TEXT_MAX when it knows the text fits.
  for (char *buffer : buffers) {
    if (buffer == nullptr) continue;
    const Item &item = request_.items[next_++];
    std::memcpy(buffer, item.data, item.size);
    buffer[item.size] = '\0';
  }
  return QUILLO_OK;
}

int CallContext::PushParams(const ConstParamSlots &slots) {
  // The first failure sticks: later pushes return its code and add nothing.
  if (failure_ != QUILLO_OK) return failure_;
  if (const int rc = CheckSlots(slots)) return Fail(rc);
  size_t bytes = 0;
  for (const ConstParamSlot &slot : slots) {
    if (slot.length > QUILLO_ITEM_MAX) return Fail(QUILLO_ERR_TOO_LONG);
    // An unused place has length 0, as CheckSlots made sure, and so adds nothing to the sum.
    bytes += static_cast<size_t>(slot.length);
  }
  // The whole call is measured before its first item is appended, counting a lead for each used
  // place besides the payload.
  if (!Fits(UsedSlots(slots), bytes)) return Fail(QUILLO_ERR_FULL);
  for (const ConstParamSlot &slot : slots) {
    if (slot.buffer == nullptr) continue;
    if (const int rc = Append(QUILLO_ITEM_PARAM, slot.buffer, static_cast<size_t>(slot.length)))
      return rc;
  }
  return QUILLO_OK;
}

int CallContext::PushStrings(const ConstStringSlots &texts) {
  if (failure_ != QUILLO_OK) return failure_;
  std::array<size_t, kSlotCount> sizes{};
  size_t bytes = 0;
  for (size_t i = 0; i < kSlotCount; ++i) {
    if (texts[i] == nullptr) continue;
    // Bounded, so that an unterminated text is refused rather than overread far.
    sizes[i] = strnlen(texts[i], QUILLO_ITEM_MAX + 1);
    if (sizes[i] > QUILLO_ITEM_MAX) return Fail(QUILLO_ERR_TOO_LONG);
    bytes += sizes[i];
  }
  if (!Fits(UsedSlots(texts), bytes)) return Fail(QUILLO_ERR_FULL);
  for (size_t i = 0; i < kSlotCount; ++i) {
    if (texts[i] == nullptr) continue;
    if (const int rc = Append(QUILLO_ITEM_STRING, texts[i], sizes[i])) return rc;
  }
  return QUILLO_OK;
}

// The order matters: Fail overwrites failure_ and cuts the reply, so both are passed on first.
// Fail also gives the emptied reply_ its lead bytes back, which Fits subtracts. The position among
// the request's items is not carried over.
void CallContext::HandOver(CallContext *to) {
  to->reply_ = std::move(reply_);
  to->failure_ = failure_;
  Fail(QUILLO_ERR_ARGUMENT);
}

bool CallContext::Fits(size_t items, size_t bytes) const {
  // The lead does not count against the limit. The subtraction relies on reply_ holding at least
  // its lead, or it would wrap around.
  const size_t used = reply_.size() - kReplyLeadSize;
  return used + items * wire::kItemLeadSize + bytes <= QUILLO_REPLY_MAX;
}

int CallContext::Fail(int code) {
  failure_ = code;
  // The items pushed so far go, and their memory is given back, since only the failure code
  // matters now.
  reply_.resize(kReplyLeadSize);
  reply_.shrink_to_fit();
  return code;
}

// A long listing is where memory may run out; the peer is told so.
int CallContext::Append(int kind, const void *data, size_t size) {
  // Running out of memory becomes a return code here, so these exceptions do not pass through the
  // handler. Fail also cuts off an item that was appended only in part.
  try {
    wire::AppendItem(&reply_, kind, data, size);
  } catch (const std::bad_alloc &) {
    return Fail(QUILLO_ERR_NO_MEMORY);
  } catch (const std::length_error &) {
    return Fail(QUILLO_ERR_NO_MEMORY);
  }
  return QUILLO_OK;
}

}  // namespace quillo
