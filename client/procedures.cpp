// procedures.cpp: the connection and libvar's eleven procedures, each as
// one typed function over the host's handler of the same name.
//
// Each function packs its request in the order the handler pops it and reads
// the reply in the order the handler pushes it. Texts go out as given, so
// that the host judges them as the embedded functions would; only texts that
// no request could carry (255 bytes or more) are refused here.
#include <cstring>
#include <new>

#include "call.h"

using namespace var_client_internal;

namespace {

// The 256-byte, NUL-padded field of "wait_int_var" and "setd_var".
struct Block {
  // The array is zeroed by its initializer before this body runs, and at most 255 of its 256 bytes
  // are copied, so the last one stays 0. The text "12" gives two characters and 254 zeros. Callers
  // check FitsBlock first, so nothing is cut off.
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
  // The value is read while the arguments are worked out, before Finish looks for leftover items.
  // So value may have been written even when the answer is VAR_CLIENT_ERR_BAD_REPLY.
  return Finish(reply, NextText(reply, value, VAR_TEXT_SIZE), result);
}

// The texts of a record, whose fields need not be terminated.
quillo::Request &AddRecordTexts(quillo::Request &request, const var_client *client,
                                const var_info &info) {
  // Adds name, desc and initval in that order, which create_var and update_var share; id and
  // persist are added by the callers, as their places differ.
  return request.String(FieldText(client, info.name, sizeof info.name).c_str())
      .String(FieldText(client, info.desc, sizeof info.desc).c_str())
      .String(FieldText(client, info.initval, sizeof info.initval).c_str());
}

}  // namespace

extern "C" {

// On VAR_OK the caller owns *client and must give it to var_client_close. On any failure after the
// null check *client is null.
int32_t var_client_open_with_keys(const char *endpoint, int32_t timeout_ms, const char *key_file,
                                  const char *server_key_file, var_client **client) {
  if (client == nullptr) return VAR_ERR_PARAM;
  *client = nullptr;
  return Guarded([&]() -> int32_t {
    // The non-throwing new gives null when memory is short; Guarded catches what the constructors
    // of the members might throw.
    var_client *opened = new (std::nothrow) var_client;
    if (opened == nullptr) return VAR_CLIENT_ERR_NO_MEMORY;
    const int32_t rc = Connect(opened, endpoint, timeout_ms, key_file, server_key_file);
    if (rc != VAR_OK) {
      // A client that could not connect is never handed out, so it is freed here.
      delete opened;
      return rc;
    }
    *client = opened;
    return VAR_OK;
  });
}

int32_t var_client_open(const char *endpoint, int32_t timeout_ms, var_client **client) {
  // Null key files make Connect open the connection without keys.
  return var_client_open_with_keys(endpoint, timeout_ms, nullptr, nullptr, client);
}

// Null is allowed, as delete does nothing with it. The pointer must not be used afterwards.
void var_client_close(var_client *client) { delete client; }

int32_t var_client_set_timeout(var_client *client, int32_t timeout_ms) {
  if (client == nullptr || timeout_ms <= 0) return VAR_ERR_PARAM;
  return client->connection.SetTimeout(timeout_ms);
}

int32_t var_client_ping(var_client *client, int32_t *pid) {
  if (client == nullptr || pid == nullptr) return VAR_ERR_PARAM;
  int server_pid = 0;
  // This asks the connection directly and not through Call, so client->last keeps what the
  // previous call left there.
  const int rc = client->connection.Ping(&server_pid);
  // The caller's pid is left as it was when the ping failed.
  if (rc == QUILLO_OK) *pid = server_pid;
  return rc;
}

// Sends the record and, on success, writes the new variable's id into info, which is why info is
// not const here. Its other fields are not changed.
int32_t var_client_create_var(var_client *client, var_info *info) {
  if (client == nullptr || info == nullptr) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("create_var");
    AddRecordTexts(request, client, *info).Int(info->persist);
    quillo::Reply reply;
    const int32_t rc = Call(client, request, &reply);
    if (rc != VAR_OK) return rc;
    const int32_t result = LeadingResult(reply);
    if (result != VAR_OK) return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
    int32_t id = 0;
    // The id follows the result only on VAR_OK; Finish checks that it was there and was the last
    // item.
    const int32_t answer = Finish(reply, NextInt(reply, &id), result);
    if (answer == VAR_OK) info->id = id;
    return answer;
  });
}

int32_t var_client_update_var(var_client *client, const var_info *info) {
  if (client == nullptr || info == nullptr) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("update_var");
    // Here the id goes first, then the texts, then persist; create_var sends the same items
    // without the id.
    AddRecordTexts(request.Int(info->id), client, *info).Int(info->persist);
    return CallForResult(client, request);
  });
}

