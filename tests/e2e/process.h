// process.h: running the real programs from end-to-end tests: varhost in the
// background, varctl to completion, each with a bound on its time.
#ifndef TESTS_E2E_PROCESS_H_
#define TESTS_E2E_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

struct Outcome {
  int exit_code = -1;  // -1 when killed or timed out
  std::string out;
  std::string err;
};

// Runs a program to its end, killing it after timeout_ms.
Outcome RunProgram(const std::vector<std::string> &argv, int timeout_ms = 20000);

// A varhost serving in the background.
class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess();
  HostProcess(const HostProcess &) = delete;
  HostProcess &operator=(const HostProcess &) = delete;

  // Starts the program, its stderr appended to log_file, and waits (bounded)
  // for its "serving" line on stdout.
  bool Start(const std::vector<std::string> &argv, const std::string &log_file,
             int timeout_ms = 20000);
  // Sends SIGTERM and waits (bounded); the exit code, or -1.
  int Stop(int timeout_ms = 20000);
  const std::string &output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string output_;
};

// A TCP port on the loopback that nothing used a moment ago.
int FreeLoopbackPort();

#endif  // TESTS_E2E_PROCESS_H_
