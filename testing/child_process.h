// child_process.h: runs a program of ours from a test, with its output
// captured, and never waits on it past a guard.
#ifndef TESTING_CHILD_PROCESS_H_
#define TESTING_CHILD_PROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char **environ;

// Generous: reached only when something hangs.
constexpr std::chrono::seconds kProcessGuard(30);

class Child {
 public:
  explicit Child(const std::vector<std::string> &argv) {
    int out[2], err[2];
    // Close-on-exec, so that children started at the same time from other
    // threads do not hold these pipes open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char *> args;
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }

  // The next line of its stdout, without the newline; empty at the end or
  // when the guard runs out.
  std::string ReadLine() {
    const auto deadline = std::chrono::steady_clock::now() + kProcessGuard;
    for (;;) {
      const size_t newline = out_.find('\n', out_taken_);
      if (newline != std::string::npos) {
        std::string line = out_.substr(out_taken_, newline - out_taken_);
        out_taken_ = newline + 1;
        return line;
      }
      if (!Pump(deadline)) return {};
    }
  }

  // Reads everything until it exits; its exit status, or -1 when it was
  // killed by a signal or outlived the guard.
  int Finish() {
    const auto deadline = std::chrono::steady_clock::now() + kProcessGuard;
    while (Pump(deadline)) {
    }
    if (pid_ <= 0) return -1;
    if (out_fd_ >= 0 || err_fd_ >= 0) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Everything not yet taken by ReadLine.
  std::string out() const { return out_.substr(out_taken_); }
  const std::string &err() const { return err_; }

 private:
  // Reads what is ready; false when both pipes are at their end or time is up.
  bool Pump(std::chrono::steady_clock::time_point deadline) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    Drain(fds[0], &out_fd_, &out_);
    Drain(fds[1], &err_fd_, &err_);
    return true;
  }

  static void Drain(const pollfd &fd, int *own, std::string *into) {
    if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buffer[4096];
    const ssize_t got = read(fd.fd, buffer, sizeof buffer);
    if (got > 0) {
      into->append(buffer, static_cast<size_t>(got));
    } else {
      close(*own);
      *own = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  size_t out_taken_ = 0;
  std::string err_;
};

struct Finished {
  int status;
  std::string out;
  std::string err;
};

inline Finished RunToEnd(const std::vector<std::string> &argv) {
  Child child(argv);
  const int status = child.Finish();
  return {status, child.out(), child.err()};
}

#endif  // TESTING_CHILD_PROCESS_H_
