// key_file.cpp: see key_file.h.
//
// The files are read and written with plain POSIX calls so that the mode of
// an open file can be checked (fstat) and a new file made owner-only from
// its first byte (open with O_EXCL and mode 0600), with no window in between.
#include "key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <zmq.h>

#include "halvex/src/file_descriptor.h"

namespace quillo {
namespace {

using halvex::FileDescriptor;

// A key file is one short line; anything longer is not one.
constexpr size_t kKeyFileMax = 4096;
constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
constexpr mode_t kGroupOrOthers = S_IRWXG | S_IRWXO;

std::string SystemError(const std::string &what, const std::string &path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// The file's bytes, wiped when they go: they may be a secret key's text.
class KeyFileBytes {
 public:
  KeyFileBytes() = default;
  KeyFileBytes(const KeyFileBytes &) = delete;
  KeyFileBytes &operator=(const KeyFileBytes &) = delete;
  ~KeyFileBytes() { WipeMemory(bytes_.data(), bytes_.size()); }

  // Reads the whole of an open file; false when it is longer than a key file can be.
  bool ReadAll(int fd, std::string *error, const std::string &path) {
    for (;;) {
      const ssize_t got = read(fd, bytes_.data() + size_, bytes_.size() - size_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        *error = SystemError("cannot read", path);
        return false;
      }
      if (got == 0) return true;
      size_ += static_cast<size_t>(got);
      if (size_ == bytes_.size()) {
        *error = "the key file " + path + " is too long to hold one key";
        return false;
      }
    }
  }

  std::string_view view() const { return {bytes_.data(), size_}; }

 private:
  std::array<char, kKeyFileMax> bytes_{};
  size_t size_ = 0;
};

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The one key line of the text: the first that is neither blank nor a comment.
bool ParseKeyText(std::string_view text, CurveKey *key) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    return key->FromText(line);
  }
  return false;
}

bool ReadKeyFile(const std::string &path, bool secret, CurveKey *key, std::string *error) {
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    *error = SystemError("cannot open the key file", path);
    return false;
  }
  struct stat status;
  if (fstat(fd.get(), &status) != 0) {
    *error = SystemError("cannot inspect the key file", path);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = "the key file " + path + " is not a regular file";
    return false;
  }
  if (secret && (status.st_mode & kGroupOrOthers) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    *error = "the secret-key file " + path + " may be read or written by others (mode " + mode +
             "); make it owner-only with: chmod 600 " + path;
    return false;
  }
  KeyFileBytes bytes;
  if (!bytes.ReadAll(fd.get(), error, path)) return false;
  if (!ParseKeyText(bytes.view(), key)) {
    *error = "the key file " + path + " holds no " + (secret ? "secret" : "public") +
             " key (one line of 40 Z85 characters)";
    return false;
  }
  return true;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    text.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

// Creates PATH (it must not exist) owner-only and writes the key's line.
bool WriteKeyFile(const std::string &path, std::string_view key_text, std::string *error) {
  FileDescriptor fd(
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, kOwnerOnly));
  if (!fd.valid()) {
    *error = SystemError("cannot create", path);
    return false;
  }
  // The process's umask may only narrow the mode; fchmod makes it exact.
  if (fchmod(fd.get(), kOwnerOnly) != 0 || !WriteAll(fd.get(), key_text) ||
      !WriteAll(fd.get(), "\n") || fsync(fd.get()) != 0) {
    *error = SystemError("cannot write", path);
    (void)fd.Close();
    unlink(path.c_str());
    return false;
  }
  if (fd.Close() != 0) {
    *error = SystemError("cannot write", path);
    unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool ReadSecretKeyFile(const std::string &path, CurveKey *key, std::string *error) {
  return ReadKeyFile(path, true, key, error);
}

bool ReadPublicKeyFile(const std::string &path, CurveKey *key, std::string *error) {
  return ReadKeyFile(path, false, key, error);
}

bool WriteKeyPair(const std::string &base, std::string *error) {
  CurveKeyText public_text;
  CurveKeyText secret_text;
  if (zmq_curve_keypair(public_text.buffer(), secret_text.buffer()) != 0) {
    *error = std::string("cannot make a key pair: ") + zmq_strerror(zmq_errno());
    return false;
  }
  const std::string secret_path = base + kSecretKeySuffix;
  const std::string public_path = base + kPublicKeySuffix;
  if (!WriteKeyFile(secret_path, secret_text.view(), error)) return false;
  if (!WriteKeyFile(public_path, public_text.view(), error)) {
    // Half a pair is of no use; the secret key goes with its partner.
    unlink(secret_path.c_str());
    return false;
  }
  return true;
}

}  // namespace quillo
