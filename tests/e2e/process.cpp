// process.cpp: fork and exec with pipes, bounded waits, and a free port.
#include "tests/e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

long long NowMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Starts argv with stdout on a pipe, and stderr on a pipe too or, when
// err_fd is null, appended to err_file; stdin is /dev/null.
pid_t Spawn(const std::vector<std::string> &argv, int *out_fd, int *err_fd,
            const std::string &err_file = "") {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  if (err_fd == nullptr) {
    err[0] = -1;
    err[1] = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  } else if (pipe2(err, O_CLOEXEC) != 0) {
    err[0] = err[1] = -1;
  }
  if (err[1] < 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  *out_fd = out[0];
  if (err_fd != nullptr) *err_fd = err[0];
  return pid;
}

bool ReadSome(int fd, std::string *into) {
  char buffer[4096];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) into->append(buffer, n);
  return n > 0 || (n < 0 && errno == EINTR);
}

int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Waits for the child until the deadline; kills it past the deadline.
int Reap(pid_t pid, long long deadline) {
  int status = 0;
  while (true) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return ExitCodeOf(status);
    if (done < 0) return -1;
    if (NowMs() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
}

}  // namespace

Outcome RunProgram(const std::vector<std::string> &argv, int timeout_ms) {
  Outcome outcome;
  int out_fd = -1, err_fd = -1;
  const pid_t pid = Spawn(argv, &out_fd, &err_fd);
  if (pid < 0) return outcome;
  const long long deadline = NowMs() + timeout_ms;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0 && NowMs() < deadline) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (pollfd &p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) continue;
      if (!ReadSome(p.fd, p.fd == out_fd ? &outcome.out : &outcome.err)) {
        close(p.fd);
        p.fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd &p : fds)
    if (p.fd >= 0) close(p.fd);
  outcome.exit_code = Reap(pid, deadline);
  return outcome;
}

HostProcess::~HostProcess() {
  if (pid_ > 0) Stop();
}

bool HostProcess::Start(const std::vector<std::string> &argv, const std::string &log_file,
                        int timeout_ms) {
  output_.clear();
  pid_ = Spawn(argv, &stdout_fd_, nullptr, log_file);
  if (pid_ < 0) return false;
  const long long deadline = NowMs() + timeout_ms;
  while (output_.find("serving") == std::string::npos) {
    if (NowMs() > deadline) return false;
    pollfd p = {stdout_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && !ReadSome(stdout_fd_, &output_)) return false;
  }
  return true;
}

int HostProcess::Stop(int timeout_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  const int code = Reap(pid_, NowMs() + timeout_ms);
  pid_ = -1;
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  return code;
}

// Ports below the kernel's ephemeral range (32768 and up) are never handed
// out as the source port of an outgoing connection, so a port found free here
// stays free until a host binds it, unless another test takes it first; the
// start of the search differs between test processes to make that rare.
int FreeLoopbackPort() {
  constexpr int kFirst = 20000;
  constexpr int kCount = 12000;
  static int next = static_cast<int>(getpid() * 131 % kCount);
  for (int tries = 0; tries < kCount; ++tries) {
    const int port = kFirst + next;
    next = (next + 1) % kCount;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
  return -1;
}
