// authenticator.cpp: see authenticator.h.
//
// The exchange follows ZeroMQ's authentication protocol (ZAP 1.0): a
// request of version, request id, domain, address, routing id, mechanism
// and credentials (for CURVE, the client's 32-byte public key), answered by
// version, request id, status code, status text, user id and metadata.
#include "authenticator.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include <zmq_addon.hpp>

namespace quillo {
namespace {

using Frames = std::vector<zmq::message_t>;

constexpr const char *kZapEndpoint = "inproc://zeromq.zap.01";
constexpr std::string_view kZapVersion = "1.0";
constexpr std::string_view kCurveMechanism = "CURVE";
constexpr std::string_view kAccepted = "200";
constexpr std::string_view kRefused = "400";
constexpr std::string_view kBroken = "500";

// The frames of a request, by position.
enum ZapRequestFrame : size_t {
  // The order is that of the protocol, and the last name is a count: a CURVE request has seven
  // frames, indexes 0 to 6.
  kVersionFrame = 0,
  kRequestIdFrame,
  kDomainFrame,
  kAddressFrame,
  kRoutingIdFrame,
  kMechanismFrame,
  kCredentialsFrame,
  kCurveRequestFrames
};

// The view borrows the frame's bytes, so it must not outlive the message.
std::string_view View(const zmq::message_t &frame) { return {frame.data<char>(), frame.size()}; }

class ZapHandler {
 public:
  ZapHandler(KeyList accepted, RefusalLog &refusals)
      : accepted_(std::move(accepted)), refusals_(refusals) {}

  // Answers requests until the context is shut down.
  void Run(zmq::socket_t socket) {
    for (;;) {
      try {
        // A new vector for each request, since recv_multipart appends to what is already there.
        Frames request;
        if (!zmq::recv_multipart(socket, std::back_inserter(request))) continue;
        Answer(socket, request);
      } catch (const zmq::error_t &error) {
        // EINTR only means that a signal cut the wait, so the loop goes on. ETERM is the ordinary
        // end, when the context is shut down, and is not reported. Returning destroys the socket,
        // which the context's termination waits for.
        if (error.num() == EINTR) continue;
        if (error.num() != ETERM)
          std::fprintf(stderr, "quillo: the authenticator stopped: %s\n", error.what());
        return;
      }
    }
  }

 private:
  void Answer(zmq::socket_t &socket, const Frames &request) {
    // The id is read before the request is checked, so that even a malformed request is answered
    // under its own id when it has one. Each path through Answer replies exactly once: a REP
    // socket must send before it can receive again, and the error from a receive out of turn would
    // end the thread.
    const std::string_view request_id =
        request.size() > kRequestIdFrame ? View(request[kRequestIdFrame]) : "";
    // The count is tested first, which keeps the indexing here and below within the vector.
    if (request.size() != kCurveRequestFrames || View(request[kVersionFrame]) != kZapVersion) {
      Reply(socket, request_id, kBroken, "malformed request", "");
      return;
    }
    CurveKey key;
    const zmq::message_t &credentials = request[kCredentialsFrame];
    // FromBytes also fills the key that Find looks up below, so it must have succeeded before the
    // code goes on.
    if (View(request[kMechanismFrame]) != kCurveMechanism ||
        !key.FromBytes(credentials.data(), credentials.size())) {
      refusals_.Refuse(View(request[kAddressFrame]));
      Reply(socket, request_id, kRefused, "CURVE keys required", "");
      return;
    }
    const std::optional<Role> role = accepted_.Find(key);
    if (!role) {
      refusals_.Refuse(View(request[kAddressFrame]));
      Reply(socket, request_id, kRefused, "key not accepted", "");
      return;
    }
    Reply(socket, request_id, kAccepted, "OK", RoleName(*role));
  }

  static void Reply(zmq::socket_t &socket, std::string_view request_id, std::string_view status,
                    std::string_view text, std::string_view user_id) {
    // These are the six frames of a reply in protocol order; the last, the metadata, stays empty.
    // All but the last are sent with sndmore, so that they travel as one message.
    const std::string_view frames[] = {kZapVersion, request_id, status, text, user_id, ""};
    for (size_t i = 0; i < std::size(frames); ++i) {
      const bool last = i + 1 == std::size(frames);
      (void)socket.send(zmq::buffer(frames[i].data(), frames[i].size()),
                        last ? zmq::send_flags::none : zmq::send_flags::sndmore);
    }
  }

  KeyList accepted_;
  RefusalLog &refusals_;
};

}  // namespace

std::unique_ptr<Authenticator> Authenticator::Start(zmq::context_t &context, KeyList accepted,
                                                    RefusalLog &refusals, std::string *error) {
  std::unique_ptr<Authenticator> authenticator(new Authenticator());
  try {
    zmq::socket_t socket(context, zmq::socket_type::rep);
    // With no linger, an unsent reply cannot hold up the end of the context.
    socket.set(zmq::sockopt::linger, 0);
    socket.bind(kZapEndpoint);
    // The socket is bound before the thread exists, so a failed bind reaches the caller and the
    // handler is in place when Start returns. The thread then owns both handler and socket; the
    // lambda is mutable because it moves the socket on into Run.
    authenticator->thread_ =
        std::thread([handler = ZapHandler(std::move(accepted), refusals),
                     socket = std::move(socket)]() mutable { handler.Run(std::move(socket)); });
  } catch (const zmq::error_t &failure) {
    *error = std::string("cannot start the authenticator: ") + failure.what();
    return nullptr;
  } catch (const std::system_error &failure) {
    *error = std::string("cannot start the authenticator: ") + failure.what();
    return nullptr;
  }
  return authenticator;
}

Authenticator::~Authenticator() {
  // There is no thread to join when Start failed before making one. Otherwise this blocks until
  // the context is shut down, so the shutdown must come first or from another thread.
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillo
