// serving_check.h: whether this very process answers on its endpoint.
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
// secret_key_file, which it accepts as a reader.
std::string CheckServing(const std::string &endpoint, const std::string &secret_key_file);

}  // namespace varhost

#endif  // VARHOST_SERVING_CHECK_H_
