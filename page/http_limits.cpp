// http_limits.cpp: see http_limits.h.
#include "http_limits.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace varpage {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 4096;
// Read past the body's bound: a chunked body's size lines, and the library's
// next read, which tells it that the body is over the bound (413), where a
// cut-off read would only look like a broken request (400).
constexpr size_t kBodyReadSlack = 2 * kReadChunk + 1024;
// As long as the library's own write timeout: a visitor who reads nothing
// holds its worker no longer than this per write.
constexpr int kWriteTimeoutMs = 5000;

constexpr const char *kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n"
    "Retry-After: 1\r\n\r\n";
constexpr const char *kHeadersTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";
constexpr const char *kRequestTimeout =
    "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Set on the accept loop's thread while it refuses a connection past the cap.
thread_local bool refusing_connection = false;

// Best effort, never waiting: a refusal must not stall the accept loop.
void SendAndClose(int fd, const char *response) {
  if (response != nullptr)
    (void)send(fd, response, std::strlen(response), MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(fd, SHUT_RDWR);
  close(fd);
}

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd item{fd, events, 0};
  int ready;
  do {
    ready = poll(&item, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void AddressOf(int fd, bool peer, std::string &ip, int &port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto *raw = reinterpret_cast<sockaddr *>(&address);
  if ((peer ? getpeername(fd, raw, &length) : getsockname(fd, raw, &length)) != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (getnameinfo(raw, length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(service);
}

// Where the header block ends in `head` (just past its blank line), or npos.
size_t EndOfHead(std::string_view head) {
  const size_t crlf = head.find("\r\n\r\n");
  const size_t lf = head.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  return crlf < lf ? crlf + 4 : lf + 2;
}

// One request's bytes, read within its deadline and its limits; the library
// parses it from here as from the socket itself.
class RequestStream : public httplib::Stream {
 public:
  enum class Head { kWhole, kTooLarge, kLate, kGone };

  RequestStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // Reads until the blank line that ends the header block.
  Head ReadHead() {
    for (;;) {
      const size_t end = EndOfHead(buffer_);
      if (end != std::string::npos) {
        if (std::count(buffer_.begin(), buffer_.begin() + static_cast<long>(end), '\n') >
            static_cast<long>(kHeaderLines) + 1) {
          return Head::kTooLarge;
        }
        allowance_ = end + kBodyBytes + kBodyReadSlack;
        return Head::kWhole;
      }
      if (buffer_.size() > kHeaderBytes) return Head::kTooLarge;
      if (!WaitFor(fd_, POLLIN, MillisecondsUntil(deadline_))) return Head::kLate;
      char chunk[kReadChunk];
      const ssize_t got = Receive(chunk, std::min(sizeof chunk, kHeaderBytes + 1 - buffer_.size()));
      if (got <= 0) return Head::kGone;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  bool is_readable() const override {
    return taken_ < buffer_.size() || WaitFor(fd_, POLLIN, MillisecondsUntil(deadline_));
  }

  bool is_writable() const override {
    if (!WaitFor(fd_, POLLOUT, kWriteTimeoutMs)) return false;
    // Readable with nothing to read: the visitor has gone.
    char byte;
    return !WaitFor(fd_, POLLIN, 0) || recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  ssize_t read(char *ptr, size_t size) override {
    if (taken_ < buffer_.size()) {
      const size_t n = std::min(size, buffer_.size() - taken_);
      std::memcpy(ptr, buffer_.data() + taken_, n);
      taken_ += n;
      return static_cast<ssize_t>(n);
    }
    if (read_ >= allowance_) return -1;
    return Receive(ptr, std::min(size, allowance_ - read_));
  }

  ssize_t write(const char *ptr, size_t size) override {
    if (!WaitFor(fd_, POLLOUT, kWriteTimeoutMs)) return -1;
    ssize_t put;
    do {
      put = send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (put < 0 && errno == EINTR);
    return put;
  }

  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    AddressOf(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    AddressOf(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // Waits no later than the deadline; -1 when it passed or the read failed.
  ssize_t Receive(char *into, size_t size) {
    if (!WaitFor(fd_, POLLIN, MillisecondsUntil(deadline_))) return -1;
    ssize_t got;
    do {
      got = recv(fd_, into, size, 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) read_ += static_cast<size_t>(got);
    return got;
  }

  const int fd_;
  const Clock::time_point deadline_;
  std::string buffer_;  // the header block, and whatever came with it
  size_t taken_ = 0;    // of buffer_, by the library
  size_t read_ = 0;     // from the socket, in all
  size_t allowance_ = 0;
};

// The library's thread pool, bounded: `workers` threads, and connections
// past `capacity` (served and waiting together) refused at once.
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(int workers, int capacity) : capacity_(static_cast<size_t>(capacity)) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard hold(mutex_);
      if (busy_ + waiting_.size() < capacity_) {
        waiting_.push_back(std::move(fn));
        wake_.notify_one();
        return;
      }
    }
    // The task is the library's "serve this connection"; run here it only refuses it.
    refusing_connection = true;
    fn();
    refusing_connection = false;
  }

  // Serves what waits, then ends every worker.
  void shutdown() override {
    {
      std::lock_guard hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void Work() {
    std::unique_lock hold(mutex_);
    for (;;) {
      wake_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      std::function<void()> task = std::move(waiting_.front());
      waiting_.pop_front();
      ++busy_;
      hold.unlock();
      task();
      hold.lock();
      --busy_;
    }
  }

  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> waiting_;  // guarded by mutex_
  size_t busy_ = 0;                            // guarded by mutex_
  bool stopping_ = false;                      // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace

LimitedHttpServer::LimitedHttpServer(const PageLimits &limits, int workers) : limits_(limits) {
  const int connections = limits.connections;
  const int threads = std::min(workers, connections);
  new_task_queue = [threads, connections] { return new BoundedPool(threads, connections); };
  set_payload_max_length(kBodyBytes);
}

// One request a connection: its deadline is the connection's.
bool LimitedHttpServer::process_and_close_socket(socket_t sock) {
  if (refusing_connection) {
    SendAndClose(sock, kTooManyConnections);
    return false;
  }
  RequestStream stream(sock, Clock::now() + limits_.request_deadline);
  switch (stream.ReadHead()) {
    case RequestStream::Head::kWhole: break;
    case RequestStream::Head::kTooLarge: SendAndClose(sock, kHeadersTooLarge); return false;
    case RequestStream::Head::kLate: SendAndClose(sock, kRequestTimeout); return false;
    case RequestStream::Head::kGone: SendAndClose(sock, nullptr); return false;
  }
  bool closed = false;
  const bool served = process_request(stream, true, closed, nullptr);
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return served;
}

}  // namespace varpage
