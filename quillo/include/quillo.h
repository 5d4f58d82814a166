/*
 * quillo.h: the remote-call library, server side, as libvar loads it by name.
 *
 * A host registers handlers under procedure names. For each request the
 * library calls the handler with a call context; the handler pops the
 * request's items in order and pushes its reply's items in order. Each pop
 * or push names up to six places; unused slots are null (and 0 for a
 * length).
 *
 * Each pop and push answers QUILLO_OK or one of the QUILLO_ERR_ codes of
 * quillo_protocol.h. A pop takes one item per named place; a pop that fails
 * takes nothing and writes no buffer.
 */
#ifndef QUILLO_H
#define QUILLO_H

#define QUILLO_API __attribute__((visibility("default")))

#include "quillo_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A string pop never writes more than this into one buffer, terminator included. */
enum { QUILLO_TEXT_MAX = 256 };

/* 0: the handler ran and made its reply; otherwise why it stopped. */
typedef int (*quillo_handler)(void *ctx);

/* Registers a handler that may change state; the same as quillo_register(name, handler,
 * QUILLO_WRITES). */
QUILLO_API int proxy_regist_fun(const char *name, quillo_handler handler) QUILLO_NOEXCEPT;

/*
 * What a procedure does, for the server's access control: a peer whose key
 * has the role "read" may call only procedures registered as QUILLO_READS.
 * A procedure that is not known to only read must be registered as
 * QUILLO_WRITES.
 */
enum { QUILLO_WRITES = 0, QUILLO_READS = 1 };

/* Registers (or replaces) the handler of a procedure of the given kind. */
QUILLO_API int quillo_register(const char *name, quillo_handler handler, int kind) QUILLO_NOEXCEPT;

/*
 * Stops serving: closes the sockets and joins every thread of the server,
 * letting a handler already running finish first. QUILLO_OK, also when
 * nothing was serving. The handlers stay registered; a later
 * proxy_regist_fun serves afresh.
 */
QUILLO_API int quillo_stop(void) QUILLO_NOEXCEPT;

/*
 * Publishing: while the server runs, a publish socket beside its endpoint
 * sends each published message to every subscriber (the procedure
 * "quillo.publisher" answers its endpoint). quillo_publish copies the
 * message into a bounded queue and never waits: QUILLO_OK when queued,
 * QUILLO_ERR_FULL when the queue was full and the message was dropped,
 * QUILLO_ERR_TOO_LONG when it could never fit, QUILLO_ERR_NOT_SERVING when
 * no server runs. Any thread may call it. A subscriber too slow to keep up
 * misses messages; the publisher's own numbering must show it the gap.
 */
QUILLO_API int quillo_publish(const void *data, int length) QUILLO_NOEXCEPT;
/* How many subscriptions the publish socket holds now; 0 when no server runs. */
QUILLO_API int quillo_subscribers(void) QUILLO_NOEXCEPT;

/* Sets one of the server's settings, named as its environment variable
 * (QUILLO_ENDPOINT, QUILLO_SECRET_KEY_FILE, ...), for the servers this
 * process starts from now on, in place of the environment; a null value
 * forgets it. A server already running keeps what it started with.
 * QUILLO_ERR_ARGUMENT for a null or empty name. */
QUILLO_API int quillo_set(const char *name, const char *value) QUILLO_NOEXCEPT;

/*
 * Answering later. A handler whose reply must wait (for a disk, for a
 * change) calls quillo_defer on its context and, when that gives a token,
 * returns QUILLO_DEFERRED; the serving thread goes on with other requests.
 * The token is a context of its own: what was pushed before the defer is in
 * it, more may be pushed on it (by one thread at a time), and pops on it find
 * no item. Exactly once, from any thread, quillo_answer(token, answer) ends
 * it: answer 0 sends what was pushed, any other value sends QUILLO_ERR_HANDLER
 * with that value as its code, as a handler's return value would. The token
 * is not valid after that. A token answered after the server has stopped is
 * let go; its answer reaches no one, as the peer's connection has ended.
 *
 * A peer's replies keep the order of its requests: requests that come after
 * a deferred one are run, but their replies wait until it is answered.
 * Deferred answers, with the replies that wait behind them, are bounded for
 * the whole server (QUILLO_MAX_DEFERRED): at the bound quillo_defer answers
 * NULL and the handler answers before it returns, as without a defer; a
 * peer's request that would wait behind its deferred answer waits unrun
 * instead, as behind a full queue. quillo_defer answers NULL too for a
 * context that is itself a token.
 */
enum { QUILLO_DEFERRED = 1 };
QUILLO_API void *quillo_defer(void *ctx) QUILLO_NOEXCEPT;
/* QUILLO_OK; QUILLO_ERR_ARGUMENT for a null token. */
QUILLO_API int quillo_answer(void *token, int answer) QUILLO_NOEXCEPT;

QUILLO_API int quillo_push_param(void *ctx, const void *b1, int l1, const void *b2, int l2,
                                 const void *b3, int l3, const void *b4, int l4, const void *b5,
                                 int l5, const void *b6, int l6) QUILLO_NOEXCEPT;
/* 0: every named buffer was filled. */
QUILLO_API int quillo_pop_param(void *ctx, void *b1, int l1, void *b2, int l2, void *b3, int l3,
                                void *b4, int l4, void *b5, int l5, void *b6,
                                int l6) QUILLO_NOEXCEPT;
QUILLO_API int quillo_push_string(void *ctx, const char *s1, const char *s2, const char *s3,
                                  const char *s4, const char *s5, const char *s6) QUILLO_NOEXCEPT;
/* 0: every named buffer was filled. */
QUILLO_API int quillo_pop_string(void *ctx, char *s1, char *s2, char *s3, char *s4, char *s5,
                                 char *s6) QUILLO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUILLO_H */
