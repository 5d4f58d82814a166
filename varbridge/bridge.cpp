// bridge.cpp: the bridge's loop.
#include "bridge.h"

#include <cstring>
#include <iostream>

#include "wall_clock.h"

namespace varbridge {

namespace {

constexpr int kHostWaitMs = 50;    // the longest a round waits for the host's changes
constexpr int kBusyServiceMs = 5;  // a round's wait for the broker while output is pending
constexpr int kHostRetryMs = 500;  // between attempts while the host does not answer
constexpr std::chrono::milliseconds kDeathLinger{1000};  // to write the death before leaving
constexpr size_t kListSlack = 64;  // room for variables created while the list is read

void Say(const std::string &text) { std::cerr << "varbridge: " << text << std::endl; }

std::string CodeText(int32_t code) {
  const char *name = var_client_result_name(code);
  return (name != nullptr ? std::string(name) : std::string("code")) + " (" + std::to_string(code) +
         ")";
}

// Reads a fixed-size char array from the client library without running past it. strnlen stops at
// the first NUL or at size, so a four-byte field holding "abcd" with no NUL yields those four
// characters.
std::string Bounded(const char *text, size_t size) {
  return std::string(text, strnlen(text, size));
}

}  // namespace

// Only a message let through moves last_, so refused calls do not prolong the silence. Calls at
// 10.0, 10.6 and 11.2 seconds, the first one allowed, give yes, no, yes.
bool LogThrottle::Allow() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ < std::chrono::seconds(1)) return false;
  last_ = now;
  return true;
}

// The three arguments are kept as references, so they must outlive the bridge.
Bridge::Bridge(const BridgeSettings &settings, TopicFormat &format, MqttSession &session)
    : settings_(settings), format_(format), session_(session) {}

// An Open that got the watch but not the writer leaves the watch for this to close.
Bridge::~Bridge() {
  var_client_close(writer_);
  var_watch_close(watch_);
}

// Empty settings are passed on as null pointers. The writer is tried only once the watch is open,
// so rc names the first of the two that failed.
bool Bridge::Open(std::string *error) {
  const char *endpoint = settings_.endpoint.empty() ? nullptr : settings_.endpoint.c_str();
  const char *key = settings_.key_file.empty() ? nullptr : settings_.key_file.c_str();
  const char *server_key =
      settings_.server_key_file.empty() ? nullptr : settings_.server_key_file.c_str();
  int32_t rc = var_watch_open_with_keys(endpoint, settings_.timeout_ms, key, server_key, &watch_);
  if (rc == VAR_OK) {
    rc = var_client_open_with_keys(endpoint, settings_.timeout_ms, key, server_key, &writer_);
  }
  if (rc != VAR_OK) {
    const char *text = var_client_result_text(rc);
    *error =
        "cannot follow the host: " + std::string(text != nullptr ? text : "") + " " + CodeText(rc);
    return false;
  }
  return true;
}

// The order within a round matters. Birth runs before ReadHost to answer a new connection or a
// rebirth request at once, and again after it so that a walk which ended in this round is
// published without waiting for the next. The stop flag is looked at only between rounds, so a
// round under way is finished first.
void Bridge::Run(const volatile std::sig_atomic_t &stop) {
  while (stop == 0) {
    ServeBroker();
    TakeMessages();
    Birth();
    ReadHost();
    Birth();
  }
  if (session_.connected()) {
    Die();
    session_.Disconnect(kDeathLinger);  // JSON stays connected after a death; not here
  }
  Say("stopped; " + std::to_string(refused_messages_ + session_.refused_messages()) +
      " incoming messages refused, " + std::to_string(ignored_writes_) + " writes ignored");
}

void Bridge::ServeBroker() {
  // No connection is begun while the host is away. A format that stays connected through a death
  // therefore keeps its connection, but once that is lost it waits for the host to come back.
  if (host_up_ && session_.ConnectDue()) {
    // Tells the format whether the attempt that carried the last will led to a connection. If the
    // count was 2 when that will was made and is 3 now, it did; if it is still 2, it did not.
    const bool accepted = session_.connections() != will_connections_;
    will_connections_ = session_.connections();
    std::string error;
    if (!session_.Connect(format_.NextWill(accepted), &error) && connect_log_.Allow()) {
      Say("cannot connect to the broker: " + error + "; trying again");
    }
  }
  // Only one call in a round really waits. With nothing queued this one returns at once and
  // ReadHost waits for the host; with output pending this one gives the broker a few milliseconds
  // and ReadHost does not wait.
  session_.Service(session_.idle() ? 0 : kBusyServiceMs);
  // Comparing the count, and not just connected(), also catches a connection that dropped and came
  // back between two looks. The new one needs its own subscriptions and birth.
  if (session_.connected() && session_.connections() != seen_connections_) {
    seen_connections_ = session_.connections();
    Say("connected to the broker " + settings_.broker_url);
    format_.Connected(session_);
    born_ = false;
    birth_due_ = true;
  }
  // Testing born_ makes this run once for each loss, since it clears the flag itself.
  if (!session_.connected() && born_) {
    born_ = false;
    birth_due_ = true;
    Say("lost the broker (" + session_.last_error() + "); following the host meanwhile");
  }
}

