/*
 * unique_file.cpp: new files under random names, made with O_EXCL.
 *
 * mkostemp would serve, but it creates with mode 0600, and a new variable
 * file should get the ordinary 0666 less the umask. The umask cannot be read
 * without setting it, which races with other threads, so the file is
 * created here with the wanted mode and the kernel applies the umask.
 */
#include "unique_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>

namespace halvex {
namespace {

constexpr char kNameAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kAlphabetSize = sizeof kNameAlphabet - 1;
constexpr size_t kRandomCharacters = 8;
// Each attempt fails only on a name already taken; this many in a row
// means something other than bad luck.
constexpr int kMaxAttempts = 100;

bool AppendRandomCharacters(std::string *name) {
  unsigned char bytes[kRandomCharacters];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  for (unsigned char byte : bytes) name->push_back(kNameAlphabet[byte % kAlphabetSize]);
  return true;
}

}  // namespace

bool IsUniqueSuffix(std::string_view text) {
  return text.size() == kRandomCharacters &&
         text.find_first_not_of(std::string_view(kNameAlphabet, kAlphabetSize)) ==
             std::string_view::npos;
}

FileDescriptor CreateUniqueFile(const std::string &prefix, mode_t mode, std::string *name) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string candidate = prefix;
    if (!AppendRandomCharacters(&candidate)) break;
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      *name = std::move(candidate);
      return FileDescriptor(fd);
    }
    if (errno != EEXIST) break;
  }
  return FileDescriptor();
}

}  // namespace halvex
