/*
 * var_client.h: the client library, libvarclient.so, for programs that
 * reach a running host (varhost) over the network rather than embed libvar.
 *
 * A client is one connection, for one thread at a time. Every procedure the
 * host registers is one typed function; each waits at most the client's
 * timeout. Results are libvar's codes (var.h); when no answer arrived, the
 * result is one of the transport's codes below (all of them -2000 or lower),
 * which var_client_result_name and var_client_result_text also name. No
 * function throws; usable from C99 and C++11.
 *
 * A host that requires keys (docs/security.md) is reached with the _with_keys
 * functions, or through QUILLO_CLIENT_KEY_FILE and QUILLO_SERVER_KEY_FILE,
 * which the plain ones follow when both are set.
 */
#ifndef VAR_CLIENT_H
#define VAR_CLIENT_H

#include <stdint.h>

#include "var.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why no answer arrived: the transport's own numbers. */
enum {
  VAR_CLIENT_ERR_NO_MEMORY = -2007, /* memory ran out */
  VAR_CLIENT_ERR_REQUEST = -2020,   /* the host could not take the request's items */
  VAR_CLIENT_ERR_UNKNOWN = -2021,   /* the host does not serve this procedure */
  VAR_CLIENT_ERR_DENIED = -2029,    /* this client's key may only read, and the procedure writes */
  VAR_CLIENT_ERR_ENDPOINT = -2030,  /* not a tcp:// or ipc:// address */
  VAR_CLIENT_ERR_TIMEOUT = -2031,   /* no answer within the timeout */
  VAR_CLIENT_ERR_BAD_REPLY = -2032, /* the answer breaks the procedure's order of items */
  VAR_CLIENT_ERR_TRANSPORT = -2033, /* the connection failed: nothing listens at the endpoint */
  VAR_CLIENT_ERR_KEY = -2040, /* a key file cannot be read, holds no key, or is open to others */
  VAR_CLIENT_ERR_REFUSED =
      -2041 /* the host refused this client's keys, or is not the host of the key */
};

/* The version of the library, as "MAJOR.MINOR.PATCH". */
VAR_API const char *var_client_version(void);

/* The name of a result code ("VAR_ERR_NOT_FOUND") and what it means; null for an unknown number. */
VAR_API const char *var_client_result_name(int32_t code);
VAR_API const char *var_client_result_text(int32_t code);

typedef struct var_client var_client;

/* Connects to endpoint (null: QUILLO_ENDPOINT, else "tcp://127.0.0.1:7411");
 * every call then waits at most timeout_ms (> 0). */
VAR_API int32_t var_client_open(const char *endpoint, int32_t timeout_ms, var_client **client);
/* Connects with keys: the client's secret-key file (owner-only) and the
 * file of the public key the host must hold. */
VAR_API int32_t var_client_open_with_keys(const char *endpoint, int32_t timeout_ms,
                                          const char *key_file, const char *server_key_file,
                                          var_client **client);
VAR_API void var_client_close(var_client *client);
VAR_API int32_t var_client_set_timeout(var_client *client, int32_t timeout_ms);
/* VAR_OK when the host answers; *pid is its process id. */
VAR_API int32_t var_client_ping(var_client *client, int32_t *pid);

/* The procedures of var.h, as the embedded functions answer them. */
VAR_API int32_t var_client_create_var(var_client *client, var_info *info); /* sets info->id */
VAR_API int32_t var_client_update_var(var_client *client, const var_info *info);
VAR_API int32_t var_client_get_var_info(var_client *client, int32_t id, var_info *info);
/* Copies up to capacity records, in ascending id; *count is how many the
 * host holds (more than capacity: call again with room). */
VAR_API int32_t var_client_get_var_list(var_client *client, var_info *list, int32_t capacity,
                                        int32_t *count);
/* VAR_ERR_NOT_FOUND when no variable has the name. */
VAR_API int32_t var_client_get_var_id(var_client *client, const char *name, int32_t *id);
VAR_API int32_t var_client_get_var(var_client *client, const char *name, char value[VAR_TEXT_SIZE]);
VAR_API int32_t var_client_set_var(var_client *client, const char *name, const char *text);
VAR_API int32_t var_client_wait_int_var(var_client *client, const char *name, int32_t expected);
VAR_API int32_t var_client_getd_var(var_client *client, int32_t id, char value[VAR_TEXT_SIZE]);
VAR_API int32_t var_client_setd_var(var_client *client, int32_t id, const char *text);
VAR_API int32_t var_client_waitd_int_var(var_client *client, int32_t id, int32_t expected);