void Bridge::TakeMessages() {
  for (const Incoming &message : session_.TakeIncoming()) {
    Take(format_.Interpret(message), message.topic);
  }
  const uint64_t refused = session_.refused_messages();
  // The count seen is stored only when the message goes out, so refusals silenced by the throttle
  // are still reported in a later round. The throttle is shared with Take and Flush, so a message
  // from either can delay this one.
  if (refused != broker_refused_seen_ && refusal_log_.Allow()) {
    broker_refused_seen_ = refused;
    Say("refused " + std::to_string(refused) + " incoming messages so far: larger than " +
        std::to_string(settings_.max_command_bytes) + " bytes, or more than " +
        std::to_string(settings_.session.inbox_messages) + " waiting");
  }
}

// A refusal or a death ends the handling here, but a rebirth request goes on to any writes in the
// same message.
void Bridge::Take(const Request &request, const std::string &topic) {
  if (request.refused) {
    ++refused_messages_;
    if (refusal_log_.Allow()) {
      Say("refused a message on " + topic + " (" + std::to_string(refused_messages_) +
          " so far): " + request.why);
    }
    return;
  }
  if (request.die) {
    Say("the primary host application went offline; ending this connection");
    Die();
    return;
  }
  if (request.rebirth) {
    Say("a rebirth was asked for");
    birth_due_ = true;
  }
  if (!request.is_write) return;
  if (!settings_.write) {
    // Counts messages, however many writes each one holds; the total is told when Run ends.
    if (ignored_writes_++ == 0) {
      Say(std::string(format_.WriteSource()) +
          " writes are ignored: varbridge runs without --write (said once)");
    }
    return;
  }
  for (const CommandWrite &write : request.writes) Write(write);
}

void Bridge::Write(const CommandWrite &write) {
  BridgedVariable *variable = nullptr;
  // The alias is tried first and the name only if that finds nothing. An alias above INT32_MAX,
  // such as 2147483648, cannot be an id and must not be narrowed into one.
  if (write.alias && *write.alias <= static_cast<uint64_t>(INT32_MAX)) {
    variable = registry_.Find(static_cast<int32_t>(*write.alias));
  }
  if (variable == nullptr && !write.name.empty()) variable = registry_.FindName(write.name);
  const std::string source = format_.WriteSource();
  if (variable == nullptr) {
    Say(source + " names no variable: \"" + write.name + "\"" +
        (write.alias ? " alias " + std::to_string(*write.alias) : ""));
    return;
  }
  int32_t rc = VAR_OK;
  std::string why;
  if (!write.text) {
    why = write.why_not;
  } else if ((rc = var_client_setd_var(writer_, variable->id, write.text->c_str())) != VAR_OK) {
    why = CodeText(rc);
  }
  if (why.empty()) return;  // the feed brings the change
  Say(source + " write of " + variable->name + " refused: " + why + "; publishing its value again");
  // The sender may now show a value the host never took, so Flush sends the held one again. As
  // republish_ is a set, several refused writes to one variable in a round cause one republish.
  republish_.insert(variable->id);
}

void Bridge::ReadHost() {
  // While output waits for the broker, the round must come back soon to write it.
  const int wait_ms = session_.idle() ? kHostWaitMs : 0;
  int32_t count = 0;
  const int32_t rc = var_watch_next_many(watch_, events_.data(),
                                         static_cast<int32_t>(events_.size()), wait_ms, &count);
  // Zero events with a non-negative code still means that the host answers; only a negative code
  // counts as an outage.
  if (rc < 0) {
    HostAway(rc);
    return;
  }
  HostBack();
  now_ms_ = NowMs();  // one time for the round: the changes came together
  for (int32_t i = 0; i < count; ++i) Apply(events_[static_cast<size_t>(i)]);
  Flush();
}

