// call.cpp: see call.h.
#include "call.h"

#include <cstring>
#include <string>

#include "endpoint_probe/endpoint_probe.h"
#include "protocol/wide_int.h"

namespace var_client_internal {

// Opens the connection and gives the entry points their shared steps. Call sends a request and
// records the reply's status and code in the client; the Add helpers append parameters, and the
// Next helpers take reply items in order, returning false on failure. ListenerThere probes the
// endpoint and remembers a success, so later calls skip the probe.
int32_t Connect(var_client *client, const char *endpoint, int32_t timeout_ms, const char *key_file,
                const char *server_key_file) {
  if (timeout_ms <= 0) return VAR_ERR_PARAM;
  const char *address = endpoint != nullptr ? endpoint : quillo_default_endpoint();
  client->endpoint = address;
  if (key_file == nullptr) return client->connection.Open(address, timeout_ms);
  return client->connection.OpenWithKeys(address, timeout_ms, key_file, server_key_file);
}

bool ListenerThere(var_client *client) {
  // Cleared even when the probe is skipped, so that an earlier failure's text does not pass for
  // this call's.
  client->problem.clear();
  if (client->listener_found) return true;
  const std::string nobody = var_probe::NobodyListens(client->endpoint);
  if (!nobody.empty()) {
    client->problem = client->endpoint + ": " + nobody;
    return false;
  }
  client->listener_found = true;
  return true;
}

int32_t Judged(var_client *client, int32_t rc,
               std::initializer_list<var_results::LimitedText> texts) {
  // Only these two codes can come from a text over its limit; with others, the problem already
  // noted, such as a missing listener, must stay.
  if (client == nullptr || (rc != VAR_ERR_PARAM && rc != VAR_CLIENT_ERR_REQUEST)) return rc;
  try {
    client->problem = var_results::FirstOverLimit(texts);
  } catch (...) {
    client->problem.clear();  // out of memory: the code alone says it
  }
  return rc;
}

int32_t Refused(var_client *client) {
  if (client != nullptr) {
    client->problem.clear();
    client->last = LastReply{};
  }
  return VAR_ERR_PARAM;
}

int32_t Call(var_client *client, const quillo::Request &request, quillo::Reply *reply) {
  // Reset before the probe, so that a call which never gets a reply does not show the previous
  // one's status.
  client->last = LastReply{};
  if (!ListenerThere(client)) return VAR_CLIENT_ERR_TRANSPORT;
  const int rc = client->connection.Call(request, reply);
  if (rc != QUILLO_OK) return rc;
  // A reply with an error status counts as arrived too. Callers read its items only when the
  // status returned is VAR_OK.
  client->last = LastReply{true, reply->status(), reply->code()};
  return reply->status();
}

quillo::Request &AddWide(quillo::Request &request, uint64_t value) {
  unsigned char bytes[var_protocol::kWideSize];
  var_protocol::EncodeWide(value, bytes);
  return request.Param(bytes, sizeof bytes);
}

quillo::Request &AddTarget(quillo::Request &request, int32_t id, const char *name) {
  return request.Int(id).String(name != nullptr ? name : "");
}

bool NextInt(quillo::Reply &reply, int32_t *value) { return reply.NextInt(value) == QUILLO_OK; }

bool NextWide(quillo::Reply &reply, uint64_t *value) {
  unsigned char bytes[var_protocol::kWideSize];
  if (reply.NextParam(bytes, sizeof bytes) != QUILLO_OK) return false;
  *value = var_protocol::DecodeWide(bytes);
  return true;
}

bool NextText(quillo::Reply &reply, char *field, size_t size) {
  std::string text;
  // A text that does not fit is a failure and is not cut short. The strict bound leaves room for
  // the ending zero: a field of 64 bytes takes 63.
  if (reply.NextString(&text) != QUILLO_OK || text.size() >= size) return false;
  std::memcpy(field, text.c_str(), text.size() + 1);
  return true;
}

bool FitsBlock(const char *text) { return text != nullptr && std::strlen(text) < VAR_TEXT_SIZE; }

std::string FieldText(const var_client *client, const char *field, size_t size) {
  // The field may lack an ending zero, so the search is bounded. If 64 bytes hold none, 63 are
  // taken by default and all 64 when texts go as given.
  return std::string(field, strnlen(field, client->texts_as_given ? size : size - 1));
}

bool FitsText(const var_client *client, const char *text) {
  return client->texts_as_given ? text != nullptr : FitsBlock(text);
}

int32_t LeadingResult(quillo::Reply &reply) {
  int32_t result = 0;
  return NextInt(reply, &result) ? result : VAR_CLIENT_ERR_BAD_REPLY;
}

int32_t Finish(const quillo::Reply &reply, bool read_all, int32_t result) {
  // Items left over mean the two sides disagree on the layout, so even a good result is not
  // believed.
  return read_all && reply.remaining() == 0 ? result : VAR_CLIENT_ERR_BAD_REPLY;
}

int32_t CallForResult(var_client *client, const quillo::Request &request) {
  quillo::Reply reply;
  const int32_t rc = Call(client, request, &reply);
  if (rc != VAR_OK) return rc;
  const int32_t result = LeadingResult(reply);
  return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
}

}  // namespace var_client_internal