/*
 * The host's further procedures. A variable is named by id unless the id
 * is 0, then by name.
 */
VAR_API int32_t var_client_save(var_client *client);
VAR_API int32_t var_client_lock_var(var_client *client, int32_t id, const char *name);
VAR_API int32_t var_client_unlock_var(var_client *client, int32_t id, const char *name);

typedef struct var_description {
  int32_t id;
  int32_t type;
  int32_t locked;
  int32_t persist;
  char name[VAR_NAME_SIZE];
  char desc[VAR_DESC_SIZE];
  char value[VAR_TEXT_SIZE];
  char initval[VAR_TEXT_SIZE];
} var_description;

VAR_API int32_t var_client_describe_var(var_client *client, int32_t id, const char *name,
                                        var_description *description);

/* One variable of a batch: id and name say which; batch_get fills result,
 * type and value, batch_set sends value and fills result. */
typedef struct var_batch_item {
  int32_t id;
  char name[VAR_NAME_SIZE];
  int32_t result;
  int32_t type;
  char value[VAR_TEXT_SIZE];
} var_batch_item;

/* Any number of items (sent in as many requests as they need). VAR_OK when
 * every request was answered; each item's own result says how it went. */
VAR_API int32_t var_client_batch_get(var_client *client, var_batch_item *items, int32_t count);
VAR_API int32_t var_client_batch_set(var_client *client, var_batch_item *items, int32_t count);

/* Where the host's change feed stands: its epoch and its latest number. */
typedef struct var_feed_point {
  uint64_t epoch;
  uint64_t seq;
} var_feed_point;

/* Up to capacity (at most 1000) variables with ids above after, exact at
 * point->seq; *more is 1 when higher ids remain. */
VAR_API int32_t var_client_snapshot(var_client *client, int32_t after, var_state *states,
                                    int32_t capacity, int32_t *count, int32_t *more,
                                    var_feed_point *point);
/* Up to capacity (at most 1000) events after position (epoch, after), in
 * order. VAR_ERR_MISSED: they are no longer all held (or the epoch differs);
 * *point still says where the host stands. var_client_subscribe may let the
 * host hold the request up to wait_ms for an event. */
VAR_API int32_t var_client_changes(var_client *client, uint64_t epoch, uint64_t after,
                                   var_event *events, int32_t capacity, int32_t *count,
                                   var_feed_point *point);
VAR_API int32_t var_client_subscribe(var_client *client, uint64_t epoch, uint64_t after,
                                     int32_t wait_ms, var_event *events, int32_t capacity,
                                     int32_t *count, var_feed_point *point);

typedef struct var_procedure_stats {
  char name[VAR_NAME_SIZE];
  uint64_t calls;
  uint64_t errors;
  uint64_t p50_us;
  uint64_t p99_us;
} var_procedure_stats;

typedef struct var_counter {
  char name[VAR_NAME_SIZE];
  uint64_t value;
} var_counter;

/* Copies up to the capacities; the counts say how many the host has. */
VAR_API int32_t var_client_stats(var_client *client, var_procedure_stats *procedures,
                                 int32_t procedure_capacity, int32_t *procedure_count,
                                 var_counter *counters, int32_t counter_capacity,
                                 int32_t *counter_count);

/*
 * What a command-line peer needs beyond the typed functions.
 *
 * var_client_send_texts_as_given: with on = 1, names and values go out as
 * given, whatever their length, and the host judges them (a text longer
 * than its handler takes makes the call answer VAR_CLIENT_ERR_REQUEST), and
 * the fields of var_info and var_batch_item go out whole when they fill
 * their size without a terminator, so that the host judges them as the
 * embedded functions judge such a field; with 0, the default, texts of
 * VAR_TEXT_SIZE bytes or more answer VAR_ERR_PARAM before anything is sent
 * and a field's last byte is taken as its terminator. The fixed blocks of
 * wait_int_var and setd_var always refuse texts that do not fit them.
 *
 * var_client_last_reply: 1 when the last call got a reply, with its status
 * (0 when the procedure ran, else the host's refusal) and its code (for
 * VAR_CLIENT_ERR_REQUEST, the answer the host's handler stopped with); 0
 * when no reply came (the request could not be sent, or no answer in time).
 *
 * var_client_transport_stats: the transport's own counters (refused
 * handshakes and calls, unknown procedures), as many as fit; *count is how
 * many the host has.
 */
