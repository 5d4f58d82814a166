// key_list.cpp: see key_list.h.
//
// Lookups walk the whole list and compare every key in constant time: lists
// are short (one line for each peer), and a search that stopped early
// would tell a prober how much of a key it got right.
#include "key_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>

#include "halvex/src/file_descriptor.h"

namespace quillo {
namespace {

constexpr std::string_view kBlanks = " \t\r";
// Whoever may write the list may add a key with the role "write".
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;
constexpr size_t kReadChunk = 4096;

// Splits off the next word of `line`, skipping blanks.
std::string_view NextWord(std::string_view *line) {
  const size_t first = line->find_first_not_of(kBlanks);
  if (first == std::string_view::npos) {
    *line = {};
    return {};
  }
  line->remove_prefix(first);
  const size_t end = line->find_first_of(kBlanks);
  const std::string_view word = line->substr(0, end);
  line->remove_prefix(end == std::string_view::npos ? line->size() : end);
  return word;
}

std::string LineError(const std::string &path, int number, const std::string &problem) {
  return "the client key list " + path + ", line " + std::to_string(number) + ": " + problem;
}

std::string OpenToWritersError(const std::string &path, mode_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return "the client key list " + path + " may be written by others (mode " + octal +
         "), who could add a key of their own; make it writable by its owner only with: "
         "chmod go-w " +
         path;
}

}  // namespace

// Read through the descriptor that was checked, so that the file judged is
// the file read.
bool KeyList::Load(const std::string &path, std::string *error) {
  halvex::FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat status;
  if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    *error = "cannot open the client key list " + path;
    return false;
  }
  if ((status.st_mode & kWritableByOthers) != 0) {
    *error = OpenToWritersError(path, status.st_mode);
    return false;
  }
  std::string text;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t got = read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = "cannot read the client key list " + path + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return Parse(text, path, error);
}

bool KeyList::Parse(const std::string &text, const std::string &path, std::string *error) {
  KeyList parsed;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    std::string_view rest(line);
    const std::string_view key_text = NextWord(&rest);
    if (key_text.empty() || key_text.front() == '#') continue;
    CurveKey key;
    if (!key.FromText(key_text)) {
      *error = LineError(path, number, "not a public key (40 Z85 characters)");
      return false;
    }
    const std::optional<Role> role = ParseRole(NextWord(&rest));
    if (!role) {
      *error = LineError(path, number, "the key's role must follow it: read or write");
      return false;
    }
    if (!parsed.Add(key, *role)) {
      *error = LineError(path, number, "this key is listed already on an earlier line");
      return false;
    }
  }
  if (parsed.size() == 0) {
    *error = "the client key list " + path + " holds no key; no peer could connect";
    return false;
  }
  entries_ = std::move(parsed.entries_);
  return true;
}

bool KeyList::Add(const CurveKey &key, Role role) {
  if (Find(key)) return false;
  entries_.push_back({key, role});
  return true;
}

std::optional<Role> KeyList::Find(const CurveKey &key) const {
  std::optional<Role> found;
  for (const Entry &entry : entries_) {
    if (entry.key == key) found = entry.role;
  }
  return found;
}

}  // namespace quillo
