// access_policy.cpp: see access_policy.h.
#include "access_policy.h"

#include <arpa/inet.h>

#include <string>

namespace quillo {
namespace {

constexpr std::string_view kReadName = "read";
constexpr std::string_view kWriteName = "write";
constexpr std::string_view kIpcScheme = "ipc://";
constexpr std::string_view kTcpScheme = "tcp://";
constexpr std::string_view kLoopbackInterface = "lo";
// Not bindable by ZeroMQ, which then explains why; it is no exposure either.
constexpr std::string_view kLoopbackName = "localhost";
constexpr unsigned char kLoopbackNet = 127;

// The host part of "host:port", without the brackets of an IPv6 address.
std::string_view HostOf(std::string_view address) {
  // Brackets are looked at first because an IPv6 address has colons of its own: "[::1]:7411" gives
  // "::1". A bracket left open gives an empty host, which matches no name and parses as no
  // address, so the endpoint counts as not local.
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    return close == std::string_view::npos ? std::string_view() : address.substr(1, close - 1);
  }
  const size_t colon = address.rfind(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

bool IsLoopbackHost(std::string_view host) {
  if (host == kLoopbackInterface || host == kLoopbackName) return true;
  // inet_pton needs a terminated string, and a view into the endpoint has no terminator at its
  // end.
  const std::string text(host);
  unsigned char v4[sizeof(in_addr)];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return v4[0] == kLoopbackNet;
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == kLoopbackNet;
}

}  // namespace

std::string_view RoleName(Role role) { return role == Role::kRead ? kReadName : kWriteName; }

std::optional<Role> ParseRole(std::string_view name) {
  if (name == kReadName) return Role::kRead;
  if (name == kWriteName) return Role::kWrite;
  return std::nullopt;
}

bool MayCall(Role role, ProcedureKind kind) {
  return role == Role::kWrite || kind == ProcedureKind::kReads;
}

std::optional<Role> RoleFromUserId(bool keys_required, const char *user_id) {
  // This comes before the null check, so a peer without a user id still writes when no keys are
  // required.
  if (!keys_required) return Role::kWrite;
  if (user_id == nullptr) return std::nullopt;
  return ParseRole(user_id);
}

bool IsLocalEndpoint(std::string_view endpoint) {
  if (endpoint.starts_with(kIpcScheme)) return true;
  if (!endpoint.starts_with(kTcpScheme)) return false;
  return IsLoopbackHost(HostOf(endpoint.substr(kTcpScheme.size())));
}

}  // namespace quillo
