// remote_vars.cpp: see remote_vars.h.
#include "remote_vars.h"

#include "key_file.h"
#include "var.h"

namespace varctl {
namespace {

// The size of the fixed text blocks of "wait_int_var" and "setd_var".
constexpr size_t kBlockSize = VAR_TEXT_SIZE;

// Shared by every reply that lacks an expected item or has one too many; it gives the server exit
// status, not the one for silence.
Outcome BadReply() { return Outcome::Server(QUILLO_ERR_BAD_REPLY, 0); }

// Whether every item was read as expected and none is left over.
bool Finished(const quillo::Reply &reply, int rc) {
  // Callers pass the read itself as rc. It runs before this body, so remaining() already counts
  // without that item.
  return rc == QUILLO_OK && reply.remaining() == 0;
}

// A text padded with NULs to the block's size; false when it does not fit.
bool MakeBlock(const std::string &text, std::string *block) {
  // The block must keep at least one NUL as the end of the text, hence >=: 255 characters fit a
  // 256-byte block, 256 do not. A NUL inside the text would be taken for that end.
  if (text.size() >= kBlockSize || text.find('\0') != std::string::npos) return false;
  *block = text;
  block->resize(kBlockSize, '\0');
  return true;
}

// A usage outcome made before anything is sent, so the server never sees the request.
Outcome TooLongForBlock(const char *what) {
  return Outcome::Usage(std::string("the ") + what + " does not fit the " +
                        std::to_string(kBlockSize) + "-byte block of this request (at most " +
                        std::to_string(kBlockSize - 1) + " characters)");
}

// Reads the leading result and turns a failed one into its outcome.
Outcome ReadResult(quillo::Reply &reply, int32_t *result) {
  // Separates two failures: no readable result is a bad reply, while a readable one other than
  // VAR_OK is the procedure's own answer and keeps its code.
  if (reply.NextInt(result) != QUILLO_OK) return BadReply();
  return *result == VAR_OK ? Outcome::Ok() : Outcome::Result(*result);
}

Outcome ReadValueReply(quillo::Reply &reply, std::string *value) {
  int32_t result = 0;
  Outcome outcome = ReadResult(reply, &result);
  // A failed result must stand alone in the reply; items after it mean that the reply is
  // malformed, which outweighs the code.
  if (!outcome.ok()) return reply.remaining() == 0 ? outcome : BadReply();
  return Finished(reply, reply.NextString(value)) ? Outcome::Ok() : BadReply();
}

// Why the key files cannot be used, read again for the message.
Outcome KeyProblem(const std::string &key_file, const std::string &server_key_file) {
  if (key_file.empty() != server_key_file.empty()) {
    return Outcome::Usage(
        "--key and --server-key go together (QUILLO_CLIENT_KEY_FILE and QUILLO_SERVER_KEY_FILE)");
  }
  quillo::CurveKey key;
  // Stands when neither read below puts a text of its own here.
  std::string error = "the key files cannot be used";
  // The second file is read only if the first is good, so the message names the first problem met.
  // The keys themselves are not used; both reads share one variable.
  if (quillo::ReadSecretKeyFile(key_file, &key, &error))
    (void)quillo::ReadPublicKeyFile(server_key_file, &key, &error);
  return Outcome::Usage(error);
}

}  // namespace

Outcome RemoteVars::Open(const std::string &endpoint, int timeout_ms, const std::string &key_file,
                         const std::string &server_key_file) {
  // Checked before the client opens anything. From here on both names are empty or both are set,
  // so testing key_file alone chooses between the two ways to open.
  if (key_file.empty() != server_key_file.empty()) return KeyProblem(key_file, server_key_file);
  const int rc = key_file.empty() ? client_.Open(endpoint.c_str(), timeout_ms)
                                  : client_.OpenWithKeys(endpoint.c_str(), timeout_ms,
                                                         key_file.c_str(), server_key_file.c_str());
  if (rc == QUILLO_OK) {
    // Kept only after success, because others rely on them: PushFeed::Open joins the publish
    // socket with these files, and HandshakeRefused looks at whether there was a key.
    key_file_ = key_file;
    server_key_file_ = server_key_file;
    return Outcome::Ok();
  }
  if (rc == QUILLO_ERR_ENDPOINT || rc == QUILLO_ERR_ARGUMENT) {
    return Outcome::Usage("cannot use the endpoint \"" + endpoint +
                          "\": it must be tcp://HOST:PORT or ipc://PATH");
  }
  if (rc == QUILLO_ERR_KEY) return KeyProblem(key_file, server_key_file);
  return Outcome::NoAnswer(rc);
}

// The reply is the endpoint alone, without a leading result, so it is read directly instead of
// through ReadValueReply. PushFeed::Open takes any failure here as "no feed".
Outcome RemoteVars::PublishEndpoint(std::string *endpoint) {
  quillo::Reply reply;
  const Outcome outcome = Call(quillo::Request("quillo.publisher"), &reply);
  if (!outcome.ok()) return outcome;
  return Finished(reply, reply.NextString(endpoint)) ? Outcome::Ok() : BadReply();
}

// Sorts out what went wrong on the way: first the client's own error, then the reply's status. Ok
// means only that the handler ran and answered; a result code inside the reply is still unread,
// and the calling method must check it.
Outcome RemoteVars::Call(const quillo::Request &request, quillo::Reply *reply) {
  const int rc = client_.Call(request, reply);
  // The String and Int calls that build a request are not checked where they are made, so a text
  // too long to send is reported here, as a usage error.
  if (rc == QUILLO_ERR_TOO_LONG || rc == QUILLO_ERR_FULL) {
    return Outcome::Usage("a text is too long for the transport (at most " +
                          std::to_string(QUILLO_ITEM_MAX) + " bytes)");
  }
  if (rc == QUILLO_ERR_BAD_REPLY) return BadReply();
  if (rc == QUILLO_ERR_REFUSED) return HandshakeRefused();
  // Must come after the tests above, since it turns every remaining client error into "no answer".
  if (rc != QUILLO_OK) return Outcome::NoAnswer(rc);
  // A handler whose pop found a text over the field's 255 characters: the
  // command line's text does not fit, which the exit status says as for any
  // other text that does not fit.
  if (reply->status() == QUILLO_ERR_HANDLER && reply->code() == QUILLO_ERR_TOO_LONG) {
    return Outcome::Usage("a text is longer than its field allows (at most " +
                          std::to_string(VAR_TEXT_SIZE - 1) + " characters)");
  }
  // Must follow the test for too long a text, which would otherwise end as a server failure. Both
  // numbers are kept, as the message may need the handler's code.
  if (reply->status() != QUILLO_OK) return Outcome::Server(reply->status(), reply->code());
  return Outcome::Ok();
}

// For procedures that answer with a result and nothing more.
Outcome RemoteVars::CallForResult(const quillo::Request &request) {
  quillo::Reply reply;
  Outcome outcome = Call(request, &reply);
  if (!outcome.ok()) return outcome;
  int32_t result = 0;
  outcome = ReadResult(reply, &result);
  // A leftover item turns even VAR_OK into a bad reply.
  return reply.remaining() == 0 ? outcome : BadReply();
}

Outcome RemoteVars::CreateVar(const VarRecord &record, int32_t *id) {
  quillo::Request request("create_var");
  // Items carry no names, so their order is the contract with the handler. The record's id is not
  // sent: the server chooses it and returns it after the result.
  request.String(record.name.c_str()).String(record.desc.c_str()).String(record.initval.c_str());
  request.Int(record.persist);
  quillo::Reply reply;
  Outcome outcome = Call(request, &reply);
  if (!outcome.ok()) return outcome;
  int32_t result = 0;
  outcome = ReadResult(reply, &result);
  if (!outcome.ok()) return reply.remaining() == 0 ? outcome : BadReply();
  return Finished(reply, reply.NextInt(id)) ? Outcome::Ok() : BadReply();
}

Outcome RemoteVars::UpdateVar(const VarRecord &record) {
  quillo::Request request("update_var");
  // Unlike create_var, the id leads here, as it says which variable to change.
  request.Int(record.id).String(record.name.c_str()).String(record.desc.c_str());
  request.String(record.initval.c_str()).Int(record.persist);
  return CallForResult(request);
}

Outcome RemoteVars::GetVarInfo(int32_t id, VarRecord *record) {
  quillo::Reply reply;
  Outcome outcome = Call(quillo::Request("get_var_info").Int(id), &reply);
  if (!outcome.ok()) return outcome;
  int32_t result = 0;
  outcome = ReadResult(reply, &result);
  if (!outcome.ok()) return reply.remaining() == 0 ? outcome : BadReply();
  // The items must be read in the order the server wrote them, and && stops at the first that
  // fails. The record's id is not in this reply and stays as the caller left it.
  const bool read = reply.NextString(&record->name) == QUILLO_OK &&
                    reply.NextString(&record->desc) == QUILLO_OK &&
                    reply.NextString(&record->initval) == QUILLO_OK;
  return read && Finished(reply, reply.NextInt(&record->persist)) ? Outcome::Ok() : BadReply();
}

Outcome RemoteVars::GetVarList(std::vector<VarRecord> *records) {
  quillo::Reply reply;
  Outcome outcome = Call(quillo::Request("get_var_list"), &reply);
  if (!outcome.ok()) return outcome;
  int32_t count = 0;
  // This reply begins with the count, not with a result code, so ReadResult does not apply.
  if (reply.NextInt(&count) != QUILLO_OK || count < 0) return BadReply();
  // Five items per record: a count that the reply cannot hold is a lie.
  constexpr int kItemsPerRecord = 5;
  // Tested before the vector is sized, so a false count cannot cause a huge allocation. With 14
  // items left, 14 / 5 = 2, and a count of 3 is refused. Dividing also avoids the overflow that
  // count * 5 could meet.
  if (count > reply.remaining() / kItemsPerRecord) return BadReply();
  records->assign(static_cast<size_t>(count), VarRecord{});
  for (VarRecord &record : *records) {
    const bool read = reply.NextString(&record.name) == QUILLO_OK &&
                      reply.NextString(&record.desc) == QUILLO_OK &&
                      reply.NextString(&record.initval) == QUILLO_OK &&
                      reply.NextInt(&record.id) == QUILLO_OK &&
                      reply.NextInt(&record.persist) == QUILLO_OK;
    // Leaves the records read so far in the vector; the caller must go by the outcome, not by the
    // size.
    if (!read) return BadReply();
  }
  return reply.remaining() == 0 ? Outcome::Ok() : BadReply();
}

Outcome RemoteVars::GetVarId(const std::string &name, int32_t *id) {
  quillo::Reply reply;
  Outcome outcome = Call(quillo::Request("get_var_id").String(name.c_str()), &reply);
  if (!outcome.ok()) return outcome;
  if (!Finished(reply, reply.NextInt(id))) return BadReply();
  // The procedure answers with a bare id, where 0 means that no variable has the name. Turning it
  // into a result outcome gives the caller the same kind of failure as the other lookups.
  return *id != 0 ? Outcome::Ok() : Outcome::Result(VAR_ERR_NOT_FOUND);
}

Outcome RemoteVars::SetVar(const std::string &name, const std::string &text) {
  return CallForResult(quillo::Request("set_var").String(name.c_str()).String(text.c_str()));
}

Outcome RemoteVars::GetVar(const std::string &name, std::string *value) {
  quillo::Reply reply;
  const Outcome outcome = Call(quillo::Request("get_var").String(name.c_str()), &reply);
  return outcome.ok() ? ReadValueReply(reply, value) : outcome;
}

Outcome RemoteVars::WaitIntVar(const std::string &name, int32_t expected) {
  std::string block;
  // The name travels as a block of fixed size, so its length is checked here first. WaitdIntVar
  // names the variable by id and needs no block.
  if (!MakeBlock(name, &block)) return TooLongForBlock("name");
  return CallForResult(quillo::Request("wait_int_var")
                           .Param(block.data(), static_cast<int>(block.size()))
                           .Int(expected));
}

Outcome RemoteVars::SetdVar(int32_t id, const std::string &text) {
  std::string block;
  // Only the text needs the block; the id goes ahead of it as a plain number.
  if (!MakeBlock(text, &block)) return TooLongForBlock("text");
  return CallForResult(
      quillo::Request("setd_var").Int(id).Param(block.data(), static_cast<int>(block.size())));
}

Outcome RemoteVars::GetdVar(int32_t id, std::string *value) {
  quillo::Reply reply;
  const Outcome outcome = Call(quillo::Request("getd_var").Int(id), &reply);
  return outcome.ok() ? ReadValueReply(reply, value) : outcome;
}

Outcome RemoteVars::WaitdIntVar(int32_t id, int32_t expected) {
  return CallForResult(quillo::Request("waitd_int_var").Int(id).Int(expected));
}

Outcome RemoteVars::Ping(int *server_pid) {
  // Goes straight to the client without a Reply, so its codes are sorted here instead of in Call.
  // The default differs too: a code not listed below counts as a server failure, where Call would
  // report no answer.
  const int rc = client_.Ping(server_pid);
  if (rc == QUILLO_OK) return Outcome::Ok();
  if (rc == QUILLO_ERR_TIMEOUT || rc == QUILLO_ERR_TRANSPORT) return Outcome::NoAnswer(rc);
  if (rc == QUILLO_ERR_REFUSED) return HandshakeRefused();
  return Outcome::Server(rc, 0);
}

// A peer without keys had none to refuse: the server needs some, or has all
// the peers it takes and cut this one off before a word.
Outcome RemoteVars::HandshakeRefused() const {
  Outcome refused = Outcome::Server(QUILLO_ERR_REFUSED, 0);
  // With keys in use the message stays empty, and FailureMessage falls back to the general
  // sentence for the code.
  if (key_file_.empty()) {
    refused.message =
        "the server closed the connection during the handshake: it requires keys (--key and "
        "--server-key), or serves as many peers as it takes";
  }
  return refused;
}

}  // namespace varctl
