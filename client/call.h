// call.h: what every procedure of the client library shares: sending one
// request on a client's connection, and reading the reply's items into the
// fixed-size fields of var.h and var_client.h.
//
// A reply is read item by item in the order the host's handler pushed them;
// any item of another kind or length, or one left over, makes the whole
// call answer VAR_CLIENT_ERR_BAD_REPLY.
#ifndef CLIENT_CALL_H_
#define CLIENT_CALL_H_

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "quillo_client.h"
#include "result_codes/field_limits.h"
#include "var_client.h"

namespace var_client_internal {

// How the last call ended on the wire, for var_client_last_reply.
struct LastReply {
  bool arrived = false;
  int32_t status = 0;
  int32_t code = 0;
};

}  // namespace var_client_internal

struct var_client {
  quillo::Client connection;
  std::string endpoint;         // for telling at once that nothing listens there
  bool listener_found = false;  // once found, calls wait for their answers
  bool texts_as_given = false;  // var_client_send_texts_as_given
  var_client_internal::LastReply last;
  std::string problem;  // var_client_last_error
};

namespace var_client_internal {

// Connects client to endpoint (null: the default), with keys when key_file
// is not null.
int32_t Connect(var_client *client, const char *endpoint, int32_t timeout_ms, const char *key_file,
                const char *server_key_file);

// Sends the request; VAR_OK when the procedure ran and *reply holds its
// answer, else why no answer came (a transport code of var_client.h).
int32_t Call(var_client *client, const quillo::Request &request, quillo::Reply *reply);

// Until a listener was found at the client's endpoint, whether one is:
// without one, a call answers VAR_CLIENT_ERR_TRANSPORT at once and
// client->problem says "connection refused", where the call would only
// have waited out its timeout. Every call asks this first.
bool ListenerThere(var_client *client);

// A text of the caller's, null as empty.
inline std::string_view TextOf(const char *text) { return text != nullptr ? text : ""; }

// The answer rc of a call that took these texts: when it refused them
// (VAR_ERR_PARAM, or VAR_CLIENT_ERR_REQUEST when the host's handler could
// not take one), client->problem names the first over its limit.
int32_t Judged(var_client *client, int32_t rc,
               std::initializer_list<var_results::LimitedText> texts);

// The answer to a call refused for its arguments before anything went out:
// VAR_ERR_PARAM. What the client's previous call left for
// var_client_last_error and var_client_last_reply is cleared, so that it is
// never read as this call's reason. client may be null.
int32_t Refused(var_client *client);

// Adds a wide item: 8 bytes, little-endian.
quillo::Request &AddWide(quillo::Request &request, uint64_t value);

// Adds the id and name that name a variable (by id unless it is 0).
quillo::Request &AddTarget(quillo::Request &request, int32_t id, const char *name);

// Readers of the next item; false when it is not what the procedure sends.
bool NextInt(quillo::Reply &reply, int32_t *value);
bool NextWide(quillo::Reply &reply, uint64_t *value);
// A text into a field of size bytes (terminator included).
bool NextText(quillo::Reply &reply, char *field, size_t size);

// Whether a name or value may go out: at most VAR_TEXT_SIZE - 1 bytes,
// or any text when the client sends texts as given (the host judges them).
bool FitsText(const var_client *client, const char *text);
// Whether a text fits a fixed block of VAR_TEXT_SIZE bytes with its terminator.
bool FitsBlock(const char *text);

// The text of a fixed field of size bytes, which need not be terminated: up
// to its last byte but one, or its whole when the client sends texts as
// given (the host then judges a field filled to the end as it would a
// longer text, as the embedded functions do).
std::string FieldText(const var_client *client, const char *field, size_t size);

// The answer of a call whose reply is one result and nothing more.
int32_t CallForResult(var_client *client, const quillo::Request &request);

// The reply's leading result; VAR_CLIENT_ERR_BAD_REPLY when it has none.
int32_t LeadingResult(quillo::Reply &reply);

// The answer once the reply was read: VAR_CLIENT_ERR_BAD_REPLY unless every
// read succeeded and no item is left over.
int32_t Finish(const quillo::Reply &reply, bool read_all, int32_t result);

// Runs the body of an exported function: nothing it throws (only memory
// running out can) crosses the C interface.
template <typename Body>
int32_t Guarded(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return VAR_CLIENT_ERR_NO_MEMORY;
  }
}

}  // namespace var_client_internal

#endif  // CLIENT_CALL_H_
