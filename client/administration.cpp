// administration.cpp: the connection (open, close, timeout, ping), saving,
// the host's figures (stats, and the transport's own counters), and how
// the client sends texts and tells what the last reply said.
#include <new>

#include "call.h"

using namespace var_client_internal;

extern "C" {

// Implements the C entry points that open and close a client, save, fetch the host's figures and
// report on the last reply. Arguments are checked before anything is sent. Save and the two stats
// functions hand a request to Call, then read the reply's items in the order they were sent, and
// Finish accepts the reply only if all were read and none is left. The client handed out by a
// successful open belongs to the caller, who ends it with var_client_close.
int32_t var_client_open_with_keys(const char *endpoint, int32_t timeout_ms, const char *key_file,
                                  const char *server_key_file, var_client **client) {
  if (client == nullptr) return VAR_ERR_PARAM;
  *client = nullptr;
  return Guarded([&]() -> int32_t {
    var_client *opened = new (std::nothrow) var_client;
    if (opened == nullptr) return VAR_CLIENT_ERR_NO_MEMORY;
    const int32_t rc = Connect(opened, endpoint, timeout_ms, key_file, server_key_file);
    if (rc != VAR_OK) {
      // The caller's pointer is still null here, so after a failed open there is nothing to close
      // and only the code tells why.
      delete opened;
      return rc;
    }
    *client = opened;
    return VAR_OK;
  });
}

int32_t var_client_open(const char *endpoint, int32_t timeout_ms, var_client **client) {
  return var_client_open_with_keys(endpoint, timeout_ms, nullptr, nullptr, client);
}

void var_client_close(var_client *client) { delete client; }

int32_t var_client_set_timeout(var_client *client, int32_t timeout_ms) {
  if (client == nullptr || timeout_ms <= 0) return Refused(client);
  return client->connection.SetTimeout(timeout_ms);
}

int32_t var_client_ping(var_client *client, int32_t *pid) {
  if (client == nullptr || pid == nullptr) return Refused(client);
  return Guarded([&]() -> int32_t {
    // Ping bypasses Call, so it has to probe for a listener itself, and it leaves the record of
    // the last reply as it was.
    if (!ListenerThere(client)) return VAR_CLIENT_ERR_TRANSPORT;
    int server_pid = 0;
    const int rc = client->connection.Ping(&server_pid);
    if (rc == QUILLO_OK) *pid = server_pid;
    return rc;
  });
}

int32_t var_client_save(var_client *client) {
  if (client == nullptr) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t { return CallForResult(client, quillo::Request("save")); });
}

int32_t var_client_stats(var_client *client, var_procedure_stats *procedures,
                         int32_t procedure_capacity, int32_t *procedure_count,
                         var_counter *counters, int32_t counter_capacity, int32_t *counter_count) {
  if (client == nullptr || procedure_count == nullptr || counter_count == nullptr ||
      procedure_capacity < 0 || counter_capacity < 0 ||
      (procedures == nullptr && procedure_capacity > 0) ||
      (counters == nullptr && counter_capacity > 0)) {
    return Refused(client);
  }
  return Guarded([&]() -> int32_t {
    quillo::Reply reply;
    const int32_t rc = Call(client, quillo::Request("stats"), &reply);
    if (rc != VAR_OK) return rc;
    const int32_t result = LeadingResult(reply);
    // A result other than VAR_OK must stand alone: if items follow it, Finish turns it into a bad
    // reply.
    if (result != VAR_OK) return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
    int32_t procedures_sent = 0;
    bool read = NextInt(reply, &procedures_sent) && procedures_sent >= 0;
    for (int32_t i = 0; read && i < procedures_sent; ++i) {
      // Filled locally and copied only when whole, so that the caller's array never receives a
      // half-read entry.
      var_procedure_stats figures = {};
      read = NextText(reply, figures.name, sizeof figures.name) &&
             NextWide(reply, &figures.calls) && NextWide(reply, &figures.errors) &&
             NextWide(reply, &figures.p50_us) && NextWide(reply, &figures.p99_us);
      // Entries beyond the capacity are still read, since the counters come after them. With room
      // for 2 and 5 sent, two are stored and the count says 5, so the caller can return with a
      // larger array. A null array with capacity 0 asks for the count alone.
      if (read && i < procedure_capacity) procedures[i] = figures;
    }
    int32_t counters_sent = 0;
    read = read && NextInt(reply, &counters_sent) && counters_sent >= 0;
    for (int32_t i = 0; read && i < counters_sent; ++i) {
      var_counter counter = {};
      read = NextText(reply, counter.name, sizeof counter.name) && NextWide(reply, &counter.value);
      if (read && i < counter_capacity) counters[i] = counter;
    }
    const int32_t answer = Finish(reply, read, result);
    // The arrays may already hold entries when the reply proves bad, so callers must go by the
    // return code; the counts stay untouched then.
    if (answer == VAR_OK) {
      *procedure_count = procedures_sent;
      *counter_count = counters_sent;
    }
    return answer;
  });
}

// quillo.stats: (nothing) -> n x (S:name P:value), with no leading result.
int32_t var_client_transport_stats(var_client *client, var_counter *counters, int32_t capacity,
                                   int32_t *count) {
  if (client == nullptr || count == nullptr || capacity < 0 ||
      (counters == nullptr && capacity > 0)) {
    return Refused(client);
  }
  return Guarded([&]() -> int32_t {
    quillo::Reply reply;
    const int32_t rc = Call(client, quillo::Request("quillo.stats"), &reply);
    if (rc != VAR_OK) return rc;
    int32_t sent = 0;
    bool read = true;
    // No count leads this reply, so the loop runs until nothing remains. A failed read still
    // raises sent, but then Finish does not return VAR_OK and the number is dropped.
    for (; read && reply.remaining() > 0; ++sent) {
      var_counter counter = {};
      read = NextText(reply, counter.name, sizeof counter.name) && NextWide(reply, &counter.value);
      if (read && sent < capacity) counters[sent] = counter;
    }
    const int32_t answer = Finish(reply, read, VAR_OK);
    if (answer == VAR_OK) *count = sent;
    return answer;
  });
}

int32_t var_client_send_texts_as_given(var_client *client, int32_t on) {
  if (client == nullptr) return VAR_ERR_PARAM;
  client->texts_as_given = on != 0;
  return VAR_OK;
}

// The text belongs to the client: it lasts until a later call changes it or the client is closed,
// so copy it to keep it.
const char *var_client_last_error(const var_client *client) {
  return client != nullptr ? client->problem.c_str() : "";
}

int32_t var_client_last_reply(const var_client *client, int32_t *status, int32_t *code) {
  if (client == nullptr || status == nullptr || code == nullptr) return VAR_ERR_PARAM;
  *status = client->last.status;
  *code = client->last.code;
  // 1 means a reply came, whatever its status. 0 means the last call failed before one did, or a
  // refused argument cleared the record.
  return client->last.arrived ? 1 : 0;
}

}  // extern "C"
