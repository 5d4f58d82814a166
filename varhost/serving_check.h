// serving_check.h: whether this very process answers on its endpoint, and
// whether another one does already.
//
// libvar starts the remote-call server inside var_init and reports nothing
// back, so varhost asks the endpoint itself: the server answers a ping
// with its process id, which tells our server from another one that holds
// the endpoint already.
#ifndef VARHOST_SERVING_CHECK_H_
#define VARHOST_SERVING_CHECK_H_

#include <string>

namespace varhost {

// Empty when this process serves on the endpoint; otherwise what is wrong.
// A server that requires keys is asked with its own key pair, the one of
// secret_key_file (empty: no keys), which it accepts as a reader.
std::string CheckServing(const std::string &endpoint, const std::string &secret_key_file);

// Before serving: empty unless a live server answers on the endpoint's ipc
// socket file. Binding an ipc path takes it over silently, so a second host
// would leave the first running unreachable; a socket file that nobody
// answers on is stale and may be taken. (A tcp port in use fails the bind,
// which CheckServing reports.)
std::string CheckEndpointFree(const std::string &endpoint, const std::string &secret_key_file);

}  // namespace varhost

#endif  // VARHOST_SERVING_CHECK_H_