void Bridge::Apply(const var_watch_event &event) {
  switch (event.what) {
    case VAR_WATCH_STATE: {
      // A STATE after a finished walk opens a new one. StartWalk clears walked_, so the STATE
      // events that follow add to the same copy until READY.
      if (walked_) StartWalk();  // the first walk starts without a RESYNC
      BridgedVariable variable;
      variable.id = event.event.id;
      variable.type = event.event.type;
      variable.locked = event.locked != 0;
      variable.persist = event.persist != 0;
      variable.name = Bounded(event.event.name, sizeof event.event.name);
      variable.value = Bounded(event.event.value, sizeof event.event.value);
      variable.seq = event.event.seq;
      variable.changed_ms = now_ms_;
      registry_.Put(variable);
      break;
    }
    case VAR_WATCH_READY: FinishWalk(); break;
    case VAR_WATCH_RESYNC:
      Say("the host's changes could not all be followed; reading every variable again");
      StartWalk();
      break;
    case VAR_WATCH_CHANGE: ApplyChange(event.event); break;
    default: break;
  }
}

void Bridge::StartWalk() {
  // Only a whole copy is worth keeping. When a RESYNC interrupts a walk, walked_ is already false
  // and previous_ still holds the last complete registry, which FinishWalk needs to find the names
  // that went away.
  if (walked_) previous_ = std::move(registry_);
  registry_.Clear();
  walked_ = false;
  changes_.clear();
}

void Bridge::FinishWalk() {
  // Must come before previous_ is cleared, because the old descriptions are the fallback when the
  // list cannot be read.
  DescribeAll();
  if (!format_.BirthsOnNewShape()) {
    // Compares by name, since topics are named so. If the old copy held a and b and the new one
    // holds only b, the topic of a is to be cleared.
    for (const auto &[id, variable] : previous_.variables()) {
      if (registry_.FindName(variable.name) == nullptr) vanished_.insert(variable.name);
    }
  }
  previous_.Clear();
  walked_ = true;
  birth_due_ = true;
}

void Bridge::ApplyChange(const var_event &event) {
  const std::string name = Bounded(event.name, sizeof event.name);
  const std::string value = Bounded(event.value, sizeof event.value);
  BridgedVariable *held = registry_.Find(event.id);
  const bool write = event.kind == VAR_CHANGE_WRITE || event.kind == VAR_CHANGE_WAIT;
  // The cheap path: a plain write to a variable of known name and type changes only value, seq and
  // time, and needs no call to the host. Anything else falls through to the reshaping below.
  if (write && held != nullptr && held->type == event.type && held->name == name) {
    held->value = value;
    held->seq = event.seq;
    held->changed_ms = now_ms_;
    changes_.push_back(*held);
    return;
  }
  // A new shape: a create, an update (name, type, description), or a kind
  // of event this bridge does not know. The flags and the description come
  // from the host.
  BridgedVariable fresh = held != nullptr ? *held : BridgedVariable{};
  const std::string old_name = fresh.name;
  fresh.id = event.id;
  fresh.type = event.type;
  fresh.name = name;
  fresh.value = value;
  fresh.seq = event.seq;
  fresh.changed_ms = now_ms_;
  Describe(&fresh);
  const BridgedVariable &stored = registry_.Put(fresh);
  if (format_.BirthsOnNewShape()) {
    birth_due_ = true;
    return;
  }
  // A rename leaves a topic behind under the old name, while the new name must not be cleared by
  // an earlier entry. Renaming a to b and back to a in one round first gives {a}, then {b}, so
  // only b is cleared.
  if (!old_name.empty() && old_name != name) vanished_.insert(old_name);
  vanished_.erase(name);
  changes_.push_back(stored);
}

void Bridge::Describe(BridgedVariable *variable) {
  var_description description = {};
  // On failure the fields stay as they were, which for a known variable means the description and
  // flags copied from the held one.
  if (var_client_describe_var(writer_, variable->id, nullptr, &description) != VAR_OK) return;
  variable->desc = Bounded(description.desc, sizeof description.desc);
  variable->locked = description.locked != 0;
  variable->persist = description.persist != 0;
}

