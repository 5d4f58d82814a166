// endpoint_probe.h: telling at once that nothing listens at an endpoint.
//
// The transport connects lazily, so without a listener a call would only
// fail when its timeout ran out. One plain connect to the endpoint first
// turns "connection refused" (or a socket file that is not there), met
// again and again for a quarter of a second, into the answer. Anything else (a listener, a host
// that does not answer, a name that does not resolve) is left to the call.
#ifndef VAR_ENDPOINT_PROBE_ENDPOINT_PROBE_H_
#define VAR_ENDPOINT_PROBE_ENDPOINT_PROBE_H_

#include <string>

namespace var_probe {

// Why nothing can listen at the endpoint ("connection refused"), or empty.
std::string NobodyListens(const std::string &endpoint);

}  // namespace var_probe

#endif  // VAR_ENDPOINT_PROBE_ENDPOINT_PROBE_H_
