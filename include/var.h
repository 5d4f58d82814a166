/*
 * var.h: the whole public interface of libvar.
 *
 * libvar keeps a process-wide registry of named, typed variables (integer,
 * real, text). A host calls var_init() once, then reaches variables by name,
 * by id or through a direct handle (ipvar), and calls var_deinit() last; the
 * registry is kept in one binary file between runs.
 *
 * Every function answers an integer result code (VAR_OK or one of the
 * VAR_ERR_ values below), a value, or a handle; nothing is thrown. The header
 * is usable from C99 and from C++11 and later.
 */
#ifndef VAR_H
#define VAR_H

#include <stdint.h>

#define VAR_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the text fields, terminator included. */
enum {
  VAR_NAME_SIZE = 32, /* names: 1 to 31 characters */
  VAR_DESC_SIZE = 32, /* descriptions: 0 to 31 characters */
  VAR_TEXT_SIZE = 256 /* value texts: 0 to 255 characters */
};

/* The type of a variable's current value. */
enum { VAR_TYPE_STRING = 0, VAR_TYPE_INT = 1, VAR_TYPE_DOUBLE = 2 };

/* Result codes. */
enum {
  VAR_OK = 0,
  VAR_ERR_FILE =
      -976, /* the variable file cannot be read or written whole, or has the wrong version */
  VAR_ERR_OPEN = -981,         /* the variable file cannot be opened */
  VAR_ERR_LOCKED = -984,       /* the variable is locked against writes by name or id */
  VAR_ERR_NAME_EXISTS = -985,  /* another variable already has this name */
  VAR_ERR_BAD_NAME = -986,     /* the name breaks the name syntax */
  VAR_ERR_NOT_FOUND = -988,    /* no variable has this name or id */
  VAR_ERR_NO_TRANSPORT = -992, /* a remote-call function that a handler needs is missing */
  VAR_ERR_NOT_INIT = -996,     /* the library is not initialised */
  VAR_ERR_WAIT = -997,         /* a wait found the variable not holding the expected integer */
  VAR_ERR_PARAM = -1000        /* a missing pointer, an over-long text, or nothing to log */
};

/*
 * The variable record: 328 bytes, no padding, stored in the variable file
 * byte for byte. A name starts with an ASCII letter or '_' and goes on with
 * letters, digits and '_'. Any non-zero persist makes the variable keep its
 * current value across restarts.
 */
typedef struct var_info {
  char name[VAR_NAME_SIZE];
  char desc[VAR_DESC_SIZE];
  char initval[VAR_TEXT_SIZE];
  int32_t id;
  int32_t persist;
} var_info;

#ifdef __cplusplus
} /* extern "C" */

/*
 * A direct handle to one variable. Hosts call its twelve operations through
 * the handle, in this slot order; the library owns the object, and a handle
 * stays valid until var_deinit(). The lock flag is advisory: operations on
 * the handle never refuse a locked variable.
 */
class ipvar {
 public:
  virtual int32_t type() = 0;
  virtual void lock() = 0;
  virtual void unlock() = 0;
  virtual bool islock() = 0;
  virtual int32_t seti(int32_t value) = 0;
  virtual int32_t setd(double value) = 0;
  virtual int32_t sets(const char *text) = 0;
  virtual int32_t wait(int32_t expected) = 0;
  virtual int32_t geti() = 0;
  virtual double getd() = 0;
  virtual const char *strval() = 0;
  virtual int32_t gets(char *buffer) = 0;

 protected:
  /* Not virtual, and not public: a holder never deletes a handle. */
  ~ipvar() {}
};

