// connection.cpp: see connection.h.
#include "connection.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "endpoint_probe/endpoint_probe.h"
#include "key_file.h"
#include "quillo_protocol.h"

namespace varctl {
namespace {

// Room for the first answer of a listing; a longer one is asked again with room.
constexpr int32_t kFirstListRoom = 256;
constexpr int32_t kSnapshotPage = 1000;  // the most the host sends at once

// Relies on how the codes are numbered: QUILLO_ERR_ARGUMENT and everything below it belong to the
// transport, everything above is a result of the request.
bool IsTransportCode(int32_t rc) { return rc <= QUILLO_ERR_ARGUMENT; }

constexpr std::string_view kRefused = "connection refused";

const std::string kLongerThanField = "a text is longer than its field allows (at most " +
                                     std::to_string(VAR_TEXT_SIZE - 1) + " characters)";

// Why the key files cannot be used, read again for the message.
Outcome KeyProblem(const std::string &key_file, const std::string &server_key_file) {
  if (key_file.empty() != server_key_file.empty()) {
    return Outcome::Usage(
        "--key and --server-key go together (QUILLO_CLIENT_KEY_FILE and QUILLO_SERVER_KEY_FILE)");
  }
  quillo::CurveKey key;
  // Stands when neither read below gives a reason of its own.
  std::string error = "the key files cannot be used";
  // The second file is read only if the first could be, so the message names the first problem.
  // The key itself is not used.
  if (quillo::ReadSecretKeyFile(key_file, &key, &error))
    (void)quillo::ReadPublicKeyFile(server_key_file, &key, &error);
  return Outcome::Usage(error);
}

}  // namespace

Outcome Judged(Outcome outcome, std::initializer_list<var_results::LimitedText> texts) {
  // Only these outcomes can come from a text over its limit; any other keeps its message, even if
  // a text happens to be long.
  const bool refused = outcome.over_limit ||
                       (outcome.kind == Outcome::Kind::kResult && outcome.code == VAR_ERR_PARAM);
  if (!refused) return outcome;
  const std::string over = var_results::FirstOverLimit(texts);
  // Only the message is replaced. Kind and code stay, so the exit status does not depend on which
  // text was found.
  if (!over.empty()) outcome.message = over;
  return outcome;
}

void FillField(const std::string &text, char *field, size_t size) {
  const std::string kept = text.c_str();  // a text goes out up to its first NUL
  const size_t length = std::min(kept.size(), size);
  std::memcpy(field, kept.data(), length);
  // A text of size bytes or more fills the field and leaves no terminator, so a reader must stop
  // at the field's size. In a 256-byte field 255 characters still get their NUL.
  if (length < size) field[length] = '\0';
}

// Unlike FillField this never shortens: a text that does not fit with its terminator, or that
// holds a NUL, is refused and the block is left untouched.
bool FillBlock(const std::string &text, char *block, size_t size, const char *what,
               Outcome *outcome) {
  if (text.size() < size && text.find('\0') == std::string::npos) {
    std::memcpy(block, text.c_str(), text.size() + 1);
    return true;
  }
  *outcome = Outcome::Usage(std::string("the ") + what + " does not fit the " +
                            std::to_string(size) + "-byte block of this request (at most " +
                            std::to_string(size - 1) + " characters)");
  return false;
}

Outcome Connection::Open(const std::string &endpoint, int timeout_ms, const std::string &key_file,
                         const std::string &server_key_file) {
  // Half a pair of keys is refused before any connection is tried; past this point key_file alone
  // tells whether keys are in use.
  if (key_file.empty() != server_key_file.empty()) return KeyProblem(key_file, server_key_file);
  const int32_t rc = key_file.empty()
                         ? var_client_open(endpoint.c_str(), timeout_ms, &client_)
                         : var_client_open_with_keys(endpoint.c_str(), timeout_ms, key_file.c_str(),
                                                     server_key_file.c_str(), &client_);
  if (rc == VAR_OK) {
    var_client_send_texts_as_given(client_, 1);
    // Remembered only on success. OpenWatch opens a connection of its own from these values, so it
    // needs a successful Open first.
    endpoint_ = endpoint;
    timeout_ms_ = timeout_ms;
    key_file_ = key_file;
    server_key_file_ = server_key_file;
    return Outcome::Ok();
  }
  if (rc == QUILLO_ERR_ENDPOINT || rc == QUILLO_ERR_ARGUMENT) {
    return Outcome::Usage("cannot use the endpoint \"" + endpoint +
                          "\": it must be tcp://HOST:PORT or ipc://PATH");
  }
  // The client gives only a code, so the files are read again to find out what is wrong with them.
  if (rc == QUILLO_ERR_KEY) return KeyProblem(key_file, server_key_file);
  return Outcome::NoAnswer(rc);
}

Outcome Connection::OpenWatch(WatchHandle *watch) const {
  // Starts as null, so an open that sets nothing leaves the handle empty.
  var_watch *opened = nullptr;
  const int32_t rc = key_file_.empty() ? var_watch_open(endpoint_.c_str(), timeout_ms_, &opened)
                                       : var_watch_open_with_keys(
                                             endpoint_.c_str(), timeout_ms_, key_file_.c_str(),
                                             server_key_file_.c_str(), &opened);
  watch->reset(opened);
  return CheckWatch(rc);
}

// Turns the code of the latest request on client_ into an outcome. The order of the tests matters:
// what the server replied is judged before the code is read as a transport failure.
Outcome Connection::Check(int32_t rc) const {
  if (rc == VAR_OK) return Outcome::Ok();
  int32_t status = 0, code = 0;
  // This describes the last request on the client, so Check must be called before another request
  // is made.
  const bool replied = var_client_last_reply(client_, &status, &code) == 1;
  // A handler whose pop found a text over the field's 255 characters: the
  // command line's text does not fit, which the exit status says as for any
  // other text that does not fit.
  if (replied && status == QUILLO_ERR_HANDLER && code == QUILLO_ERR_TOO_LONG) {
    Outcome too_long = Outcome::Usage(kLongerThanField);
    // Tells Judged to look for the text that is too long, although the outcome is a usage error
    // and not a result.
    too_long.over_limit = true;
    return too_long;
  }
  if (replied && status != QUILLO_OK) return Outcome::Server(status, code);
  if (rc == QUILLO_ERR_REFUSED) return HandshakeRefused();
  if (rc == QUILLO_ERR_BAD_REPLY) return Outcome::Server(rc, 0);
  // Once the server has replied with a good status, the code is the request's own result, whatever
  // its number.
  if (replied || !IsTransportCode(rc)) return Outcome::Result(rc);
  // No reply came, so the text never left this side; this is the caller's input and not a
  // connection failure.
  if (rc == QUILLO_ERR_TOO_LONG || rc == QUILLO_ERR_FULL) {
    return Outcome::Usage("a text is too long for the transport (at most " +
                          std::to_string(QUILLO_ITEM_MAX) + " bytes)");
  }
  return NotReached(rc);
}

// The client library tells a refused connection at once, and says so.
Outcome Connection::NotReached(int32_t rc) const {
  Outcome outcome = Outcome::NoAnswer(rc);
  const std::string why = var_client_last_error(client_);
  // Matched at the end of the client's message, so whatever stands before it does not matter.
  // Other failures keep the general message for the code.
  if (rc == VAR_CLIENT_ERR_TRANSPORT && why.ends_with(kRefused)) outcome.message = kRefused;
  return outcome;
}

// The watch does not use client_, so the last reply and last error kept there say nothing about
// it. The code alone has to decide, unlike in Check.
Outcome Connection::CheckWatch(int32_t rc) const {
  if (rc == VAR_OK) return Outcome::Ok();
  if (rc == QUILLO_ERR_REFUSED) return HandshakeRefused();
  if (rc == QUILLO_ERR_BAD_REPLY || rc == QUILLO_ERR_UNKNOWN || rc == QUILLO_ERR_HANDLER ||
      rc == QUILLO_ERR_DENIED)
    return Outcome::Server(rc, 0);
  if (!IsTransportCode(rc)) return Outcome::Result(rc);
  // The watch's own client found nobody listening, or the connection failed otherwise.
  Outcome outcome = Outcome::NoAnswer(rc);
  // There is no error text to read for the watch, so the endpoint itself is probed for the
  // message.
  if (rc == VAR_CLIENT_ERR_TRANSPORT) outcome.message = var_probe::NobodyListens(endpoint_);
  return outcome;
}

// The pid is written on failure too, and is 0 unless the client filled it in.
Outcome Connection::Ping(int *server_pid) const {
  int32_t pid = 0;
  const int32_t rc = var_client_ping(client_, &pid);
  *server_pid = pid;
  if (rc == QUILLO_OK) return Outcome::Ok();
  // Only these two mean that no answer came. Apart from a refused handshake, the other failures
  // are reported as the server's.
  if (rc == QUILLO_ERR_TIMEOUT || rc == QUILLO_ERR_TRANSPORT) return NotReached(rc);
  if (rc == QUILLO_ERR_REFUSED) return HandshakeRefused();
  return Outcome::Server(rc, 0);
}

// A peer without keys had none to refuse: the server needs some, or has all
// the peers it takes and cut this one off before a word.
Outcome Connection::HandshakeRefused() const {
  Outcome refused = Outcome::Server(QUILLO_ERR_REFUSED, 0);
  if (key_file_.empty()) {
    refused.message =
        "the server closed the connection during the handshake: it requires keys (--key and "
        "--server-key), or serves as many peers as it takes";
  }
  return refused;
}

Outcome Connection::List(std::vector<var_info> *records) const {
  // Filled with blank records to give the client room to write into. After a failure the contents
  // mean nothing.
  records->assign(kFirstListRoom, var_info{});
  for (;;) {
    int32_t count = 0;
    const int32_t rc = var_client_get_var_list(client_, records->data(),
                                               static_cast<int32_t>(records->size()), &count);
    if (rc != VAR_OK) return Check(rc);
    // The count is the number of records there are, not the number that fitted. With 300 the first
    // round resizes to 300 and asks again; if the list has grown by then, another round follows.
    const bool fitted = static_cast<size_t>(count) <= records->size();
    records->resize(static_cast<size_t>(count));
    if (fitted) return Outcome::Ok();
  }
}

// The host answers a snapshot in pages of ascending ids.
Outcome Connection::States(std::map<int32_t, var_state> *states) const {
  std::vector<var_state> page(kSnapshotPage);
  int32_t after = 0;
  // Starts at 1 so that the first page is always asked for; after that the host's answer decides.
  for (int32_t more = 1; more != 0;) {
    int32_t count = 0;
    var_feed_point point{};
    const int32_t rc =
        var_client_snapshot(client_, after, page.data(), kSnapshotPage, &count, &more, &point);
    if (rc != VAR_OK) return Check(rc);
    for (int32_t i = 0; i < count; ++i) (*states)[page[i].id] = page[i];
    // An empty page has no last id to go on from. Without this the next line would read before the
    // start of the page.
    if (count == 0) break;
    // Ids ascend, so the last one is the highest seen and the next page starts after it. With 1500
    // variables the first page brings 1000 and the second 500.
    after = page[count - 1].id;
  }
  return Outcome::Ok();
}

var_info Connection::MakeRecord(int32_t id, const std::string &name, const std::string &desc,
                                const std::string &initval, int32_t persist) {
  // Zeroed first, because FillField writes no further than the terminator and the rest of each
  // field would otherwise be undefined.
  var_info record = {};
  record.id = id;
  record.persist = persist;
  FillField(name, record.name, sizeof record.name);
  FillField(desc, record.desc, sizeof record.desc);
  FillField(initval, record.initval, sizeof record.initval);
  return record;
}

}  // namespace varctl
