// http_page.cpp: the page's routes, on the HTTP server of cpp-httplib.
#include "http_page.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "embedded_file.h"
#include "http_feed_stream.h"
#include "result_codes/field_limits.h"
#include "result_codes/result_names.h"
#include "var.h"

namespace varpage {
namespace {

using nlohmann::json;

// How long one wait on the feed lasts; also how soon a closed browser or a
// stop is noticed.
constexpr int kFeedWaitMs = 500;
// Each open page holds a worker thread for its event stream. Past this many
// the stream is refused, and the spare workers keep serving everything else.
constexpr int kMostFollowers = 32;
constexpr int kSpareWorkers = 4;
constexpr auto kStartPoll = std::chrono::milliseconds(1);

constexpr int kStatusContinue = 100;
constexpr int kStatusOk = 200;
constexpr int kStatusBadRequest = 400;
constexpr int kStatusForbidden = 403;
constexpr int kStatusMisdirected = 421;
constexpr int kStatusNotFound = 404;
constexpr int kStatusLengthRequired = 411;
constexpr int kStatusPayloadTooLarge = 413;
constexpr int kStatusUnsupportedType = 415;
constexpr int kStatusRangeNotSatisfiable = 416;
constexpr int kStatusRefused = 422;
constexpr int kStatusUnavailable = 503;

// What a program other than the page sends with each write (see FromThePage).
constexpr const char *kWriteHeader = "X-Varhost-Write";

// The page is its own files and nothing else: no outside script, style or
// frame, and no inline script for an injected text to become.
constexpr const char *kContentPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Where index.html takes the snapshot it is served with; the file as it is
// (installed under share/) holds none there, and its page waits for the stream.
constexpr const char *kSnapshotSlot =
    "<script id=\"snapshot\" type=\"application/json\">null</script>";
const std::string kSnapshotOpen = "<script id=\"snapshot\" type=\"application/json\">";

// JSON put inside a script element: a '<' (only ever inside a string) is
// written as its escape, so no text can close the element or open a comment.
std::string ScriptSafe(const std::string &json_text) {
  std::string safe;
  safe.reserve(json_text.size());
  for (const char c : json_text) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  return safe;
}

const char *ContentType(const std::string &name) {
  auto ends_with = [&](const char *suffix) {
    const size_t n = std::strlen(suffix);
    return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
  };
  if (ends_with(".html")) return "text/html; charset=utf-8";
  if (ends_with(".js")) return "text/javascript; charset=utf-8";
  if (ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

const EmbeddedFile *FindFile(const std::string &name) {
  for (const EmbeddedFile *file = kFiles; file->name != nullptr; ++file) {
    if (name == file->name) return file;
  }
  return nullptr;
}

void SetCommonHeaders(httplib::Response &res) {
  res.set_header("Content-Security-Policy", kContentPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
}

void Reply(httplib::Response &res, int status, const json &body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

// A write must come from the page itself: a JSON body (which a foreign
// site's form cannot send without the browser asking first, and nothing here
// answers such a question), and either this page's origin or, from a program
// that names none, the header kWriteHeader, which no cross-site form can set
// and a cross-site script can set only after the same unanswered question.
bool FromThePage(const httplib::Request &req) {
  if (!req.has_header("Origin")) return req.has_header(kWriteHeader);
  return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
}

// A refusal names the code and says what it means.
json CodeReply(int32_t code) {
  json reply = {{"code", code}};
  const var_results::ResultName *entry = var_results::FindResultName(code);
  if (entry == nullptr) return reply;
  reply["name"] = entry->name;
  if (code != VAR_OK) reply["error"] = entry->meaning;
  return reply;
}

void HandleSet(const httplib::Request &req, httplib::Response &res) {
  if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
    Reply(res, kStatusUnsupportedType, {{"error", "the body must be JSON"}});
    return;
  }
  if (!FromThePage(req)) {
    Reply(res, kStatusForbidden,
          {{"error",
            std::string("writes come only from this page, or with the header ") + kWriteHeader}});
    return;
  }
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
      !body.contains("value") || !body["value"].is_string()) {
    Reply(res, kStatusBadRequest, {{"error", "expected {\"name\": TEXT, \"value\": TEXT}"}});
    return;
  }
  const std::string name = body["name"];
  const std::string value = body["value"];
  if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
    Reply(res, kStatusBadRequest, {{"error", "a name or value cannot hold a NUL character"}});
    return;
  }
  // A text the registry would cut short is refused whole, saying which
  // field is over which limit.
  const std::string over = var_results::FirstOverLimit(
      {{var_results::kNameField, name}, {var_results::kValueField, value}});
  if (!over.empty()) {
    json reply = CodeReply(VAR_ERR_PARAM);
    reply["error"] = over;
    Reply(res, kStatusRefused, reply);
    return;
  }
  const int32_t code = set_var(name.c_str(), value.c_str());
  Reply(res, code == VAR_OK ? kStatusOk : kStatusRefused, CodeReply(code));
}

// Holds one of the kMostFollowers places while a page follows the feed.
class FollowerPlace {
 public:
  explicit FollowerPlace(std::atomic<int> &count) : count_(count) {
    taken_ = ++count_ <= kMostFollowers;
  }
  ~FollowerPlace() { --count_; }
  FollowerPlace(const FollowerPlace &) = delete;
  FollowerPlace &operator=(const FollowerPlace &) = delete;
  bool taken() const { return taken_; }

 private:
  std::atomic<int> &count_;
  bool taken_;
};

struct Follower {
  Follower(std::atomic<int> &count, bool writable) : place(count), stream(writable) {}
  FollowerPlace place;
  FeedStream stream;
};

// A Content-Length that is not a number counts as the largest, so that it is refused.
uint64_t ContentLength(const httplib::Request &req) {
  if (!req.has_header("Content-Length")) return 0;
  const std::string text = req.get_header_value("Content-Length");
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : UINT64_MAX;
}

// Only a write carries a body; a request that announces one elsewhere is
// refused before any of it is read.
bool TakesBody(const httplib::Request &req, bool writable) {
  return writable && req.method == "POST" && req.path == "/api/set";
}

bool AnnouncesBody(const httplib::Request &req) { return ContentLength(req) > 0; }

// The page's files are small: one range of one is served, a list of ranges
// (one response part for each, however many overlap) is not.
bool AsksManyRanges(const httplib::Request &req) {
  return req.get_header_value("Range").find(',') != std::string::npos;
}

}  // namespace

class HttpPage::Server {
 public:
  Server(bool writable, const PageAccess &access)
      : writable_(writable),
        allowed_hosts_(access.allowed_hosts),
        http_(access.limits, kMostFollowers + kSpareWorkers) {
    // Told before the client sends a byte of it: a body over the bound is refused at once.
    http_.set_expect_100_continue_handler([](const httplib::Request &req, httplib::Response &res) {
      if (ContentLength(req) <= kBodyBytes) return kStatusContinue;
      res.status = kStatusPayloadTooLarge;
      return kStatusPayloadTooLarge;
    });
    AddRoutes();
  }

