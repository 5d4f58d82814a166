// client_api.cpp: the C functions of quillo_client.h over Connection.
//
// Every function checks its pointers and answers a code; none throws.
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "client_messages.h"
#include "connection.h"
#include "quillo_client.h"
#include "wire.h"

// Turns the Connection class into C calls on opaque handles, reporting failure by return code. A
// new handle is held by a unique_ptr until its setup or exchange has succeeded and only then
// released to the caller, who gives it back through the matching close or free function. A request
// is created, filled item by item and passed to call or send; call returns the reply at once,
// while send leaves it for a later receive. Item data read from a reply is borrowed from that
// reply's storage.
struct quillo_client {
  std::unique_ptr<quillo::Connection> connection;
};

namespace {

// Size is tested before the count, so an oversized item answers QUILLO_ERR_TOO_LONG even on a full
// request.
int AddItem(quillo_request *request, int kind, const void *data, size_t size) {
  if (size > QUILLO_ITEM_MAX) return QUILLO_ERR_TOO_LONG;
  if (request->item_count >= QUILLO_ITEMS_MAX) return QUILLO_ERR_FULL;
  try {
    quillo::wire::AppendItem(&request->items, kind, data, size);
  } catch (const std::bad_alloc &) {
    return QUILLO_ERR_NO_MEMORY;
  }
  // Counted only after the append succeeded, so an allocation failure does not use up one of the
  // QUILLO_ITEMS_MAX places.
  ++request->item_count;
  return QUILLO_OK;
}

// A step that may run out of memory, answered as a code.
template <typename Step>
int NoThrow(Step step) noexcept {
  try {
    return step();
  } catch (const std::bad_alloc &) {
    // This handler must stay ahead of the next: bad_alloc derives from std::exception and would
    // otherwise be reported as a transport error.
    return QUILLO_ERR_NO_MEMORY;
  } catch (const std::exception &) {
    return QUILLO_ERR_TRANSPORT;
  }
}

// keys: null for those the environment names, if any.
int OpenClient(const char *endpoint, int timeout_ms, const quillo::ClientKeys *keys,
               quillo_client **client) {
  if (client == nullptr) return QUILLO_ERR_ARGUMENT;
  *client = nullptr;
  auto made = std::unique_ptr<quillo_client>(new (std::nothrow) quillo_client);
  if (made == nullptr) return QUILLO_ERR_NO_MEMORY;
  const int rc = NoThrow([&] {
    try {
      // Null keys make Open look in the environment; given keys are copied into the connection, so
      // the pointer need only last for this call.
      return quillo::Connection::Open(endpoint, timeout_ms, keys, &made->connection);
    } catch (const zmq::error_t &) {
      return static_cast<int>(QUILLO_ERR_TRANSPORT);  // the context could not be made
    }
  });
  // On failure the unique_ptr deletes the half-made client and *client stays null.
  if (rc == QUILLO_OK) *client = made.release();
  return rc;
}

}  // namespace

