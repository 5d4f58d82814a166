// test_endpoints.h: endpoints that no other test uses at the same time.
//
// An ipc endpoint lies in a fresh temporary directory, removed afterwards;
// a tcp endpoint takes a loopback port that the kernel has just handed out.
#ifndef QUILLO_TEST_ENDPOINTS_H_
#define QUILLO_TEST_ENDPOINTS_H_

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <zmq.hpp>

namespace quillo::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillo-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

enum class Transport { kIpc, kTcp };

// A port the kernel picked for a socket that is closed again at once; the
// short window in which another process could take it is accepted.
inline std::string FreeTcpEndpoint() {
  zmq::context_t context;
  zmq::socket_t probe(context, zmq::socket_type::router);
  probe.set(zmq::sockopt::linger, 0);
  probe.bind("tcp://127.0.0.1:*");
  return probe.get(zmq::sockopt::last_endpoint);
}

inline std::string MakeEndpoint(Transport transport, const TempDir &dir) {
  return transport == Transport::kIpc ? "ipc://" + dir.path() + "/quillo.sock" : FreeTcpEndpoint();
}

inline std::string TransportName(const ::testing::TestParamInfo<Transport> &info) {
  return info.param == Transport::kIpc ? "Ipc" : "Tcp";
}

inline void PrintTo(Transport transport, std::ostream *out) {
  *out << (transport == Transport::kIpc ? "ipc" : "tcp");
}

}  // namespace quillo::testing

#endif  // QUILLO_TEST_ENDPOINTS_H_