  std::string Start(const HttpAddress &address) {
    served_ = address;
    if (address.port == 0) {
      port_ = http_.bind_to_any_port(address.host);
    } else if (http_.bind_to_port(address.host, address.port)) {
      port_ = address.port;
    }
    if (port_ <= 0) return "cannot listen on " + address.host + ":" + std::to_string(address.port);
    thread_ = std::thread([this] {
      http_.listen_after_bind();
      listen_over_ = true;
    });
    // The server ignores a stop that comes before its loop runs, so Start
    // returns only once the loop runs (or ended at once), and Stop always
    // ends it.
    while (!http_.is_running() && !listen_over_) std::this_thread::sleep_for(kStartPoll);
    return "";
  }

  int port() const { return port_; }

  void Stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    http_.stop();
    thread_.join();  // after every connection's handler has returned
  }

 private:
  void AddRoutes() {
    http_.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
      return Screen(req, res) ? httplib::Server::HandlerResponse::Unhandled
                              : httplib::Server::HandlerResponse::Handled;
    });
    http_.set_post_routing_handler(
        [](const httplib::Request &, httplib::Response &res) { SetCommonHeaders(res); });
    http_.Get("/", [this](const httplib::Request &, httplib::Response &res) { ServePage(res); });
    http_.Get(R"(/([a-z]+\.(js|css)))", [](const httplib::Request &req, httplib::Response &res) {
      ServeFile(req.matches[1], res);
    });
    http_.Get("/events",
              [this](const httplib::Request &, httplib::Response &res) { StreamFeed(res); });
    if (writable_) http_.Post("/api/set", HandleSet);
  }

  // Whether a request may go on to its route; if not, `res` says why.
  bool Screen(const httplib::Request &req, httplib::Response &res) const {
    // Another site whose name was made to point here must not read the
    // page, nor write through it.
    if (!IsServedHost(req.get_header_value("Host"), served_, allowed_hosts_)) {
      SetCommonHeaders(res);
      Reply(res, kStatusMisdirected,
            {{"error", "this page answers only to the names it is served by"}});
      return false;
    }
    // A write is short and says its length, so that its bound is known before it is read.
    if (req.has_header("Transfer-Encoding")) {
      SetCommonHeaders(res);
      Reply(res, kStatusLengthRequired, {{"error", "a body must come with its Content-Length"}});
      return false;
    }
    if (AnnouncesBody(req) && !TakesBody(req, writable_)) {
      // A read-only page has no route for writes at all.
      const bool no_route = req.method == "POST" && req.path == "/api/set";
      SetCommonHeaders(res);
      Reply(res, no_route ? kStatusNotFound : kStatusPayloadTooLarge,
            {{"error", no_route ? "this page does not write" : "this request takes no body"}});
      return false;
    }
    if (AsksManyRanges(req)) {
      SetCommonHeaders(res);
      Reply(res, kStatusRangeNotSatisfiable, {{"error", "one range at most"}});
      return false;
    }
    return true;
  }

  static void ServeFile(const std::string &name, httplib::Response &res) {
    const EmbeddedFile *file = FindFile(name);
    if (file == nullptr) {
      res.status = kStatusNotFound;
      return;
    }
    res.set_content(file->bytes, file->size, ContentType(name));
  }

  // The page comes with a snapshot in it, so that it shows the registry as
  // soon as it loads, before its stream connects. Without a follower (the
  // library going down) it comes without one and waits for the stream.
  void ServePage(httplib::Response &res) const {
    const EmbeddedFile *file = FindFile("index.html");
    std::string page(file->bytes, file->size);
    FeedStream stream(writable_);
    const size_t slot = page.find(kSnapshotSlot);
    if (stream.ok() && slot != std::string::npos) {
      page.replace(slot, std::strlen(kSnapshotSlot),
                   kSnapshotOpen + ScriptSafe(stream.SnapshotJson()) + "</script>");
    }
    res.set_content(page, ContentType("index.html"));
  }

  void StreamFeed(httplib::Response &res) {
    auto follower = std::make_shared<Follower>(followers_, writable_);
    if (!follower->place.taken() || !follower->stream.ok()) {
      res.status = kStatusUnavailable;
      return;
    }
    res.set_chunked_content_provider(
        "text/event-stream", [this, follower](size_t, httplib::DataSink &sink) {
          if (stopping_) return false;
          const std::string message = follower->stream.Next(kFeedWaitMs);
          return !message.empty() && !stopping_ && sink.write(message.data(), message.size());
        });
  }

  const bool writable_;
  const std::vector<std::string> allowed_hosts_;
  LimitedHttpServer http_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listen_over_{false};
  std::atomic<int> followers_{0};
  HttpAddress served_;  // set before the server thread starts
  int port_ = 0;
  std::thread thread_;
};

HttpPage::HttpPage(bool writable, const PageAccess &access)
    : server_(std::make_unique<Server>(writable, access)) {}

HttpPage::~HttpPage() { Stop(); }

std::string HttpPage::Start(const HttpAddress &address) { return server_->Start(address); }

int HttpPage::port() const { return server_->port(); }

void HttpPage::Stop() { server_->Stop(); }

}  // namespace varpage
