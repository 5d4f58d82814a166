// worker.h: one thread that runs handlers, one request at a time.
//
// A worker tells the broker it is ready, then for each request it receives
// checks the framing, calls the handler registered under the procedure's
// name with a fresh call context, and sends the reply: the pushed items, or
// an error reply that says why there are none.
#ifndef QUILLO_WORKER_H_
#define QUILLO_WORKER_H_

#include <string>

#include <zmq.hpp>

#include "access_counters.h"
#include "handler_table.h"
#include "server_security.h"

namespace quillo {

// Runs until the context is shut down; a handler already running finishes first.
void RunWorker(zmq::context_t &context, const std::string &backend, const HandlerTable &handlers,
               const ServerSecurity &security, AccessCounters &counters);

}  // namespace quillo

#endif  // QUILLO_WORKER_H_
