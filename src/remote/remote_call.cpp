// remote_call.cpp: the pops and pushes of one request, over the bound
// functions of the remote-call library.
#include "remote/remote_call.h"

#include "frame/companions.h"
#include "remote/procedure_stats.h"
#include "var.h"

// Up to two items are taken, in the order of the buffers. The library's function has room for six,
// so the other four pairs go down as null and zero.
int RemoteCall::PopParams(void *b1, int l1, void *b2, int l2) {
  const auto pop = companions.remote.quillo_pop_param;
  if (pop == nullptr) return VAR_ERR_NO_TRANSPORT;
  return pop(context_, b1, l1, b2, l2, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
}

int RemoteCall::PopStrings(char *s1, char *s2, char *s3) {
  const auto pop = companions.remote.quillo_pop_string;
  if (pop == nullptr) return VAR_ERR_NO_TRANSPORT;
  return pop(context_, s1, s2, s3, nullptr, nullptr, nullptr);
}

void RemoteCall::PushParams(const void *b1, int l1, const void *b2, int l2) {
  const auto push = companions.remote.quillo_push_param;
  if (push != nullptr)
    push(context_, b1, l1, b2, l2, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
}

void RemoteCall::PushStrings(const char *s1, const char *s2, const char *s3) {
  const auto push = companions.remote.quillo_push_string;
  if (push != nullptr) push(context_, s1, s2, s3, nullptr, nullptr, nullptr);
}

// The result is noted before the push, so the statistics have it even when the library has no push
// function. NoteResult keeps the first value of a counted call: after PushInt(0), a PushInt(-5)
// does not make it an error.
void RemoteCall::PushInt(int32_t value) {
  NoteResult(value);
  PushParams(&value, sizeof value);
}
