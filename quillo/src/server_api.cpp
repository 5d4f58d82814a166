// server_api.cpp: the functions a host calls, and the state they share for
// as long as the library stays loaded.
//
// The server starts with the first registration, so that loading the library
// starts nothing. It stops with quillo_stop, or when the library is unloaded
// (dlclose, or process exit): the one Service object is destroyed then, and
// with it the Server, whose destructor joins every thread. A registration
// after a stop serves afresh.
//
// Every function answers a code; none lets an exception out.
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "access_counters.h"
#include "call_context.h"
#include "deferred_answer.h"
#include "handler_table.h"
#include "host_settings.h"
#include "protocol/wide_int.h"
#include "publish_queue.h"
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

  int Publish(const void *data, int length) { return queue_.Push(data, length); }
  int Subscribers() const { return queue_.subscribers(); }
  std::string PublishEndpoint() const { return queue_.endpoint(); }

  // Under the lock, so that a registration meanwhile waits for the old
  // server to let go of the endpoint before it starts a new one.
  int Stop() {
    std::lock_guard hold(mutex_);
    counters_.store(nullptr);
    server_.reset();
    failed_ = false;
    return QUILLO_OK;
  }

 private:
  // A failed start is reported once and not tried again until a stop: every
  // later registration answers the same.
  int EnsureServing() {
    std::lock_guard hold(mutex_);
    if (server_ != nullptr) return QUILLO_OK;
    if (failed_) return QUILLO_ERR_BIND;
    const quillo::ServerSettings settings = quillo::ReadServerSettings();
    std::string error;
    handlers_.Set(quillo::wire::kPublisherProcedure, AnswerPublisher,
                  quillo::ProcedureKind::kReads);
    handlers_.Set(quillo::wire::kStatsProcedure, AnswerStats, quillo::ProcedureKind::kReads);
    server_ = quillo::Server::Start(settings, handlers_, queue_, &error);
    if (server_ != nullptr) {
      counters_.store(&server_->counters());
      return QUILLO_OK;
    }
    failed_ = true;
    std::fprintf(stderr, "quillo: cannot serve on %s: %s\n", settings.endpoint.c_str(),
                 error.c_str());
    return QUILLO_ERR_BIND;
  }

  static int AnswerPublisher(void *ctx);
  static int AnswerStats(void *ctx);

  // Declared before the server, so that they outlive the threads that use them.
  quillo::HandlerTable handlers_;
  quillo::PublishQueue queue_;
  std::mutex mutex_;
  std::unique_ptr<quillo::Server> server_;  // guarded by mutex_
  bool failed_ = false;                     // guarded by mutex_
  // The running server's counters, for its serving threads' answers (read
  // only by them, so never after the server is gone).
  std::atomic<const quillo::AccessCounters *> counters_{nullptr};
};

Service service;

CallContext *Context(void *ctx) { return static_cast<CallContext *>(ctx); }

int Service::AnswerPublisher(void *ctx) {
  const std::string endpoint = service.PublishEndpoint();
  return Context(ctx)->PushStrings({endpoint.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr});
}

// [name, count (8 bytes, little-endian)] for each counter; zeros while the
// server is still starting.
int Service::AnswerStats(void *ctx) {
  const quillo::AccessCounters *counters = service.counters_.load();
  const std::pair<const char *, const std::atomic<uint64_t> *> figures[] = {
      {"refused_handshakes", counters != nullptr ? &counters->refused_handshakes : nullptr},
      {"refused_calls", counters != nullptr ? &counters->refused_calls : nullptr},
      {"unknown_procedures", counters != nullptr ? &counters->unknown_procedures : nullptr},
      {"cut_handshakes", counters != nullptr ? &counters->cut_handshakes : nullptr},
      {"peers_over_cap", counters != nullptr ? &counters->peers_over_cap : nullptr},
      {"cut_inboxes", counters != nullptr ? &counters->cut_inboxes : nullptr},
      {"cut_backlogs", counters != nullptr ? &counters->cut_backlogs : nullptr}};
  for (const auto &[name, counter] : figures) {
    const uint64_t value = counter != nullptr ? counter->load(std::memory_order_relaxed) : 0;
    unsigned char bytes[var_protocol::kWideSize];
    var_protocol::EncodeWide(value, bytes);
    if (const int rc =
            Context(ctx)->PushStrings({name, nullptr, nullptr, nullptr, nullptr, nullptr}))
      return rc;
    if (const int rc = Context(ctx)->PushParams(
            {{{bytes, static_cast<int>(sizeof bytes)}, {}, {}, {}, {}, {}}}))
      return rc;
  }
  return 0;
}

}  // namespace

extern "C" {

int quillo_set(const char *name, const char *value) noexcept {
  if (name == nullptr || name[0] == '\0') return QUILLO_ERR_ARGUMENT;
  try {
    quillo::SetHostSetting(name, value);
  } catch (const std::bad_alloc &) {
    return QUILLO_ERR_NO_MEMORY;
  }
  return QUILLO_OK;
}

int proxy_regist_fun(const char *name, quillo_handler handler) noexcept {
  return quillo_register(name, handler, QUILLO_WRITES);
}

int quillo_register(const char *name, quillo_handler handler, int kind) noexcept {
  try {
    return service.Register(name, handler, kind);
  } catch (const std::bad_alloc &) {
    return QUILLO_ERR_NO_MEMORY;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "quillo: cannot register %s: %s\n", name, error.what());
    return QUILLO_ERR_BIND;
  }
}

int quillo_stop(void) noexcept {
  try {
    return service.Stop();
  } catch (const std::exception &error) {
    // Only a thread that cannot be joined gets here.
    std::fprintf(stderr, "quillo: cannot stop serving: %s\n", error.what());
    return QUILLO_ERR_TRANSPORT;
  }
}

int quillo_publish(const void *data, int length) noexcept {
  try {
    return service.Publish(data, length);
  } catch (const std::bad_alloc &) {
    return QUILLO_ERR_NO_MEMORY;
  }
}

int quillo_subscribers(void) noexcept { return service.Subscribers(); }

void *quillo_defer(void *ctx) noexcept {
  if (ctx == nullptr) return nullptr;
  quillo::Deferrer *deferrer = Context(ctx)->deferrer();
  if (deferrer == nullptr) return nullptr;
  try {
    return static_cast<CallContext *>(deferrer->Defer(*Context(ctx)));
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

int quillo_answer(void *token, int answer) noexcept {
  if (token == nullptr) return QUILLO_ERR_ARGUMENT;
  static_cast<quillo::DeferredCall *>(Context(token))->Answer(answer);
  return QUILLO_OK;
}

int quillo_pop_param(void *ctx, void *b1, int l1, void *b2, int l2, void *b3, int l3, void *b4,
                     int l4, void *b5, int l5, void *b6, int l6) noexcept {
  if (ctx == nullptr) return QUILLO_ERR_ARGUMENT;
  return Context(ctx)->PopParams({{{b1, l1}, {b2, l2}, {b3, l3}, {b4, l4}, {b5, l5}, {b6, l6}}});
}

int quillo_push_param(void *ctx, const void *b1, int l1, const void *b2, int l2, const void *b3,
                      int l3, const void *b4, int l4, const void *b5, int l5, const void *b6,
                      int l6) noexcept {
  if (ctx == nullptr) return QUILLO_ERR_ARGUMENT;
  return Context(ctx)->PushParams({{{b1, l1}, {b2, l2}, {b3, l3}, {b4, l4}, {b5, l5}, {b6, l6}}});
}

int quillo_pop_string(void *ctx, char *s1, char *s2, char *s3, char *s4, char *s5,
                      char *s6) noexcept {
  if (ctx == nullptr) return QUILLO_ERR_ARGUMENT;
  return Context(ctx)->PopStrings({s1, s2, s3, s4, s5, s6});
}

int quillo_push_string(void *ctx, const char *s1, const char *s2, const char *s3, const char *s4,
                       const char *s5, const char *s6) noexcept {
  if (ctx == nullptr) return QUILLO_ERR_ARGUMENT;
  return Context(ctx)->PushStrings({s1, s2, s3, s4, s5, s6});
}

}  // extern "C"
