// authenticator.cpp: see authenticator.h.
//
// The exchange follows ZeroMQ's authentication protocol (ZAP 1.0): a
// request of version, request id, domain, address, routing id, mechanism
// and credentials (for CURVE, the client's 32-byte public key), answered by
// version, request id, status code, status text, user id and metadata.
#include "authenticator.h"

#include <cerrno>
#include <cstdio>
#include <set>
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
  kVersionFrame = 0,
  kRequestIdFrame,
  kDomainFrame,
  kAddressFrame,
  kRoutingIdFrame,
  kMechanismFrame,
  kCredentialsFrame,
  kCurveRequestFrames
};

// Addresses whose refusal has been logged. Past the bound, refusals are only
// counted, and the log says so once.
constexpr size_t kLoggedAddressesMax = 1024;

std::string_view View(const zmq::message_t &frame) { return {frame.data<char>(), frame.size()}; }

class ZapHandler {
 public:
  ZapHandler(KeyList accepted, AccessCounters &counters)
      : accepted_(std::move(accepted)), counters_(counters) {}

  // Answers requests until the context is shut down.
  void Run(zmq::socket_t socket) {
    for (;;) {
      try {
        Frames request;
        if (!zmq::recv_multipart(socket, std::back_inserter(request))) continue;
        Answer(socket, request);
      } catch (const zmq::error_t &error) {
        if (error.num() == EINTR) continue;
        if (error.num() != ETERM)
          std::fprintf(stderr, "quillo: the authenticator stopped: %s\n", error.what());
        return;
      }
    }
  }

 private:
  void Answer(zmq::socket_t &socket, const Frames &request) {
    const std::string_view request_id =
        request.size() > kRequestIdFrame ? View(request[kRequestIdFrame]) : "";
    if (request.size() != kCurveRequestFrames || View(request[kVersionFrame]) != kZapVersion) {
      Reply(socket, request_id, kBroken, "malformed request", "");
      return;
    }
    CurveKey key;
    const zmq::message_t &credentials = request[kCredentialsFrame];
    if (View(request[kMechanismFrame]) != kCurveMechanism ||
        !key.FromBytes(credentials.data(), credentials.size())) {
      Refuse(View(request[kAddressFrame]));
      Reply(socket, request_id, kRefused, "CURVE keys required", "");
      return;
    }
    const std::optional<Role> role = accepted_.Find(key);
    if (!role) {
      Refuse(View(request[kAddressFrame]));
      Reply(socket, request_id, kRefused, "key not accepted", "");
      return;
    }
    Reply(socket, request_id, kAccepted, "OK", RoleName(*role));
  }

  void Refuse(std::string_view address) {
    AccessCounters::Count(counters_.refused_handshakes);
    if (logged_.size() >= kLoggedAddressesMax) {
      if (!told_full_) {
        std::fprintf(stderr,
                     "quillo: refused peers from more than %zu addresses; further refusals are "
                     "only counted\n",
                     kLoggedAddressesMax);
        told_full_ = true;
      }
      return;
    }
    if (!logged_.emplace(address).second) return;
    std::fprintf(stderr, "quillo: refused a peer at %.*s: its key is not on the client key list\n",
                 static_cast<int>(address.size()), address.data());
  }

  static void Reply(zmq::socket_t &socket, std::string_view request_id, std::string_view status,
                    std::string_view text, std::string_view user_id) {
    const std::string_view frames[] = {kZapVersion, request_id, status, text, user_id, ""};
    for (size_t i = 0; i < std::size(frames); ++i) {
      const bool last = i + 1 == std::size(frames);
      (void)socket.send(zmq::buffer(frames[i].data(), frames[i].size()),
                        last ? zmq::send_flags::none : zmq::send_flags::sndmore);
    }
  }

  KeyList accepted_;
  AccessCounters &counters_;
  std::set<std::string, std::less<>> logged_;
  bool told_full_ = false;
};

}  // namespace

std::unique_ptr<Authenticator> Authenticator::Start(zmq::context_t &context, KeyList accepted,
                                                    AccessCounters &counters, std::string *error) {
  std::unique_ptr<Authenticator> authenticator(new Authenticator());
  try {
    zmq::socket_t socket(context, zmq::socket_type::rep);
    socket.set(zmq::sockopt::linger, 0);
    socket.bind(kZapEndpoint);
    authenticator->thread_ =
        std::thread([handler = ZapHandler(std::move(accepted), counters),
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
  if (thread_.joinable()) thread_.join();
}

}  // namespace quillo