// The snapshot brings no descriptions: one list of every record does.
// Without it, the descriptions known before the walk stay.
void Bridge::DescribeAll() {
  std::vector<var_info> list(registry_.size() + kListSlack);
  int32_t count = 0;
  int32_t rc =
      var_client_get_var_list(writer_, list.data(), static_cast<int32_t>(list.size()), &count);
  // The count can exceed the room given. With 100 variables copied there are 164 slots; a count of
  // 170 leads to a second call with 170.
  if (rc == VAR_OK && static_cast<size_t>(count) > list.size()) {
    list.resize(static_cast<size_t>(count));
    rc = var_client_get_var_list(writer_, list.data(), count, &count);
  }
  if (rc != VAR_OK) {
    Say("cannot read the descriptions: " + CodeText(rc) + "; keeping those known");
    for (const auto &[id, known] : previous_.variables()) {
      if (BridgedVariable *variable = registry_.Find(id)) variable->desc = known.desc;
    }
    return;
  }
  // The count may differ again after the second call, so the smaller number bounds the entries
  // read.
  list.resize(std::min(list.size(), static_cast<size_t>(count)));
  for (const var_info &info : list) {
    if (BridgedVariable *variable = registry_.Find(info.id)) {
      variable->desc = Bounded(info.desc, sizeof info.desc);
    }
  }
}

// Sends the round's changes only on a connection that has had its birth and is due no other.
// Otherwise they can be dropped, because registry_ already holds them.
void Bridge::Flush() {
  if (birth_due_ || !born_ || !session_.connected()) {
    changes_.clear();  // the next birth carries them
    republish_.clear();
    return;
  }
  for (const int32_t id : republish_) {
    if (const BridgedVariable *variable = registry_.Find(id)) changes_.push_back(*variable);
  }
  republish_.clear();
  if (changes_.empty() && vanished_.empty()) return;
  const std::vector<std::string> vanished(vanished_.begin(), vanished_.end());
  const MqttSession::Burst burst(session_);
  const MqttSession::Sent sent = format_.PublishChanges(session_, changes_, vanished);
  // The changes are dropped whatever the result, but vanished_ is emptied only on kQueued. Unlike
  // values, those names are no longer in the registry, so a later birth could not recover them.
  changes_.clear();
  if (sent == MqttSession::Sent::kQueued) {
    vanished_.clear();
  } else if (sent == MqttSession::Sent::kFull) {
    birth_due_ = true;
    if (refusal_log_.Allow()) {
      Say("the broker takes changes slower than they come (queue of " +
          std::to_string(settings_.session.queue_bytes) + " bytes full); a birth follows");
    }
  }
}

void Bridge::Birth() {
  if (!birth_due_ || !walked_ || !host_up_ || !session_.connected() || !format_.BirthAllowed()) {
    return;
  }
  const std::vector<std::string> vanished(vanished_.begin(), vanished_.end());
  const MqttSession::Burst burst(session_);
  // A failure leaves birth_due_ and vanished_ untouched, so the next attempt has all it needs to
  // start over.
  if (!format_.PublishBirth(session_, registry_, vanished)) return;  // tried again next round
  birth_due_ = false;
  born_ = true;
  vanished_.clear();
  changes_.clear();
  Say("birth: published " + std::to_string(registry_.size()) + " variables");
}

void Bridge::HostBack() {
  if (host_up_) return;
  host_up_ = true;
  unreached_code_ = 0;
  birth_due_ = true;
  Say("following the host");
}

// Called on each failed read. The first failure after a good one announces the death; later ones
// with the same code stay silent, and a different code is reported. At startup host_up_ is false
// and the stored code is 0, so the first failure is reported as a host not yet reached.
void Bridge::HostAway(int32_t rc) {
  changes_.clear();
  if (host_up_) {
    host_up_ = false;
    Say("the host does not answer: " + CodeText(rc) + "; publishing the death");
    if (session_.connected()) Die();
    birth_due_ = true;
  } else if (rc != unreached_code_) {
    // Said when the reason changes, not at every attempt.
    const char *text = var_client_result_text(rc);
    const std::string why = std::string(text != nullptr ? text : "no answer") + ", " + CodeText(rc);
    Say(rc == VAR_CLIENT_ERR_REFUSED
            ? "the host refused this bridge's keys (--key, --server-key): " + why + "; trying again"
            : "cannot reach the host: " + why + "; trying again");
  }
  unreached_code_ = rc;
  session_.Service(kHostRetryMs);  // keeps the broker's connection alive while it waits
}

// Leaves a birth due even if the format stays connected, so the variables are published again once
// Birth's conditions hold.
void Bridge::Die() {
  format_.PublishDeath(session_);
  if (format_.DeathDisconnects()) session_.Disconnect(kDeathLinger);
  born_ = false;
  birth_due_ = true;
}

}  // namespace varbridge
