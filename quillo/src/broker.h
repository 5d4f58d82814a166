// broker.h: the thread that owns the listening socket.
//
// It hands each request to an idle worker and each reply back to its peer.
// It reads a new request only while some worker is idle, so requests wait in
// ZeroMQ's queues, not in ours, when every worker is busy; and it keeps at
// most a bounded number of frames of one request, so that a peer sending
// endless frames costs no more than one request's worth of memory here.
#ifndef QUILLO_BROKER_H_
#define QUILLO_BROKER_H_

#include <zmq.hpp>

namespace quillo {

// Runs until the context is shut down; closes both sockets on return.
// frontend: ROUTER bound to the endpoint; backend: ROUTER the workers reach.
void RunBroker(zmq::socket_t frontend, zmq::socket_t backend);

}  // namespace quillo

#endif  // QUILLO_BROKER_H_
