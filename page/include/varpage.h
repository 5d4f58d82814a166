/*
 * varpage.h: the page library, libvarpage.so, which libvar loads by name
 * (as it loads its configuration, log and remote-call libraries) when a host
 * asks for the live page with var_options_set_page, and never links.
 *
 * The library serves the page on a thread pool of its own and reaches the
 * registry only through libvar's exported functions (var.h): set_var for a
 * write, var_feed_* for the snapshot and the changes. One page at a time.
 */
#ifndef VARPAGE_H
#define VARPAGE_H

#include <stdint.h>

#define VARPAGE_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef struct varpage_settings {
  const char *address;      /* "HOST:PORT" ("[::1]:PORT"); port 0: any free one */
  int32_t writable;         /* non-zero: POST /api/set exists */
  int32_t network;          /* non-zero: a non-loopback address is allowed */
  int32_t connections;      /* at once, served and waiting */
  int32_t deadline_ms;      /* for a request to arrive whole */
  const char *const *hosts; /* names a Host header may give besides the address */
  int32_t host_count;
} varpage_settings;

enum {
  VARPAGE_BAD_SETTINGS = -1, /* the address or a limit is wrong */
  VARPAGE_CANNOT_SERVE = -2  /* the address cannot be bound, or a page is served already */
};

/* Starts serving; answers the port it listens on, or a VARPAGE_ code with
 * up to problem_size bytes of a terminated text saying why in problem. */
VARPAGE_API int32_t varpage_start(const varpage_settings *settings, char *problem,
                                  int32_t problem_size);
/* Stops serving and waits for every connection's handler to return; nothing
 * to stop is fine. */
VARPAGE_API void varpage_stop(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VARPAGE_H */
