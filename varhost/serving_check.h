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
std::string CheckServing(const std::string &endpoint);

// Before serving: empty unless a live server answers on the endpoint's ipc
// socket file. Binding an ipc path takes it over silently, so a second host
// would leave the first running unreachable; a socket file that nobody
// answers on is stale and may be taken. (A tcp port in use fails the bind,
// which CheckServing reports.)
std::string CheckEndpointFree(const std::string &endpoint);

}  // namespace varhost

#endif  // VARHOST_SERVING_CHECK_H_
