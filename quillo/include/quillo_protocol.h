/*
 * quillo_protocol.h: what the server and its peers agree on.
 *
 * The status codes answered by the pops and pushes of quillo.h, carried in
 * replies and answered by the client functions of quillo_client.h, the kinds
 * of items, and the limits of a request and a reply. docs/protocol.md describes the wire
 * format these belong to.
 *
 * The codes lie in their own range, apart from any result code a handler may
 * send in its reply, so that a peer can always tell whose answer it holds.
 */
#ifndef QUILLO_PROTOCOL_H
#define QUILLO_PROTOCOL_H

#ifndef QUILLO_API
#define QUILLO_API __attribute__((visibility("default")))
#endif

/* No exported function lets a C++ exception out; each answers a code. */
#ifndef QUILLO_NOEXCEPT
#ifdef __cplusplus
#define QUILLO_NOEXCEPT noexcept
#else
#define QUILLO_NOEXCEPT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  QUILLO_OK = 0,

  /* Answers of the pops and pushes, and of the client's builders and readers. */
  QUILLO_ERR_ARGUMENT =
      -2001, /* a null context or pointer, or a slot whose buffer and length disagree */
  QUILLO_ERR_NO_ITEM = -2002, /* no item is left to take */
  QUILLO_ERR_KIND = -2003,    /* the next item is not of the kind asked for */
  QUILLO_ERR_LENGTH = -2004,  /* a param item whose length differs from the buffer's */
  QUILLO_ERR_TOO_LONG =
      -2005,               /* a text longer than a pop may write, or an item over QUILLO_ITEM_MAX */
  QUILLO_ERR_FULL = -2006, /* the reply or request would outgrow its limit */
  QUILLO_ERR_NO_MEMORY = -2007, /* memory ran out */

  /* The server cannot listen on its endpoint (answered by proxy_regist_fun). */
  QUILLO_ERR_BIND = -2010,
  /* No server runs, so nothing can be published (answered by quillo_publish). */
  QUILLO_ERR_NOT_SERVING = -2011,

  /* Statuses of a reply that carries no items. */
  QUILLO_ERR_HANDLER = -2020,   /* the handler answered non-zero; the reply's code is its answer */
  QUILLO_ERR_UNKNOWN = -2021,   /* no handler is registered under the procedure's name */
  QUILLO_ERR_MALFORMED = -2022, /* the request breaks the framing */
  QUILLO_ERR_VERSION = -2023,   /* another protocol version; the reply's code is the server's */
  QUILLO_ERR_TOO_MANY = -2024,  /* the request holds more than QUILLO_ITEMS_MAX items */
  QUILLO_ERR_ITEM_SIZE = -2025, /* an item of the request is over QUILLO_ITEM_MAX bytes */
  QUILLO_ERR_BACKLOG =
      -2026, /* too many bytes of earlier replies still wait for this peer to read them */
  QUILLO_ERR_BUSY = -2027,   /* the replies waiting for all peers hold the server's reply memory */
  QUILLO_ERR_DENIED = -2029, /* the peer's key has the role "read" and the procedure writes */

  /* Answers of the client alone; never on the wire. */
  QUILLO_ERR_ENDPOINT = -2030,  /* not a tcp:// or ipc:// address, or one ZeroMQ refuses */
  QUILLO_ERR_TIMEOUT = -2031,   /* no reply within the timeout */
  QUILLO_ERR_BAD_REPLY = -2032, /* the reply breaks the framing */
  QUILLO_ERR_TRANSPORT = -2033, /* ZeroMQ failed in another way */
  QUILLO_ERR_KEY = -2040,       /* a key file cannot be read, holds no key, or is open to others */
  QUILLO_ERR_REFUSED =
      -2041 /* the server refused this peer's keys, or does not hold the expected key */
};

/* The kinds of items, as their tag bytes on the wire. */
enum {
  QUILLO_ITEM_PARAM = 'P', /* a block of bytes of a fixed length */
  QUILLO_ITEM_STRING = 'S' /* a text, without its terminator */
};

enum {
  QUILLO_PROTOCOL_VERSION = 2,
  QUILLO_NAME_MAX = 64,   /* bytes of a procedure name */
  QUILLO_ITEMS_MAX = 64,  /* items of one request */
  QUILLO_ITEM_MAX = 4096, /* bytes of one item's payload */
  QUILLO_ITEM_LEAD = 5,   /* tag and length in front of each item's payload */
  /* The largest request body: header, name and the most items at their largest.
   * A longer frame makes ZeroMQ drop the connection. */
  QUILLO_REQUEST_MAX =
      8 + 1 + QUILLO_NAME_MAX + QUILLO_ITEMS_MAX * (QUILLO_ITEM_LEAD + QUILLO_ITEM_MAX),
  QUILLO_REPLY_MAX = 256 << 20 /* bytes of all the items of one reply, leads counted */
};

#ifdef __cplusplus
}
#endif

#endif /* QUILLO_PROTOCOL_H */
