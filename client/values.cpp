// values.cpp: reading, writing and handshaking on values: by name and by id
// (libvar's get_var, set_var, wait_int_var and their by-id forms), and many
// at once (batch_get, batch_set), each as one typed function.
//
// Each function packs its request in the order the host's handler pops it
// and reads the reply in the order the handler pushes it. Texts go out as
// given, so that the host judges them as the embedded functions would; only
// texts that no request could carry (255 bytes or more) are refused here,
// unless the client sends texts as given. Batches are cut into requests of
// as many items as one request may carry (at most QUILLO_ITEMS_MAX items,
// the count among them).
#include <algorithm>
#include <cstring>

#include "call.h"

using namespace var_client_internal;
using var_results::kNameField;
using var_results::kValueField;
using var_results::LimitedText;

namespace {

constexpr int kBatchGetItemsEach = 2;  // id, name
constexpr int kBatchSetItemsEach = 3;  // id, name, value
constexpr int32_t kBatchGetMost = (QUILLO_ITEMS_MAX - 1) / kBatchGetItemsEach;
constexpr int32_t kBatchSetMost = (QUILLO_ITEMS_MAX - 1) / kBatchSetItemsEach;

// The 256-byte, NUL-padded field of "wait_int_var" and "setd_var".
struct Block {
  explicit Block(const char *text) { std::strncpy(bytes, text, sizeof bytes - 1); }
  char bytes[VAR_TEXT_SIZE] = {};
};

// A reply of one result, then a value when it is VAR_OK.
int32_t CallForValue(var_client *client, const quillo::Request &request, char *value) {
  quillo::Reply reply;
  const int32_t rc = Call(client, request, &reply);
  if (rc != VAR_OK) return rc;
  const int32_t result = LeadingResult(reply);
  if (result != VAR_OK) return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
  return Finish(reply, NextText(reply, value, VAR_TEXT_SIZE), result);
}

// A batch item's texts need not be terminated.
void AddItemTarget(quillo::Request &request, const var_client *client, const var_batch_item &item) {
  AddTarget(request, item.id, FieldText(client, item.name, sizeof item.name).c_str());
}

// The reply's result, then the count of answers that must match sent.
int32_t OpenBatchReply(var_client *client, const quillo::Request &request, quillo::Reply *reply,
                       int32_t sent) {
  const int32_t rc = Call(client, request, reply);
  if (rc != VAR_OK) return rc;
  const int32_t result = LeadingResult(*reply);
  if (result != VAR_OK) return Finish(*reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
  int32_t count = 0;
  const bool matches = NextInt(*reply, &count) && count == sent;
  return matches ? static_cast<int32_t>(VAR_OK) : static_cast<int32_t>(VAR_CLIENT_ERR_BAD_REPLY);
}

int32_t BatchGetPart(var_client *client, var_batch_item *items, int32_t count) {
  quillo::Request request("batch_get");
  request.Int(count);
  for (int32_t i = 0; i < count; ++i) AddItemTarget(request, client, items[i]);
  quillo::Reply reply;
  const int32_t rc = OpenBatchReply(client, request, &reply, count);
  if (rc != VAR_OK) return rc;
  bool read = true;
  for (int32_t i = 0; read && i < count; ++i) {
    read = NextInt(reply, &items[i].result) && NextInt(reply, &items[i].type) &&
           NextText(reply, items[i].value, sizeof items[i].value);
  }
  return Finish(reply, read, VAR_OK);
}

int32_t BatchSetPart(var_client *client, var_batch_item *items, int32_t count) {
  quillo::Request request("batch_set");
  request.Int(count);
  for (int32_t i = 0; i < count; ++i) {
    AddItemTarget(request, client, items[i]);
    request.String(FieldText(client, items[i].value, sizeof items[i].value).c_str());
  }
  quillo::Reply reply;
  const int32_t rc = OpenBatchReply(client, request, &reply, count);
  if (rc != VAR_OK) return rc;
  bool read = true;
  for (int32_t i = 0; read && i < count; ++i) read = NextInt(reply, &items[i].result);
  return Finish(reply, read, VAR_OK);
}

template <typename Part>
int32_t InParts(var_client *client, var_batch_item *items, int32_t count, int32_t most, Part part) {
  if (client == nullptr || items == nullptr || count < 0) return Refused(client);
  return Guarded([&]() -> int32_t {
    for (int32_t done = 0; done < count;) {
      const int32_t size = std::min(most, count - done);
      const int32_t rc = part(client, items + done, size);
      if (rc != VAR_OK) return rc;
      done += size;
    }
    return VAR_OK;
  });
}

}  // namespace

extern "C" {

int32_t var_client_get_var(var_client *client, const char *name, char value[VAR_TEXT_SIZE]) {
  if (client == nullptr || value == nullptr) return Refused(client);
  const std::initializer_list<LimitedText> texts = {{kNameField, TextOf(name)}};
  if (!FitsText(client, name)) return Judged(client, VAR_ERR_PARAM, texts);
  return Judged(client, Guarded([&]() -> int32_t {
                  quillo::Request request("get_var");
                  request.String(name);
                  return CallForValue(client, request, value);
                }),
                texts);
}

int32_t var_client_set_var(var_client *client, const char *name, const char *text) {
  if (client == nullptr) return VAR_ERR_PARAM;
  const std::initializer_list<LimitedText> texts = {{kNameField, TextOf(name)},
                                                    {kValueField, TextOf(text)}};
  if (!FitsText(client, name) || !FitsText(client, text))
    return Judged(client, VAR_ERR_PARAM, texts);
  return Judged(client, Guarded([&]() -> int32_t {
                  quillo::Request request("set_var");
                  request.String(name).String(text);
                  return CallForResult(client, request);
                }),
                texts);
}

int32_t var_client_wait_int_var(var_client *client, const char *name, int32_t expected) {
  if (client == nullptr) return VAR_ERR_PARAM;
  const std::initializer_list<LimitedText> texts = {{kNameField, TextOf(name)}};
  if (!FitsBlock(name)) return Judged(client, VAR_ERR_PARAM, texts);
  return Judged(client, Guarded([&]() -> int32_t {
                  const Block block(name);
                  quillo::Request request("wait_int_var");
                  request.Param(block.bytes, sizeof block.bytes).Int(expected);
                  return CallForResult(client, request);
                }),
                texts);
}

int32_t var_client_getd_var(var_client *client, int32_t id, char value[VAR_TEXT_SIZE]) {
  if (client == nullptr || value == nullptr) return Refused(client);
  return Guarded([&]() -> int32_t {
    quillo::Request request("getd_var");
    request.Int(id);
    return CallForValue(client, request, value);
  });
}

int32_t var_client_setd_var(var_client *client, int32_t id, const char *text) {
  if (client == nullptr) return VAR_ERR_PARAM;
  const std::initializer_list<LimitedText> texts = {{kValueField, TextOf(text)}};
  if (!FitsBlock(text)) return Judged(client, VAR_ERR_PARAM, texts);
  return Judged(client, Guarded([&]() -> int32_t {
                  const Block block(text);
                  quillo::Request request("setd_var");
                  request.Int(id).Param(block.bytes, sizeof block.bytes);
                  return CallForResult(client, request);
                }),
                texts);
}

int32_t var_client_waitd_int_var(var_client *client, int32_t id, int32_t expected) {
  if (client == nullptr) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("waitd_int_var");
    request.Int(id).Int(expected);
    return CallForResult(client, request);
  });
}

int32_t var_client_batch_get(var_client *client, var_batch_item *items, int32_t count) {
  return InParts(client, items, count, kBatchGetMost, BatchGetPart);
}

int32_t var_client_batch_set(var_client *client, var_batch_item *items, int32_t count) {
  return InParts(client, items, count, kBatchSetMost, BatchSetPart);
}

}  // extern "C"