extern "C" {

const char *quillo_default_endpoint(void) noexcept { return quillo::wire::DefaultEndpoint(); }

int quillo_client_open(const char *endpoint, int timeout_ms, quillo_client **client) noexcept {
  return OpenClient(endpoint, timeout_ms, nullptr, client);
}

int quillo_client_open_with_keys(const char *endpoint, int timeout_ms, const char *key_file,
                                 const char *server_key_file, quillo_client **client) noexcept {
  if (client == nullptr) return QUILLO_ERR_ARGUMENT;
  *client = nullptr;
  // Tested after *client is cleared, so a caller that ignores the code still finds null there.
  if (key_file == nullptr) return QUILLO_ERR_ARGUMENT;
  return NoThrow([&] {
    quillo::ClientKeys keys;
    std::string error;
    // A null server_key_file is allowed and means that the server uses this client's own key pair.
    // The text in error is dropped; the caller learns only QUILLO_ERR_KEY.
    if (!quillo::ReadClientKeys(key_file, server_key_file, &keys, &error))
      return static_cast<int>(QUILLO_ERR_KEY);
    return OpenClient(endpoint, timeout_ms, &keys, client);
  });
}

// Null is accepted, as delete ignores it. Requests still queued in the socket are discarded,
// because it has linger 0.
void quillo_client_close(quillo_client *client) noexcept { delete client; }

int quillo_client_set_timeout(quillo_client *client, int timeout_ms) noexcept {
  if (client == nullptr || timeout_ms <= 0) return QUILLO_ERR_ARGUMENT;
  // Takes effect at the next send or receive, since both read the value when they start.
  client->connection->set_timeout(timeout_ms);
  return QUILLO_OK;
}

int quillo_client_call(quillo_client *client, const quillo_request *request,
                       quillo_reply **reply) noexcept {
  if (reply != nullptr) *reply = nullptr;
  if (client == nullptr || request == nullptr || reply == nullptr) return QUILLO_ERR_ARGUMENT;
  auto received = std::unique_ptr<quillo_reply>(new (std::nothrow) quillo_reply);
  if (received == nullptr) return QUILLO_ERR_NO_MEMORY;
  // Sending and waiting each get the full timeout, so a call with 200 ms can take nearly 400 ms.
  // QUILLO_OK means only that a well-formed reply came; the server's own verdict is in
  // quillo_reply_status.
  if (const int rc = NoThrow([&] { return client->connection->Call(*request, received.get()); }))
    return rc;
  *reply = received.release();
  return QUILLO_OK;
}

int quillo_client_send(quillo_client *client, const quillo_request *request) noexcept {
  if (client == nullptr || request == nullptr) return QUILLO_ERR_ARGUMENT;
  // The request's bytes are copied into the message, so the caller may free or reuse it
  // afterwards. A later call or ping forgets replies still pending from here.
  return NoThrow([&] { return client->connection->Send(*request); });
}

int quillo_client_receive(quillo_client *client, quillo_reply **reply) noexcept {
  if (reply != nullptr) *reply = nullptr;
  if (client == nullptr || reply == nullptr) return QUILLO_ERR_ARGUMENT;
  auto received = std::unique_ptr<quillo_reply>(new (std::nothrow) quillo_reply);
  if (received == nullptr) return QUILLO_ERR_NO_MEMORY;
  // With nothing pending this answers QUILLO_ERR_NO_ITEM without waiting. A timeout forgets all
  // pending requests, not just the oldest.
  if (const int rc = NoThrow([&] { return client->connection->Receive(received.get()); }))
    return rc;
  *reply = received.release();
  return QUILLO_OK;
}

int quillo_client_ping(quillo_client *client, int *server_pid) noexcept {
  if (client == nullptr || server_pid == nullptr) return QUILLO_ERR_ARGUMENT;
  return NoThrow([&] {
    quillo_request request;
    request.procedure = quillo::wire::kPingProcedure;
    quillo_reply reply;
    if (const int rc = client->connection->Call(request, &reply)) return rc;
    // Must come before the shape check: an error reply has no items and would be mistaken for a
    // malformed one.
    if (reply.status != QUILLO_OK) return reply.status;
    if (reply.items.size() != 1 || reply.items[0].kind != QUILLO_ITEM_PARAM ||
        reply.items[0].bytes.size() != quillo::wire::kIntSize) {
      return static_cast<int>(QUILLO_ERR_BAD_REPLY);
    }
    *server_pid = quillo::wire::GetInt32(
        reinterpret_cast<const unsigned char *>(reply.items[0].bytes.data()));
    return static_cast<int>(QUILLO_OK);
  });
}

int quillo_request_new(const char *procedure, quillo_request **request) noexcept {
  if (request == nullptr) return QUILLO_ERR_ARGUMENT;
  *request = nullptr;
  if (procedure == nullptr) return QUILLO_ERR_ARGUMENT;
  // The scan stops one byte past the limit, enough to tell a name is too long. The name's length
  // travels in a single byte, so QUILLO_NAME_MAX must not exceed 255.
  const size_t size = strnlen(procedure, QUILLO_NAME_MAX + 1);
  if (size == 0) return QUILLO_ERR_ARGUMENT;
  if (size > QUILLO_NAME_MAX) return QUILLO_ERR_TOO_LONG;
  auto made = std::unique_ptr<quillo_request>(new (std::nothrow) quillo_request);
  if (made == nullptr) return QUILLO_ERR_NO_MEMORY;
  if (const int rc = NoThrow([&] {
        made->procedure.assign(procedure, size);
        return static_cast<int>(QUILLO_OK);
      })) {
    return rc;
  }
  *request = made.release();
  return QUILLO_OK;
}

int quillo_request_add_param(quillo_request *request, const void *data, int length) noexcept {
  // Null data is valid for an empty item. A negative length has to be caught before the cast,
  // which would make it a huge size.
  if (request == nullptr || length < 0 || (data == nullptr && length > 0))
    return QUILLO_ERR_ARGUMENT;
  return AddItem(request, QUILLO_ITEM_PARAM, data, static_cast<size_t>(length));
}

int quillo_request_add_string(quillo_request *request, const char *text) noexcept {
  if (request == nullptr || text == nullptr) return QUILLO_ERR_ARGUMENT;
  // The terminator is not sent. A longer text yields QUILLO_ITEM_MAX + 1, which AddItem refuses.
  return AddItem(request, QUILLO_ITEM_STRING, text, strnlen(text, QUILLO_ITEM_MAX + 1));
}

void quillo_request_free(quillo_request *request) noexcept { delete request; }

int quillo_reply_status(const quillo_reply *reply) noexcept {
  return reply != nullptr ? reply->status : QUILLO_ERR_ARGUMENT;
}

int quillo_reply_code(const quillo_reply *reply) noexcept {
  // A null reply gives 0, the same as a reply whose code is 0.
  return reply != nullptr ? reply->code : 0;
}

int quillo_reply_count(const quillo_reply *reply) noexcept {
  return reply != nullptr ? static_cast<int>(reply->items.size()) : 0;
}

int quillo_reply_item(const quillo_reply *reply, int index, int *kind, const void **data,
                      int *length) noexcept {
  if (reply == nullptr || kind == nullptr || data == nullptr || length == nullptr)
    return QUILLO_ERR_ARGUMENT;
  // The sign is tested before the cast; with two items, indexes 0 and 1 pass and 2 answers
  // QUILLO_ERR_NO_ITEM.
  if (index < 0 || static_cast<size_t>(index) >= reply->items.size()) return QUILLO_ERR_NO_ITEM;
  // *data points into the reply and is valid until quillo_reply_free. The terminator that follows
  // the bytes is not counted in *length.
  const quillo::ReplyItem &item = reply->items[static_cast<size_t>(index)];
  *kind = item.kind;
  *data = item.bytes.c_str();
  *length = static_cast<int>(item.bytes.size());
  return QUILLO_OK;
}

void quillo_reply_free(quillo_reply *reply) noexcept { delete reply; }

}  // extern "C"
