// workspace.h: the directory a benchmark runs libvar in.
//
// libvar keeps its variable file under the working directory and serves
// remote calls on QUILLO_ENDPOINT; a benchmark moves into a directory of its
// own and serves on a socket file there, so that it neither touches a real
// registry nor competes for a TCP port.
#ifndef BENCH_WORKSPACE_H_
#define BENCH_WORKSPACE_H_

#include <string>

namespace bench {

class Workspace {
 public:
  // An empty directory makes a fresh temporary one, removed at the end;
  // a given one is entered and kept.
  explicit Workspace(const std::string &directory);
  ~Workspace();
  Workspace(const Workspace &) = delete;
  Workspace &operator=(const Workspace &) = delete;

  const std::string &directory() const { return directory_; }
  // False when the directory could not be made or entered.
  bool ready() const { return ready_; }

 private:
  std::string directory_;
  bool temporary_ = false;
  bool ready_ = false;
};

}  // namespace bench

#endif  // BENCH_WORKSPACE_H_