extern "C" {
#else
typedef struct ipvar ipvar;
#endif

/* Lifecycle. var_init() and var_deinit() always answer VAR_OK. */
VAR_API int32_t var_init(void);
VAR_API int32_t var_deinit(void);
VAR_API int32_t var_save(void);
VAR_API int32_t var_load(const char *path);

/* Registry. create_var() writes the new id into info->id. */
VAR_API int32_t create_var(var_info *info);
VAR_API int32_t update_var(var_info *info);
VAR_API int32_t get_var_list(var_info *list);
VAR_API int32_t get_var_info(int32_t id, var_info *info);
VAR_API int32_t get_var_id(const char *name);

/* Values by name. Buffers hold at least VAR_TEXT_SIZE characters. */
VAR_API int32_t get_var(const char *name, char *buffer);
VAR_API int32_t get_int_var(const char *name);
VAR_API double get_double_var(const char *name);
VAR_API int32_t set_var(const char *name, const char *text);
VAR_API int32_t set_int_var(const char *name, int32_t value);
VAR_API int32_t set_double_var(const char *name, double value);
VAR_API int32_t wait_int_var(const char *name, int32_t expected);

/* Values by id. */
VAR_API int32_t getd_var(int32_t id, char *buffer);
VAR_API int32_t getd_int_var(int32_t id);
VAR_API double getd_double_var(int32_t id);
VAR_API int32_t setd_var(int32_t id, const char *text);
VAR_API int32_t setd_int_var(int32_t id, int32_t value);
VAR_API int32_t setd_double_var(int32_t id, double value);
VAR_API int32_t waitd_int_var(int32_t id, int32_t expected);

/* Handles: get_ipvar() takes an id, get_ipvars() a name. */
VAR_API ipvar *get_ipvar(int32_t id);
VAR_API ipvar *get_ipvars(const char *name);

/* Flat wrappers over a handle, for C. A null handle reads nothing. */
VAR_API int32_t ipvar_type(ipvar *var);
VAR_API void ipvar_lock(ipvar *var);
VAR_API void ipvar_unlock(ipvar *var);
VAR_API int32_t ipvar_islock(ipvar *var);
VAR_API int32_t ipvar_wait(ipvar *var, int32_t expected);
VAR_API int32_t ipvar_geti(ipvar *var);
VAR_API double ipvar_getd(ipvar *var);
VAR_API int32_t ipvar_gets(ipvar *var, char *buffer);
VAR_API int32_t ipvar_seti(ipvar *var, int32_t value);
VAR_API int32_t ipvar_setd(ipvar *var, double value);
VAR_API int32_t ipvar_sets(ipvar *var, const char *text);

/*
 * Extensions: the change feed.
 *
 * Every successful change is an event with a sequence number: a value write
 * by name, by id, through a handle or remotely (VAR_CHANGE_WRITE), a wait that
 * took its flag (VAR_CHANGE_WAIT), a create (VAR_CHANGE_CREATE), an update
 * or rename (VAR_CHANGE_UPDATE: name, description, initial value or
 * persistence), and a lock or an unlock that changed the lock flag
 * (VAR_CHANGE_LOCK, VAR_CHANGE_UNLOCK). A follower passes over kinds it does
 * not know: later versions may add more. Numbers increase strictly across the
 * registry; the epoch is chosen afresh at each var_init, so a follower tells
 * a restart from a gap. Recent events stay in a bounded journal (setting
 * "feed_journal" of section "var", in events).
 *
 * A follower either receives every event after its position, in order, or is
 * told VAR_ERR_MISSED and takes a snapshot, which is exact at the number it
 * answers: the events after it are exactly those with a greater number.
 * Writers never wait for a follower. While nobody follows, writes record
 * nothing, so opening a follower starts it at the present.
 */
enum {
  VAR_CHANGE_WRITE = 1,
  VAR_CHANGE_WAIT = 2,
  VAR_CHANGE_CREATE = 3,
  VAR_CHANGE_UPDATE = 4,
  VAR_CHANGE_LOCK = 5,
  VAR_CHANGE_UNLOCK = 6
};

enum {
  VAR_ERR_MISSED = -1001 /* the journal no longer holds the events after this position */
};

/* One event: the variable's id, name, type and value after the change. */
typedef struct var_event {
  uint64_t seq;
  int32_t id;
  int32_t kind;
  int32_t type;
  char name[VAR_NAME_SIZE];
  char value[VAR_TEXT_SIZE];
} var_event;

/* One variable's state in a snapshot. */
typedef struct var_state {
  int32_t id;
  int32_t type;
  int32_t locked;
  int32_t persist;
  char name[VAR_NAME_SIZE];
  char value[VAR_TEXT_SIZE];
} var_state;

typedef struct var_feed var_feed;

/* A follower positioned at the present; null when the library is down or out
 * of memory. Close every follower before var_deinit. */
VAR_API var_feed *var_feed_open(void);
VAR_API void var_feed_close(var_feed *feed);
/* The epoch of this start-up, and the follower's position: the number of the
 * last event it has seen. */
VAR_API uint64_t var_feed_epoch(void);
VAR_API uint64_t var_feed_position(var_feed *feed);
/* Copies up to capacity events after the position, in order, and moves the
 * position past them. Answers the count (0: nothing new), VAR_ERR_MISSED, or
 * VAR_ERR_PARAM. var_feed_wait waits up to timeout_ms for something to read:
 * 1 when there is, 0 when the time ran out or the library is going down. */
VAR_API int32_t var_feed_next(var_feed *feed, var_event *events, int32_t capacity);
VAR_API int32_t var_feed_wait(var_feed *feed, int32_t timeout_ms);
/* Every variable's state in ascending id order, exact at *seq, which becomes
 * the position. Answers the number of variables; when it exceeds capacity
 * nothing is copied and the position stays (call again with room). */
VAR_API int32_t var_feed_snapshot(var_feed *feed, var_state *states, int32_t capacity,
                                  uint64_t *seq);

/*
 * Extensions: the registry's records within a bound. Copies every record in
 * ascending id order, as get_var_list() does, when they fit in capacity, and
 * answers how many there are; when there are more than capacity it copies
 * nothing (call again with room), so a variable created between a count and
 * a listing never writes past the caller's array.
 */
VAR_API int32_t get_var_list_capped(var_info *list, int32_t capacity);

/*
 * Extensions: starting with explicit options.
 *
 * var_init() takes its settings where a plain host leaves them: the variable
 * file's path from the configuration or under the working directory, the
 * transport's from the environment. A host that owns its settings makes an
 * options object, sets what it means to, and starts with var_start(); what
 * it leaves unset is as var_init() has it. Each option has a setter of its
 * own, so later options add setters and change no layout. The object is the
 * caller's: var_start() copies what it needs, so it may be freed right after.
 */
typedef struct var_options var_options;

/* A new object with nothing set; null when memory ran out. Free with
 * var_options_free (null is fine). */
VAR_API var_options *var_options_new(void);
VAR_API void var_options_free(var_options *options);
/* Each setter answers VAR_OK, or VAR_ERR_PARAM for a null object or text, or
 * an empty one. */
/* The directory under which the default variable file lies (data/var.dat
 * in it) in place of the current directory. */
VAR_API int32_t var_options_set_workdir(var_options *options, const char *directory);
/* The transport: the endpoint to serve on, the server's secret-key file, the
 * accepted client keys, and the group that may use an ipc:// socket too (in
 * place of QUILLO_ENDPOINT, QUILLO_SECRET_KEY_FILE, QUILLO_CLIENT_KEYS_FILE
 * and QUILLO_IPC_GROUP). */
VAR_API int32_t var_options_set_endpoint(var_options *options, const char *endpoint);
VAR_API int32_t var_options_set_secret_key_file(var_options *options, const char *path);
VAR_API int32_t var_options_set_client_keys_file(var_options *options, const char *path);
VAR_API int32_t var_options_set_ipc_group(var_options *options, const char *group);
/* Non-zero: serve an endpoint off the loopback without keys (in place of
 * QUILLO_ALLOW_INSECURE). */
VAR_API int32_t var_options_set_allow_insecure(var_options *options, int32_t allow);
/* Saves what changed every period_ms milliseconds while the library runs
 * (0, the default: only when var_save() is called). When report is given,
 * the saving thread calls it after each periodic save with its result and
 * context; it must not call var_deinit(). VAR_ERR_PARAM for a negative
 * period. */
VAR_API int32_t var_options_set_save_interval(var_options *options, int32_t period_ms,
                                              void (*report)(int32_t result, void *context),
                                              void *context);
/* Non-zero: when no variable file is there, var_start first writes an empty
 * one (the version and a count of 0), so a host's first start reads a whole
 * file and logs no error. Without it a missing file is read, and logged, as
 * var_init always has. */
VAR_API int32_t var_options_set_write_missing_file(var_options *options, int32_t write);
/* When a change reaches the disk: "always", "second" or "off" (see var_sync
 * below), in place of the setting "durability" of section "var".
 * VAR_ERR_PARAM for any other text. */
VAR_API int32_t var_options_set_durability(var_options *options, const char *durability);

/*
 * Starts the library as var_init() does, with these options (null: none).
 * It also takes the data directory's lock, an exclusive flock on
 * varhost.lock in the directory of the variable file (made when missing),
 * with this process's pid written in it, held until var_deinit(): a second
 * process started so on the same directory is refused. Answers VAR_OK;
 * VAR_OK at once when the library is up already (the options are then not
 * used); VAR_ERR_OPEN when the lock cannot be had (another process holds it,
 * or the directory cannot be made); VAR_ERR_NO_TRANSPORT when a transport
 * option is set and the remote-call library cannot take it, or when it
 * cannot serve (the endpoint taken, keys it refuses): the log then has an
 * error naming the endpoint, and the process that holds it when one answers. On failure the
 * library stays down, and when problem is not null up to problem_size bytes
 * of a text saying what stood in the way are written there, terminated.
 */
VAR_API int32_t var_start(const var_options *options, char *problem, int32_t problem_size);
/* Copies the variable file's path as it is opened (each backslash read as '/'),
 * terminated, into a buffer of size bytes.
 * VAR_ERR_NOT_INIT while the library is down; VAR_ERR_PARAM for a null
 * buffer or one too small (nothing is copied then). */
VAR_API int32_t var_file_path(char *buffer, int32_t size);

/*
 * Durability. Every change of a persistent variable, and every create and
 * update, is appended to a journal beside the variable file; the setting
 * "durability" of section "var", or var_options_set_durability, says when
 * it reaches the disk: "always", before a remote write is answered;
 * "second" (the default), within a second; "off", only when the variable
 * file is saved (var_save, var_deinit), with no journal.
 *
 * var_sync waits until every change made before it is on disk, whatever
 * the setting: with the journal, until its records are synced (many
 * callers share one sync); with durability off, by saving the variable
 * file if it is behind. VAR_OK, VAR_ERR_FILE when the disk refused, or
 * VAR_ERR_NOT_INIT. It holds no lock that readers or writers wait for.
 */
VAR_API int32_t var_sync(void);

/*
 * The live page of the registry over HTTP (docs/api.md, "The page"), which
 * var_start serves when var_options_set_page was given an address, through
 * the page library (libvarpage.so, found as libvar finds its other
 * libraries), until var_deinit stops it first of all. GET / is the page,
 * with the registry in it; GET /events the change feed as server-sent
 * events; POST /api/set writes one value, only with VAR_PAGE_WRITE, and only
 * from the page's own origin or with the header X-Varhost-Write.
 *
 * var_options_set_page: address is "HOST:PORT" ("[::1]:PORT" for IPv6; port
 * 0: any free port); flags are VAR_PAGE_ values or'ed together. The page has
 * no access control, so var_start refuses (VAR_ERR_PARAM) a non-loopback
 * address without VAR_PAGE_NETWORK, and, when the transport requires keys (a
 * secret-key file is set), a page without VAR_PAGE_WITH_KEYS. Any other
 * flag: VAR_ERR_PARAM. A page that cannot be served (the library missing,
 * the address taken) makes var_start answer VAR_ERR_NO_TRANSPORT; either way
 * the problem text says why and the library stays down.
 *
 * var_options_set_page_limits: at most connections page connections at once,
 * served and waiting (1 to VAR_PAGE_CONNECTIONS_MOST; more are answered 503),
 * and deadline_ms for a request to arrive whole (100 to 3600000; else 408).
 * VAR_ERR_PARAM outside those ranges. Unset: the _DEFAULT values.
 *
 * var_options_add_page_host: a name that a request's Host header may give
 * besides the served address (and loopback names on loopback); requests
 * naming any other are refused (421). Up to VAR_PAGE_HOSTS_MOST names.
 *
 * var_page_port: the port the page listens on (the chosen one for port 0);
 * 0 when no page is served.
 */
enum {
  VAR_PAGE_WRITE = 1,    /* the page may write values */
  VAR_PAGE_NETWORK = 2,  /* a non-loopback address: whoever reaches it reads the registry */
  VAR_PAGE_WITH_KEYS = 4 /* serve it although the transport requires keys */
};
enum {
  VAR_PAGE_CONNECTIONS_DEFAULT = 40,
  VAR_PAGE_CONNECTIONS_MOST = 48, /* within the descriptors the transport keeps for saves */
  VAR_PAGE_DEADLINE_MS_DEFAULT = 10000,
  VAR_PAGE_HOSTS_MOST = 64
};
VAR_API int32_t var_options_set_page(var_options *options, const char *address, int32_t flags);
VAR_API int32_t var_options_set_page_limits(var_options *options, int32_t connections,
                                            int32_t deadline_ms);
VAR_API int32_t var_options_add_page_host(var_options *options, const char *name);
VAR_API int32_t var_page_port(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VAR_H */