int32_t var_client_get_var_info(var_client *client, int32_t id, var_info *info) {
  if (client == nullptr || info == nullptr) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("get_var_info");
    request.Int(id);
    quillo::Reply reply;
    const int32_t rc = Call(client, request, &reply);
    if (rc != VAR_OK) return rc;
    const int32_t result = LeadingResult(reply);
    if (result != VAR_OK) return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
    var_info record = {};
    // The reply does not repeat the id, so it is taken from the request.
    record.id = id;
    const bool read = NextText(reply, record.name, sizeof record.name) &&
                      NextText(reply, record.desc, sizeof record.desc) &&
                      NextText(reply, record.initval, sizeof record.initval) &&
                      NextInt(reply, &record.persist);
    const int32_t answer = Finish(reply, read, result);
    // The record is copied whole, and only once every field was read and nothing was left over.
    if (answer == VAR_OK) *info = record;
    return answer;
  });
}

// Fills list with up to capacity records and sets *count to the host's total. With room for 10 and
// 25 variables, 10 are stored and *count is 25, so a count above capacity means the list was cut
// short.
int32_t var_client_get_var_list(var_client *client, var_info *list, int32_t capacity,
                                int32_t *count) {
  if (client == nullptr || count == nullptr || capacity < 0 || (list == nullptr && capacity > 0)) {
    return VAR_ERR_PARAM;
  }
  return Guarded([&]() -> int32_t {
    quillo::Request request("get_var_list");
    quillo::Reply reply;
    const int32_t rc = Call(client, request, &reply);
    if (rc != VAR_OK) return rc;
    int32_t total = 0;
    // This reply opens with the total and has no leading result; reading one here would swallow
    // the total.
    bool read = NextInt(reply, &total) && total >= 0;
    for (int32_t i = 0; read && i < total; ++i) {
      var_info record = {};
      // The id comes after the texts in this reply, just before persist.
      read = NextText(reply, record.name, sizeof record.name) &&
             NextText(reply, record.desc, sizeof record.desc) &&
             NextText(reply, record.initval, sizeof record.initval) && NextInt(reply, &record.id) &&
             NextInt(reply, &record.persist);
      // Records that do not fit are still read, since Finish takes any left in the reply for an
      // error.
      if (read && i < capacity) list[i] = record;
    }
    const int32_t answer = Finish(reply, read, VAR_OK);
    if (answer == VAR_OK) *count = total;
    return answer;
  });
}

int32_t var_client_get_var_id(var_client *client, const char *name, int32_t *id) {
  if (client == nullptr || id == nullptr || !FitsText(client, name)) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("get_var_id");
    request.String(name);
    quillo::Reply reply;
    const int32_t rc = Call(client, request, &reply);
    if (rc != VAR_OK) return rc;
    int32_t found = 0;
    const int32_t answer = Finish(reply, NextInt(reply, &found), VAR_OK);
    if (answer != VAR_OK) return answer;
    // The host answers an unknown name with id 0 and not with an error code, so the code is made
    // here and *id stays unchanged.
    if (found == 0) return VAR_ERR_NOT_FOUND;
    *id = found;
    return VAR_OK;
  });
}

// value must have room for VAR_TEXT_SIZE bytes: an array parameter is only a pointer, so its size
// cannot be checked here.
int32_t var_client_get_var(var_client *client, const char *name, char value[VAR_TEXT_SIZE]) {
  if (client == nullptr || value == nullptr || !FitsText(client, name)) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("get_var");
    request.String(name);
    return CallForValue(client, request, value);
  });
}

// Both texts are checked before anything is sent, so a refusal here has changed nothing on the
// host.
int32_t var_client_set_var(var_client *client, const char *name, const char *text) {
  if (client == nullptr || !FitsText(client, name) || !FitsText(client, text)) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("set_var");
    request.String(name).String(text);
    return CallForResult(client, request);
  });
}

int32_t var_client_wait_int_var(var_client *client, const char *name, int32_t expected) {
  if (client == nullptr || !FitsBlock(name)) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    const Block block(name);
    quillo::Request request("wait_int_var");
    // The whole array goes out, padding included, so this item has the same length for every name.
    request.Param(block.bytes, sizeof block.bytes).Int(expected);
    return CallForResult(client, request);
  });
}

int32_t var_client_getd_var(var_client *client, int32_t id, char value[VAR_TEXT_SIZE]) {
  if (client == nullptr || value == nullptr) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("getd_var");
    request.Int(id);
    return CallForValue(client, request, value);
  });
}

// Needs FitsBlock, not FitsText: the text goes into a fixed block, so its length is limited even
// when the client sends texts as given.
int32_t var_client_setd_var(var_client *client, int32_t id, const char *text) {
  if (client == nullptr || !FitsBlock(text)) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    const Block block(text);
    quillo::Request request("setd_var");
    request.Int(id).Param(block.bytes, sizeof block.bytes);
    return CallForResult(client, request);
  });
}

// Both items are plain numbers, so there is no text to check and the host judges the id.
int32_t var_client_waitd_int_var(var_client *client, int32_t id, int32_t expected) {
  if (client == nullptr) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("waitd_int_var");
    request.Int(id).Int(expected);
    return CallForResult(client, request);
  });
}

}  // extern "C"
