// status_text.cpp: names and meanings of the QUILLO_ codes, for peers that
// show them to people.
#include "quillo_client.h"

namespace {

// One row of the table. The pointers refer to string literals, so a row owns nothing and needs no
// cleanup.
struct StatusEntry {
  int code;
  const char *name;
  const char *text;
};

// Rows are found by comparing codes, not by position, so their order is free and the codes need
// not be contiguous. A code added to the client header needs a row here, or both lookups below
// return null for it.
constexpr StatusEntry kStatuses[] = {
    {QUILLO_OK, "QUILLO_OK", "success"},
    {QUILLO_ERR_ARGUMENT, "QUILLO_ERR_ARGUMENT",
     "a null pointer, or a buffer and length that disagree"},
    {QUILLO_ERR_NO_ITEM, "QUILLO_ERR_NO_ITEM", "no item is left to take"},
    {QUILLO_ERR_KIND, "QUILLO_ERR_KIND", "the next item is not of the kind asked for"},
    {QUILLO_ERR_LENGTH, "QUILLO_ERR_LENGTH", "a param item's length differs from the buffer's"},
    {QUILLO_ERR_TOO_LONG, "QUILLO_ERR_TOO_LONG", "a text or item is longer than allowed"},
    {QUILLO_ERR_FULL, "QUILLO_ERR_FULL", "the message would outgrow its limit"},
    {QUILLO_ERR_BIND, "QUILLO_ERR_BIND", "the server cannot listen on its endpoint"},
    {QUILLO_ERR_NOT_SERVING, "QUILLO_ERR_NOT_SERVING", "no server runs to publish from"},
    {QUILLO_ERR_HANDLER, "QUILLO_ERR_HANDLER", "the procedure's handler stopped with an error"},
    {QUILLO_ERR_UNKNOWN, "QUILLO_ERR_UNKNOWN", "no procedure of this name is registered"},
    {QUILLO_ERR_MALFORMED, "QUILLO_ERR_MALFORMED", "the request breaks the framing"},
    {QUILLO_ERR_VERSION, "QUILLO_ERR_VERSION", "the server speaks another protocol version"},
    {QUILLO_ERR_TOO_MANY, "QUILLO_ERR_TOO_MANY", "the request holds too many items"},
    {QUILLO_ERR_ITEM_SIZE, "QUILLO_ERR_ITEM_SIZE", "an item of the request is too large"},
    {QUILLO_ERR_BACKLOG, "QUILLO_ERR_BACKLOG",
     "too many bytes of earlier replies wait for this peer to read them"},
    {QUILLO_ERR_BUSY, "QUILLO_ERR_BUSY",
     "the server's memory for waiting replies is taken; try again later"},
    {QUILLO_ERR_DENIED, "QUILLO_ERR_DENIED",
     "this peer's key may only read, and the procedure writes"},
    {QUILLO_ERR_ENDPOINT, "QUILLO_ERR_ENDPOINT", "not a usable tcp:// or ipc:// endpoint"},
    {QUILLO_ERR_TIMEOUT, "QUILLO_ERR_TIMEOUT", "no reply within the timeout"},
    {QUILLO_ERR_BAD_REPLY, "QUILLO_ERR_BAD_REPLY", "the reply breaks the framing"},
    {QUILLO_ERR_NO_MEMORY, "QUILLO_ERR_NO_MEMORY", "memory ran out"},
    {QUILLO_ERR_TRANSPORT, "QUILLO_ERR_TRANSPORT", "the transport failed"},
    {QUILLO_ERR_KEY, "QUILLO_ERR_KEY",
     "a key file cannot be read, holds no key, or is open to others"},
    {QUILLO_ERR_REFUSED, "QUILLO_ERR_REFUSED",
     "the handshake failed: the server refused this peer's keys, needs keys, or is not the server "
     "of the key"},
};

// Scans from the top and returns the first match; a second row with the same code would never be
// reached. The result points into the constant table, so callers must not free it.
const StatusEntry *Find(int code) {
  for (const StatusEntry &entry : kStatuses) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

// Gives the constant's own spelling, for logs: QUILLO_ERR_TIMEOUT yields "QUILLO_ERR_TIMEOUT". A
// code without a row yields null, which a caller must check before printing it as a string.
extern "C" const char *quillo_status_name(int code) noexcept {
  const StatusEntry *entry = Find(code);
  return entry != nullptr ? entry->name : nullptr;
}

// Success has a row too, so QUILLO_OK yields "success" and null only ever means an unlisted code.
// Nothing is allocated or written, so threads may call this at once, and the text stays valid
// while the library is loaded.
extern "C" const char *quillo_status_text(int code) noexcept {
  const StatusEntry *entry = Find(code);
  return entry != nullptr ? entry->text : nullptr;
}
