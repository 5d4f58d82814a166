// worker.cpp: see worker.h.
#include "worker.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <span>
#include <vector>

#include <zmq_addon.hpp>

#include "call_context.h"
#include "incoming_request.h"
#include "wire.h"

namespace quillo {
namespace {

using Frames = std::vector<zmq::message_t>;

// What a worker consults before it runs a handler.
struct Gate {
  const HandlerTable &handlers;
  const ServerSecurity &security;
  AccessCounters &counters;
};

zmq::message_t IntItem(int32_t value) {
  zmq::message_t frame(wire::kTagSize + wire::kIntSize);
  auto *bytes = frame.data<unsigned char>();
  bytes[0] = QUILLO_ITEM_PARAM;
  wire::PutInt32(bytes + wire::kTagSize, value);
  return frame;
}

// What the request asks for: the reply's verdict, and its items when it is
// QUILLO_OK.
// user_id: the authenticated sender's, or null.
Verdict Dispatch(const IncomingRequest &request, const char *user_id, const Gate &gate, Frames *items) {
  if (request.procedure == wire::kPingProcedure) {
    if (const int refused = gate.security.Admit(user_id, ProcedureKind::kReads, gate.counters)) return {refused, 0};
    items->push_back(IntItem(static_cast<int32_t>(getpid())));
    return {};
  }
  const Procedure procedure = gate.handlers.Find(request.procedure);
  const quillo_handler handler = procedure.handler;
  if (handler == nullptr) {
    AccessCounters::Count(gate.counters.unknown_procedures);
    return {QUILLO_ERR_UNKNOWN, 0};
  }
  if (const int refused = gate.security.Admit(user_id, procedure.kind, gate.counters)) return {refused, 0};
  CallContext call(request);
  const int answer = handler(&call);
  if (answer != 0) return {QUILLO_ERR_HANDLER, answer};
  if (call.failure() != QUILLO_OK) return {call.failure(), 0};
  *items = call.TakeReplyItems();
  return {};
}

// [peer] [empty] [header] [status] [item]...; the broker strips nothing more.
void SendReply(zmq::socket_t &socket, zmq::message_t &peer, uint32_t id, const Verdict &verdict,
               Frames &items) {
  unsigned char header[wire::kHeaderSize];
  wire::EncodeHeader(wire::Kind::kReply, id, header);
  unsigned char status[wire::kStatusSize];
  wire::EncodeStatus(verdict.status, verdict.code, status);
  (void)socket.send(peer, zmq::send_flags::sndmore);
  (void)socket.send(zmq::message_t(), zmq::send_flags::sndmore);
  (void)socket.send(zmq::buffer(header), zmq::send_flags::sndmore);
  (void)socket.send(zmq::buffer(status),
                    items.empty() ? zmq::send_flags::none : zmq::send_flags::sndmore);
  for (size_t i = 0; i < items.size(); ++i) {
    (void)socket.send(items[i], i + 1 == items.size() ? zmq::send_flags::none
                                                     : zmq::send_flags::sndmore);
  }
}

// frames: [user id] [peer] then the request from its delimiter on.
void Serve(zmq::socket_t &socket, Frames &frames, const Gate &gate) {
  constexpr size_t kUserIdFrame = 0, kPeerFrame = 1, kRequestFrame = 2;
  if (frames.size() <= kPeerFrame) {  // never sent by the broker; still say this worker is ready
    (void)socket.send(zmq::message_t(), zmq::send_flags::none);
    return;
  }
  IncomingRequest request;
  Frames items;
  Verdict verdict = ParseRequest(std::span<const zmq::message_t>(frames).subspan(kRequestFrame), &request);
  const std::string user_id = frames[kUserIdFrame].to_string();
  if (verdict.status == QUILLO_OK) verdict = Dispatch(request, user_id.empty() ? nullptr : user_id.c_str(), gate, &items);
  SendReply(socket, frames[kPeerFrame], request.id, verdict, items);
}

// The first message tells the broker that this worker is ready; every reply
// after it says so again.
void Loop(zmq::socket_t &socket, const Gate &gate) {
  (void)socket.send(zmq::message_t(), zmq::send_flags::none);
  for (;;) {
    Frames frames;
    (void)zmq::recv_multipart(socket, std::back_inserter(frames));
    try {
      Serve(socket, frames, gate);
    } catch (const zmq::error_t &) {
      throw;
    } catch (const std::exception &error) {
      // The peer goes without a reply, but the worker stays in service.
      std::fprintf(stderr, "quillo: a request failed: %s\n", error.what());
      (void)socket.send(zmq::message_t(), zmq::send_flags::none);
    }
  }
}

}  // namespace

void RunWorker(zmq::context_t &context, const std::string &backend, const HandlerTable &handlers,
               const ServerSecurity &security, AccessCounters &counters) {
  try {
    zmq::socket_t socket(context, zmq::socket_type::dealer);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(backend);
    Loop(socket, {handlers, security, counters});
  } catch (const zmq::error_t &error) {
    if (error.num() != ETERM) std::fprintf(stderr, "quillo: a worker stopped: %s\n", error.what());
  }
}

}  // namespace quillo
