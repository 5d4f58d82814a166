// scripted_remote.cpp: a remote-call library for tests. It records the
// handlers registered with it and runs them on requests that the test
// scripts, synchronously, on the test's own thread. It counts the calls of
// quillo_stop, and can call the test back as each handler is registered.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quillo.h"
#include "testing/doubles/scripted_remote.h"

namespace {

// One item of a request or a reply. The bytes are held in a std::string with their length, so a
// param may contain zero bytes; the terminator of a string item is not counted in them.
struct Item {
  char kind;
  std::string bytes;
};

// The handler gets the address of this struct as its context, and the pops and pushes cast it
// back. next is the index of the first request item not yet popped.
struct Call {
  std::vector<Item> request;
  size_t next = 0;
  std::vector<Item> reply;
};

struct Registration {
  std::string procedure;
  quillo_handler handler;
  int kind;
};

// Kept by script_reset, as is the count of stops, so both cover the time since the library was
// loaded.
std::vector<Registration> registered;
Call current;
int stops = 0;
script_register_hook register_hook = nullptr;
void *register_hook_context = nullptr;

// The first match wins: a name registered twice goes on running its earlier handler.
quillo_handler Find(const char *name) {
  for (const Registration &registration : registered)
    if (registration.procedure == name) return registration.handler;
  return nullptr;
}

// The length must match exactly: a param of 4 bytes popped into a buffer of 8 is refused. A
// refused item is not consumed, so next still points at it.
bool PopParam(Call *call, void *buffer, int length) {
  if (call->next >= call->request.size()) return false;
  const Item &item = call->request[call->next];
  if (item.kind != kScriptParam || static_cast<int>(item.bytes.size()) != length) return false;
  memcpy(buffer, item.bytes.data(), length);
  ++call->next;
  return true;
}

bool PopString(Call *call, char *buffer) {
  if (call->next >= call->request.size()) return false;
  const Item &item = call->request[call->next];
  // The bound leaves room for the terminator: the longest text accepted is QUILLO_TEXT_MAX - 1
  // bytes, which fills QUILLO_TEXT_MAX with its zero.
  if (item.kind != kScriptString || item.bytes.size() >= QUILLO_TEXT_MAX) return false;
  memcpy(buffer, item.bytes.c_str(), item.bytes.size() + 1);
  ++call->next;
  return true;
}

}  // namespace

