// test_endpoints.h: endpoints that no other test uses at the same time.
//
// An ipc endpoint lies in a fresh temporary directory, removed afterwards;
// a tcp endpoint takes a free loopback port.
#ifndef QUILLO_TEST_ENDPOINTS_H_
#define QUILLO_TEST_ENDPOINTS_H_

#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "testing/loopback_port.h"
#include "testing/temp_dir.h"

namespace quillo::testing {

enum class Transport { kIpc, kTcp };

inline std::string MakeEndpoint(Transport transport, const TempDir &dir) {
  return transport == Transport::kIpc ? "ipc://" + dir.path() + "/quillo.sock"
                                      : FreeLoopbackEndpoint();
}

inline std::string TransportName(const ::testing::TestParamInfo<Transport> &info) {
  return info.param == Transport::kIpc ? "Ipc" : "Tcp";
}

inline void PrintTo(Transport transport, std::ostream *out) {
  *out << (transport == Transport::kIpc ? "ipc" : "tcp");
}

}  // namespace quillo::testing

#endif  // QUILLO_TEST_ENDPOINTS_H_
