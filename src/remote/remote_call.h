// remote_call.h: one request handed to a handler by the remote-call library.
//
// The pops take the request's items into the handler's buffers, in order;
// the pushes append to the reply. Each goes through the remote-call library's
// functions as bound at start-up: a missing pop stops the handler with
// VAR_ERR_NO_TRANSPORT, a missing push drops its part of the reply.
#ifndef VAR_REMOTE_REMOTE_CALL_H_
#define VAR_REMOTE_REMOTE_CALL_H_

#include <cstdint>

class RemoteCall {
 public:
  explicit RemoteCall(void *context) : context_(context) {}

  // 0 when every buffer was filled; otherwise why the request could not be
  // taken, which the handler answers at once.
  int PopParams(void *b1, int l1, void *b2 = nullptr, int l2 = 0);
  int PopStrings(char *s1, char *s2 = nullptr, char *s3 = nullptr);

  void PushParams(const void *b1, int l1, const void *b2 = nullptr, int l2 = 0);
  // The first integer pushed is the call's result, for the statistics.
  void PushInt(int32_t value);
  void PushStrings(const char *s1, const char *s2 = nullptr, const char *s3 = nullptr);

 private:
  void *context_;
};

#endif  // VAR_REMOTE_REMOTE_CALL_H_