extern "C" {

QUILLO_API int quillo_register(const char *name, quillo_handler handler, int kind) QUILLO_NOEXCEPT {
  registered.push_back({name, handler, kind});
  // Called after the entry is added, so the first registration passes 1 and the hook can already
  // find the handler by name.
  if (register_hook != nullptr)
    register_hook(register_hook_context, static_cast<int>(registered.size()));
  return 0;
}

// Goes through quillo_register, so the hook runs for these registrations too.
QUILLO_API int proxy_regist_fun(const char *name, quillo_handler handler) QUILLO_NOEXCEPT {
  return quillo_register(name, handler, QUILLO_WRITES);
}

QUILLO_API int quillo_stop(void) QUILLO_NOEXCEPT {
  ++stops;
  return 0;
}

QUILLO_API int quillo_push_param(void *ctx, const void *b1, int l1, const void *b2, int l2,
                                 const void *b3, int l3, const void *b4, int l4, const void *b5,
                                 int l5, const void *b6, int l6) QUILLO_NOEXCEPT {
  Call *call = static_cast<Call *>(ctx);
  const void *buffers[] = {b1, b2, b3, b4, b5, b6};
  const int lengths[] = {l1, l2, l3, l4, l5, l6};
  // The first null buffer ends the list, and whatever follows it is ignored. A buffer that is not
  // null with length 0 still adds an empty item.
  for (int i = 0; i < 6 && buffers[i] != nullptr; ++i)
    call->reply.push_back(
        {kScriptParam, std::string(static_cast<const char *>(buffers[i]), lengths[i])});
  return 0;
}

QUILLO_API int quillo_pop_param(void *ctx, void *b1, int l1, void *b2, int l2, void *b3, int l3,
                                void *b4, int l4, void *b5, int l5, void *b6,
                                int l6) QUILLO_NOEXCEPT {
  Call *call = static_cast<Call *>(ctx);
  void *buffers[] = {b1, b2, b3, b4, b5, b6};
  const int lengths[] = {l1, l2, l3, l4, l5, l6};
  // Stops at the first mismatch without undoing earlier pops: if b1 fits and b2 does not, b1 is
  // filled and its item stays consumed.
  for (int i = 0; i < 6 && buffers[i] != nullptr; ++i)
    if (!PopParam(call, buffers[i], lengths[i])) return kScriptPopMismatch;
  return 0;
}

QUILLO_API int quillo_push_string(void *ctx, const char *s1, const char *s2, const char *s3,
                                  const char *s4, const char *s5, const char *s6) QUILLO_NOEXCEPT {
  Call *call = static_cast<Call *>(ctx);
  const char *texts[] = {s1, s2, s3, s4, s5, s6};
  for (int i = 0; i < 6 && texts[i] != nullptr; ++i)
    call->reply.push_back({kScriptString, texts[i]});
  return 0;
}

QUILLO_API int quillo_pop_string(void *ctx, char *s1, char *s2, char *s3, char *s4, char *s5,
                                 char *s6) QUILLO_NOEXCEPT {
  Call *call = static_cast<Call *>(ctx);
  char *buffers[] = {s1, s2, s3, s4, s5, s6};
  for (int i = 0; i < 6 && buffers[i] != nullptr; ++i)
    if (!PopString(call, buffers[i])) return kScriptPopMismatch;
  return 0;
}

// Test hooks.

QUILLO_API void script_reset() {
  // Drops the items scripted so far and the last reply, along with the hook.
  current = Call{};
  register_hook = nullptr;
  register_hook_context = nullptr;
}

QUILLO_API void script_on_register(script_register_hook hook, void *context) {
  register_hook = hook;
  register_hook_context = context;
}

QUILLO_API int script_stop_count() { return stops; }

QUILLO_API void script_param(const void *data, int length) {
  current.request.push_back({kScriptParam, std::string(static_cast<const char *>(data), length)});
}

QUILLO_API void script_string(const char *text) {
  current.request.push_back({kScriptString, text});
}

// Runs the procedure on the scripted request; the reply replaces the last
// one, and the next items scripted make a new request.
QUILLO_API int script_call(const char *procedure) {
  quillo_handler handler = Find(procedure);
  current.next = 0;
  // The old reply goes before the handler runs and the request after it, so the test can read the
  // reply until the next call. An unknown procedure also uses up the scripted items and leaves an
  // empty reply.
  current.reply.clear();
  const int answer = handler != nullptr ? handler(&current) : kScriptNoProcedure;
  current.request.clear();
  return answer;
}

QUILLO_API int script_reply_count() { return static_cast<int>(current.reply.size()); }

// The index counts from 0 in the order of the pushes; at() throws std::out_of_range for one past
// the end.
QUILLO_API int script_reply_kind(int index) { return current.reply.at(index).kind; }

QUILLO_API int script_reply_length(int index) {
  return static_cast<int>(current.reply.at(index).bytes.size());
}

// The pointer is into the stored reply: it holds until the next script_call or script_reset, so a
// test that needs the bytes longer copies them.
QUILLO_API const void *script_reply_data(int index) { return current.reply.at(index).bytes.data(); }

QUILLO_API int script_registered_count() { return static_cast<int>(registered.size()); }

// A later registration can move the entries, so the pointer is good only until then.
QUILLO_API const char *script_registered_name(int index) {
  return registered.at(index).procedure.c_str();
}

QUILLO_API int script_registered_kind(int index) { return registered.at(index).kind; }

}  // extern "C"
