// server_api.cpp: the five functions a host calls, and the state they share
// for as long as the library stays loaded.
//
// The server starts with the first registration, so that loading the library
// starts nothing. It stops when the library is unloaded (dlclose, or process
// exit): the one Service object is destroyed then, and with it the Server,
// whose destructor joins every thread. A later load starts afresh.
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "call_context.h"
#include "handler_table.h"
#include "quillo.h"
#include "server.h"
#include "settings.h"
#include "wire.h"

namespace {

using quillo::CallContext;

class Service {
 public:
  int Register(const char *name, quillo_handler handler, int kind) {
    if (name == nullptr || handler == nullptr) return QUILLO_ERR_ARGUMENT;
    if (kind != QUILLO_READS && kind != QUILLO_WRITES) return QUILLO_ERR_ARGUMENT;
    const std::string_view procedure(name);
    if (!quillo::wire::IsProcedureName(procedure) ||
        procedure.starts_with(quillo::wire::kReservedPrefix)) {
      return QUILLO_ERR_ARGUMENT;
    }
    // Registered before the server starts, so the first request finds it.
    handlers_.Set(procedure, handler, static_cast<quillo::ProcedureKind>(kind));
    return EnsureServing();
  }

 private:
  // A failed start is reported once and not tried again while the library
  // stays loaded: every later registration answers the same.
  int EnsureServing() {
    std::lock_guard hold(mutex_);
    if (server_ != nullptr) return QUILLO_OK;
    if (failed_) return QUILLO_ERR_BIND;
    const quillo::ServerSettings settings = quillo::ReadServerSettings();
    std::string error;
    server_ = quillo::Server::Start(settings, handlers_, &error);
    if (server_ != nullptr) return QUILLO_OK;
    failed_ = true;
    std::fprintf(stderr, "quillo: cannot serve on %s: %s\n", settings.endpoint.c_str(), error.c_str());
    return QUILLO_ERR_BIND;
  }

  // Declared before the server, so that it outlives the workers that read it.
  quillo::HandlerTable handlers_;
  std::mutex mutex_;
  std::unique_ptr<quillo::Server> server_;  // guarded by mutex_
  bool failed_ = false;                     // guarded by mutex_
};

Service service;

CallContext *Context(void *ctx) { return static_cast<CallContext *>(ctx); }

}  // namespace

extern "C" {

int proxy_regist_fun(const char *name, quillo_handler handler) {
  return service.Register(name, handler, QUILLO_WRITES);
}

int quillo_register(const char *name, quillo_handler handler, int kind) {
  return service.Register(name, handler, kind);
}

int quillo_pop_param(void *ctx, void *b1, int l1, void *b2, int l2, void *b3, int l3, void *b4, int l4,
                     void *b5, int l5, void *b6, int l6) {
  if (ctx == nullptr) return QUILLO_ERR_ARGUMENT;
  return Context(ctx)->PopParams({{{b1, l1}, {b2, l2}, {b3, l3}, {b4, l4}, {b5, l5}, {b6, l6}}});
}

int quillo_push_param(void *ctx, const void *b1, int l1, const void *b2, int l2, const void *b3, int l3,
                      const void *b4, int l4, const void *b5, int l5, const void *b6, int l6) {
  if (ctx == nullptr) return QUILLO_ERR_ARGUMENT;
  return Context(ctx)->PushParams({{{b1, l1}, {b2, l2}, {b3, l3}, {b4, l4}, {b5, l5}, {b6, l6}}});
}

int quillo_pop_string(void *ctx, char *s1, char *s2, char *s3, char *s4, char *s5, char *s6) {
  if (ctx == nullptr) return QUILLO_ERR_ARGUMENT;
  return Context(ctx)->PopStrings({s1, s2, s3, s4, s5, s6});
}

int quillo_push_string(void *ctx, const char *s1, const char *s2, const char *s3, const char *s4,
                       const char *s5, const char *s6) {
  if (ctx == nullptr) return QUILLO_ERR_ARGUMENT;
  return Context(ctx)->PushStrings({s1, s2, s3, s4, s5, s6});
}

}  // extern "C"
