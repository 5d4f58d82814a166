// connection.h: varctl's connection to a host, a client of libvarclient
// that sends texts as given (the host judges them), and what the client's
// answers come to as outcomes.
//
// varctl builds no request of its own: every call is a typed function of
// var_client.h. Only a text longer than a fixed block of its request is
// refused here before anything is sent; the host judges every other text.
#ifndef VARCTL_CONNECTION_H_
#define VARCTL_CONNECTION_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "outcome.h"
#include "quillo_protocol.h"
#include "result_codes/field_limits.h"
#include "var_client.h"

namespace varctl {

// A variable, by id unless the id is 0, then by name.
struct VarTarget {
  int32_t id = 0;
  std::string name;
};

struct WatchCloser {
  void operator()(var_watch *watch) const { var_watch_close(watch); }
};
using WatchHandle = std::unique_ptr<var_watch, WatchCloser>;

class Connection {
 public:
  Connection() = default;
  ~Connection() { var_client_close(client_); }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // A failure is a usage outcome for a bad endpoint or key file. With a key
  // file (and the server's public-key file) the client speaks CURVE.
  Outcome Open(const std::string &endpoint, int timeout_ms, const std::string &key_file,
               const std::string &server_key_file);
  // A watch of the same host, with the same keys and timeout.
  Outcome OpenWatch(WatchHandle *watch) const;

  var_client *client() const { return client_; }
  // What a typed function's answer comes to.
  Outcome Check(int32_t rc) const;
  // What a watch's answer comes to (it has no reply to look into).
  Outcome CheckWatch(int32_t rc) const;
  Outcome Ping(int *server_pid) const;

  // Every variable, in ascending id.
  Outcome List(std::vector<var_info> *records) const;
  // Every variable's state now (type, value, flags), by id.
  Outcome States(std::map<int32_t, var_state> *states) const;
  // A record of var.h with these texts (see FillField).
  static var_info MakeRecord(int32_t id, const std::string &name, const std::string &desc,
                             const std::string &initval, int32_t persist);

 private:
  Outcome HandshakeRefused() const;
  Outcome NotReached(int32_t rc) const;

  var_client *client_ = nullptr;
  std::string endpoint_;
  int timeout_ms_ = 0;
  std::string key_file_;
  std::string server_key_file_;
};

// The outcome of a call that sent these texts: when it refused one
// (VAR_ERR_PARAM, or a text its handler's field could not take), its
// message names the first text over its limit and the limit.
Outcome Judged(Outcome outcome, std::initializer_list<var_results::LimitedText> texts);

// Copies a text into a C field of size bytes: terminated when it is
// shorter, else its first size bytes, which the client sends whole for the
// host to judge as it would the longer text.
void FillField(const std::string &text, char *field, size_t size);

// Copies a text into a fixed block of size bytes with its terminator;
// false, with *outcome saying why, when it does not fit. what: "name", "text".
bool FillBlock(const std::string &text, char *block, size_t size, const char *what,
               Outcome *outcome);

}  // namespace varctl

#endif  // VARCTL_CONNECTION_H_