VAR_API int32_t var_client_send_texts_as_given(var_client *client, int32_t on);
VAR_API int32_t var_client_last_reply(const var_client *client, int32_t *status, int32_t *code);
VAR_API int32_t var_client_transport_stats(var_client *client, var_counter *counters,
                                           int32_t capacity, int32_t *count);

/*
 * A watch follows every variable of a host on its own connection. It first
 * delivers the state of every variable (VAR_WATCH_STATE, in ascending id),
 * then VAR_WATCH_READY, then every change in order (VAR_WATCH_CHANGE). When
 * the host can no longer account for every change (it restarted, or changes
 * outran its journal), the watch delivers VAR_WATCH_RESYNC and starts over
 * with the states: nothing is ever silently left out. A watch, like a
 * client, is for one thread at a time.
 */
enum { VAR_WATCH_STATE = 1, VAR_WATCH_READY = 2, VAR_WATCH_CHANGE = 3, VAR_WATCH_RESYNC = 4 };

typedef struct var_watch_event {
  int32_t what;    /* VAR_WATCH_ */
  var_event event; /* STATE and CHANGE: the variable (kind is 0 for a state) */
  int32_t locked;  /* STATE: the flags when the state was read */
  int32_t persist;
} var_watch_event;

typedef struct var_watch var_watch;

VAR_API int32_t var_watch_open(const char *endpoint, int32_t timeout_ms, var_watch **watch);
VAR_API int32_t var_watch_open_with_keys(const char *endpoint, int32_t timeout_ms,
                                         const char *key_file, const char *server_key_file,
                                         var_watch **watch);
VAR_API void var_watch_close(var_watch *watch);
/* 1 with the next event in *event; 0 when none came within wait_ms; or why
 * the host could not be asked (the watch can be asked again). Reading the
 * states may take longer than wait_ms: each request waits up to the timeout. */
VAR_API int32_t var_watch_next(var_watch *watch, var_watch_event *event, int32_t wait_ms);
/* Up to max events into events, in the order var_watch_next delivers them:
 * waits up to wait_ms for the first, then takes those that have already
 * arrived, without asking the host for more (a wait_ms of 0 does not ask the
 * host, as var_watch_next's does). VAR_OK with *count (0: none came within
 * wait_ms), or why the host could not be asked when no event was taken. */
VAR_API int32_t var_watch_next_many(var_watch *watch, var_watch_event *events, int32_t max,
                                    int32_t wait_ms, int32_t *count);

/*
 * Further uses of a watch.
 *
 * var_watch_skip_states, before the first var_watch_next: the watch starts
 * at the host's present and delivers no states, only VAR_WATCH_READY and
 * the changes after it (after a VAR_WATCH_RESYNC too).
 *
 * var_watch_point: where the watch stands: the host's epoch and the number
 * of the last change it read (during the states, those of the walk before).
 *
 * var_watch_take_int_var: takes a handshake flag as var_client_wait_int_var
 * does; while the flag does not hold expected it follows the changes until
 * the variable changes, then tries again. VAR_ERR_WAIT when timeout_ms
 * (-1: no end) runs out first. It reads the watch's events itself.
 */
VAR_API int32_t var_watch_skip_states(var_watch *watch);
VAR_API int32_t var_watch_point(const var_watch *watch, var_feed_point *point);
VAR_API int32_t var_watch_take_int_var(var_watch *watch, const char *name, int32_t expected,
                                       int32_t timeout_ms);

/*
 * var_client_last_error: why the last call failed, in words beyond its
 * code's name, for a message; "" when there is nothing more to say than
 * var_client_result_text. After VAR_ERR_PARAM (or VAR_CLIENT_ERR_REQUEST)
 * for a text over its limit, it names the field and the limit: "name is 37
 * bytes, over the limit of 31" (the fields: name, description, value,
 * initial value); after VAR_CLIENT_ERR_TRANSPORT because nothing listens at
 * the endpoint: "ENDPOINT: connection refused". The text stays valid until the
 * client's next call. The codes the calls answer are the same as without it.
 *
 * Until a call finds the host listening, each call first tries the endpoint
 * once: when nothing listens there (the connection is refused), it answers
 * VAR_CLIENT_ERR_TRANSPORT within a quarter of a second instead of
 * waiting out its timeout.
 */
VAR_API const char *var_client_last_error(const var_client *client);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VAR_CLIENT_H */
