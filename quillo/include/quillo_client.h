/*
 * quillo_client.h: the peer's side of the remote-call library.
 *
 * A peer opens a client on an endpoint, builds a request of param and string
 * items for one procedure, calls, and reads the reply's status and items.
 * The C functions are exported from libquillo.so; under C++ the header also
 * gives thin owning wrappers over them (namespace quillo), which throw
 * nothing and answer the same codes.
 *
 * A client is one connection for one thread at a time. Every call waits at
 * most the client's timeout; after a timeout the connection is made anew, so
 * that a late reply or a request still queued cannot reach a later call.
 */
#ifndef QUILLO_CLIENT_H
#define QUILLO_CLIENT_H

#include "quillo_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quillo_client quillo_client;
typedef struct quillo_request quillo_request;
typedef struct quillo_reply quillo_reply;

/* QUILLO_ENDPOINT when it is set and not empty, else "tcp://127.0.0.1:7411". */
QUILLO_API const char *quillo_default_endpoint(void) QUILLO_NOEXCEPT;

/* The name of a QUILLO_ code ("QUILLO_ERR_TIMEOUT") and what it means; null for any other number.
 */
QUILLO_API const char *quillo_status_name(int code) QUILLO_NOEXCEPT;
QUILLO_API const char *quillo_status_text(int code) QUILLO_NOEXCEPT;

/*
 * Connects to a "tcp://" or "ipc://" endpoint; every call then waits at most
 * timeout_ms (> 0). When QUILLO_CLIENT_KEY_FILE and QUILLO_SERVER_KEY_FILE
 * are set, the client authenticates with the keys they name, as
 * quillo_client_open_with_keys does; QUILLO_ERR_KEY when they cannot be used.
 */
QUILLO_API int quillo_client_open(const char *endpoint, int timeout_ms,
                                  quillo_client **client) QUILLO_NOEXCEPT;

/*
 * Connects as quillo_client_open does, speaking CURVE: the client
 * authenticates with the secret key of key_file (an owner-only file) and
 * accepts only the server whose public key server_key_file holds; null there
 * means the server's key pair is the client's own (a host checking itself).
 * QUILLO_ERR_KEY when a file cannot be read, holds no key, or the secret key
 * is open to others. A server that refuses the keys makes calls answer
 * QUILLO_ERR_REFUSED.
 */
QUILLO_API int quillo_client_open_with_keys(const char *endpoint, int timeout_ms,
                                            const char *key_file, const char *server_key_file,
                                            quillo_client **client) QUILLO_NOEXCEPT;
QUILLO_API void quillo_client_close(quillo_client *client) QUILLO_NOEXCEPT;
/* Changes the wait of the calls that follow (timeout_ms > 0). */
QUILLO_API int quillo_client_set_timeout(quillo_client *client, int timeout_ms) QUILLO_NOEXCEPT;

/*
 * Sends the request and waits for its reply. QUILLO_OK: a reply arrived and
 * *reply owns it (free it with quillo_reply_free); its status says whether
 * the procedure ran. Otherwise no reply arrived and *reply is null.
 */
QUILLO_API int quillo_client_call(quillo_client *client, const quillo_request *request,
                                  quillo_reply **reply) QUILLO_NOEXCEPT;

/*
 * Pipelining: sends a request without waiting for its reply, which
 * quillo_client_receive then takes. The server answers one client's requests
 * in the order sent, so each receive answers the oldest request sent and not
 * yet received; QUILLO_ERR_NO_ITEM when none is. A receive waits at most the
 * timeout; after a timeout the connection is made anew and every request
 * still pending goes unanswered. A quillo_client_call drops the replies of
 * requests still pending.
 */
QUILLO_API int quillo_client_send(quillo_client *client,
                                  const quillo_request *request) QUILLO_NOEXCEPT;
QUILLO_API int quillo_client_receive(quillo_client *client, quillo_reply **reply) QUILLO_NOEXCEPT;

/* Asks the server for its process id: a cheap proof that it serves. */
QUILLO_API int quillo_client_ping(quillo_client *client, int *server_pid) QUILLO_NOEXCEPT;

