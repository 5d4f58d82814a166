// remote_vars.h: libvar's eleven remote procedures, as calls on a client.
//
// Each function packs its request in the order the procedure's handler pops
// it, and unpacks the reply in the order the handler pushes it. Texts are
// sent as given, so that the handlers judge them; only the fixed 256-byte
// blocks of "wait_int_var" and "setd_var" are refused here when the text
// cannot fit with its terminator.
#ifndef VARCTL_REMOTE_VARS_H_
#define VARCTL_REMOTE_VARS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "outcome.h"
#include "quillo_client.h"

namespace varctl {

struct VarRecord {
  int32_t id = 0;
  std::string name;
  std::string desc;
  std::string initval;
  int32_t persist = 0;
};

class RemoteVars {
 public:
  // Opens the client; a failure is a usage outcome for a bad endpoint or
  // key file. With a key file (and the server's public-key file) the client
  // authenticates with CURVE.
  Outcome Open(const std::string &endpoint, int timeout_ms, const std::string &key_file = "",
               const std::string &server_key_file = "");

  Outcome CreateVar(const VarRecord &record, int32_t *id);
  Outcome UpdateVar(const VarRecord &record);
  Outcome GetVarInfo(int32_t id, VarRecord *record);  // record->id is left as it was
  Outcome GetVarList(std::vector<VarRecord> *records);
  // An id of 0 means no variable has the name; it is answered as VAR_ERR_NOT_FOUND.
  Outcome GetVarId(const std::string &name, int32_t *id);
  Outcome SetVar(const std::string &name, const std::string &text);
  Outcome GetVar(const std::string &name, std::string *value);
  Outcome WaitIntVar(const std::string &name, int32_t expected);
  Outcome SetdVar(int32_t id, const std::string &text);
  Outcome GetdVar(int32_t id, std::string *value);
  Outcome WaitdIntVar(int32_t id, int32_t expected);
  Outcome Ping(int *server_pid);

  // The endpoint of the host's publish socket (quillo.publisher).
  Outcome PublishEndpoint(std::string *endpoint);
  // The key files the client was opened with; empty without keys.
  const std::string &key_file() const { return key_file_; }
  const std::string &server_key_file() const { return server_key_file_; }

  // Sends the request; kOk when the procedure ran and its reply is in *reply.
  Outcome Call(const quillo::Request &request, quillo::Reply *reply);

 private:
  Outcome HandshakeRefused() const;
  // Calls a procedure whose reply is one result code and nothing else.
  Outcome CallForResult(const quillo::Request &request);

  quillo::Client client_;
  std::string key_file_;
  std::string server_key_file_;
};

}  // namespace varctl

#endif  // VARCTL_REMOTE_VARS_H_
