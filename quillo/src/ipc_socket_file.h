// ipc_socket_file.h: the file of an ipc:// socket, owned by one host at a time.
//
// Binding an ipc path first removes whatever file lies there, so two hosts
// started at the same moment on one path would each remove the other's
// socket: one serves with its file gone, where nobody can reach it. So a
// host takes an exclusive lock on PATH.lock before it touches PATH, holds it
// while it serves, and removes at the end only the socket file it made
// itself (the same file, by device and inode). A second host finds the lock
// taken and does not start; the lock is released by the kernel even when
// its holder is killed, so a stale socket file is still taken over. The lock
// file stays beside the socket: removing it could let two hosts lock two
// different files of the same name.
//
// Linux's abstract sockets ("@NAME") have no file and need none of this.
#ifndef QUILLO_IPC_SOCKET_FILE_H_
#define QUILLO_IPC_SOCKET_FILE_H_

#include <sys/types.h>

#include <string>

#include "halvex/src/file_descriptor.h"

namespace quillo {

class IpcSocketFile {
 public:
  IpcSocketFile() = default;
  IpcSocketFile(const IpcSocketFile &) = delete;
  IpcSocketFile &operator=(const IpcSocketFile &) = delete;
  // Removes the socket file if it is still the one this host made.
  ~IpcSocketFile();

  // Takes the lock of `endpoint`'s file; nothing to take for a tcp://
  // endpoint or an abstract socket. False, with the reason in *error, when
  // another host holds it or it cannot be made.
  bool Claim(const std::string &endpoint, std::string *error);

  // Notes the socket file just bound, so that the end removes that one only.
  void Bound();

 private:
  std::string path_;  // empty: nothing claimed
  halvex::FileDescriptor lock_;
  bool bound_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace quillo

#endif  // QUILLO_IPC_SOCKET_FILE_H_