/*
 * A subscriber to a server's publish socket (the procedure "quillo.publisher"
 * answers its endpoint), subscribed to every message. key_file and
 * server_key_file as for quillo_client_open_with_keys; both null for the
 * keys the environment names, if any. Receive waits up to timeout_ms (-1:
 * without end) for one message and copies it into buffer: QUILLO_OK with
 * *length set, QUILLO_ERR_TIMEOUT, or QUILLO_ERR_TOO_LONG (the message is
 * dropped) when it is longer than capacity.
 */
typedef struct quillo_subscriber quillo_subscriber;
QUILLO_API int quillo_subscriber_open(const char *endpoint, const char *key_file,
                                      const char *server_key_file,
                                      quillo_subscriber **subscriber) QUILLO_NOEXCEPT;
QUILLO_API int quillo_subscriber_receive(quillo_subscriber *subscriber, int timeout_ms,
                                         void *buffer, int capacity, int *length) QUILLO_NOEXCEPT;
QUILLO_API void quillo_subscriber_close(quillo_subscriber *subscriber) QUILLO_NOEXCEPT;

/* A request for one procedure; items go out in the order added. */
QUILLO_API int quillo_request_new(const char *procedure, quillo_request **request) QUILLO_NOEXCEPT;
QUILLO_API int quillo_request_add_param(quillo_request *request, const void *data,
                                        int length) QUILLO_NOEXCEPT;
QUILLO_API int quillo_request_add_string(quillo_request *request, const char *text) QUILLO_NOEXCEPT;
QUILLO_API void quillo_request_free(quillo_request *request) QUILLO_NOEXCEPT;

/* QUILLO_OK when the procedure ran; otherwise a reply status of quillo_protocol.h. */
QUILLO_API int quillo_reply_status(const quillo_reply *reply) QUILLO_NOEXCEPT;
/* The handler's answer for QUILLO_ERR_HANDLER, the server's version for QUILLO_ERR_VERSION, else 0.
 */
QUILLO_API int quillo_reply_code(const quillo_reply *reply) QUILLO_NOEXCEPT;
QUILLO_API int quillo_reply_count(const quillo_reply *reply) QUILLO_NOEXCEPT;
/*
 * Item index (from 0): its kind (QUILLO_ITEM_PARAM or QUILLO_ITEM_STRING),
 * its bytes and their number. The bytes stay valid until the reply is freed;
 * a string's bytes are followed by a terminator not counted in *length.
 */
QUILLO_API int quillo_reply_item(const quillo_reply *reply, int index, int *kind, const void **data,
                                 int *length) QUILLO_NOEXCEPT;
QUILLO_API void quillo_reply_free(quillo_reply *reply) QUILLO_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace quillo {

/* Integers travel as 4 little-endian bytes, whatever the peer's own order. */
inline void EncodeInt(int32_t value, unsigned char out[4]) {
  const uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

inline int32_t DecodeInt(const unsigned char in[4]) {
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(in[i]) << (8 * i);
  return static_cast<int32_t>(bits);
}

/* Builds a request; the first failure is kept in status() and later additions are skipped. */
class Request {
 public:
  explicit Request(const char *procedure) {
    quillo_request *handle = nullptr;
    status_ = quillo_request_new(procedure, &handle);
    handle_.reset(handle);
  }

  Request &Param(const void *data, int length) {
    if (status_ == QUILLO_OK) status_ = quillo_request_add_param(handle_.get(), data, length);
    return *this;
  }

  Request &Int(int32_t value) {
    unsigned char bytes[4];
    EncodeInt(value, bytes);
    return Param(bytes, sizeof bytes);
  }

  Request &String(const char *text) {
    if (status_ == QUILLO_OK) status_ = quillo_request_add_string(handle_.get(), text);
    return *this;
  }

  int status() const { return status_; }
  const quillo_request *get() const { return handle_.get(); }

 private:
  struct Free {
    void operator()(quillo_request *request) const { quillo_request_free(request); }
  };
  std::unique_ptr<quillo_request, Free> handle_;
  int status_;
};

/* A reply, read in order with the Next functions. */
class Reply {
 public:
  int status() const { return quillo_reply_status(handle_.get()); }
  int code() const { return quillo_reply_code(handle_.get()); }
  int count() const { return quillo_reply_count(handle_.get()); }
  int remaining() const { return count() - next_; }

  int NextParam(void *buffer, int length) {
    const void *data = nullptr;
    int size = 0;
    const int rc = Take(QUILLO_ITEM_PARAM, &data, &size);
    if (rc != QUILLO_OK) return rc;
    if (size != length) return Untake(QUILLO_ERR_LENGTH);
    std::memcpy(buffer, data, static_cast<size_t>(size));
    return QUILLO_OK;
  }

  int NextInt(int32_t *value) {
    unsigned char bytes[4];
    const int rc = NextParam(bytes, sizeof bytes);
    if (rc == QUILLO_OK) *value = DecodeInt(bytes);
    return rc;
  }

  int NextString(std::string *text) {
    const void *data = nullptr;
    int size = 0;
    const int rc = Take(QUILLO_ITEM_STRING, &data, &size);
    if (rc == QUILLO_OK) text->assign(static_cast<const char *>(data), static_cast<size_t>(size));
    return rc;
  }

  void Reset(quillo_reply *handle) {
    handle_.reset(handle);
    next_ = 0;
  }

 private:
  int Take(int kind, const void **data, int *size) {
    int found = 0;
    const int rc = quillo_reply_item(handle_.get(), next_, &found, data, size);
    if (rc != QUILLO_OK) return rc;
    if (found != kind) return QUILLO_ERR_KIND;
    ++next_;
    return QUILLO_OK;
  }

  int Untake(int rc) {
    --next_;
    return rc;
  }

  struct Free {
    void operator()(quillo_reply *reply) const { quillo_reply_free(reply); }
  };
  std::unique_ptr<quillo_reply, Free> handle_;
  int next_ = 0;
};

class Client {
 public:
  int Open(const char *endpoint, int timeout_ms) {
    quillo_client *handle = nullptr;
    const int rc = quillo_client_open(endpoint, timeout_ms, &handle);
    handle_.reset(handle);
    return rc;
  }

  int OpenWithKeys(const char *endpoint, int timeout_ms, const char *key_file,
                   const char *server_key_file) {
    quillo_client *handle = nullptr;
    const int rc =
        quillo_client_open_with_keys(endpoint, timeout_ms, key_file, server_key_file, &handle);
    handle_.reset(handle);
    return rc;
  }

  int SetTimeout(int timeout_ms) { return quillo_client_set_timeout(handle_.get(), timeout_ms); }

  /* QUILLO_OK when a reply arrived (read its status), else why none did. */
  int Call(const Request &request, Reply *reply) {
    if (request.status() != QUILLO_OK) return request.status();
    quillo_reply *handle = nullptr;
    const int rc = quillo_client_call(handle_.get(), request.get(), &handle);
    reply->Reset(handle);
    return rc;
  }

  /* Sends without waiting; Receive takes the replies in the order sent. */
  int Send(const Request &request) {
    if (request.status() != QUILLO_OK) return request.status();
    return quillo_client_send(handle_.get(), request.get());
  }

  int Receive(Reply *reply) {
    quillo_reply *handle = nullptr;
    const int rc = quillo_client_receive(handle_.get(), &handle);
    reply->Reset(handle);
    return rc;
  }

  int Ping(int *server_pid) { return quillo_client_ping(handle_.get(), server_pid); }

 private:
  struct Free {
    void operator()(quillo_client *client) const { quillo_client_close(client); }
  };
  std::unique_ptr<quillo_client, Free> handle_;
};

/* "QUILLO_ERR_TIMEOUT: no reply within the timeout"; a plain number for codes not of quillo. */
inline std::string StatusMessage(int code) {
  const char *name = quillo_status_name(code);
  if (name == nullptr) return std::to_string(code);
  return std::string(name) + ": " + quillo_status_text(code);
}

}  // namespace quillo

#endif /* __cplusplus */

#endif /* QUILLO_CLIENT_H */
