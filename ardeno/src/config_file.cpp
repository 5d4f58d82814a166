/*
 * config_file.cpp: the configuration's path, its reading and its atomic
 * replacement.
 */
#include "config_file.h"

#include <stdlib.h>

#include <cstdint>

#include "halvex_file.h"

namespace ardeno {
namespace {

constexpr char kPathVariable[] = "ARDENO_CONFIG";
constexpr char kDefaultPath[] = "config/sys.ini";
// The file object passes this through without reading it; an INI text has
// no format version.
constexpr int32_t kNoFormatVersion = 0;
constexpr int32_t kReadChunk = 4096;
constexpr int32_t kOk = 0;

}  // namespace

std::string ConfigPath() {
  // Whoever starts a privileged program must not choose which file it
  // reads and rewrites.
  const char *path = secure_getenv(kPathVariable);
  return path != nullptr && path[0] != '\0' ? path : kDefaultPath;
}

ReadResult ReadConfigFile(const std::string &path, std::string *text) {
  halvex::FileObject file;
  if (!file || file->open(path.c_str(), kNoFormatVersion) != kOk) return ReadResult::kUnreadable;
  char chunk[kReadChunk];
  for (;;) {
    const int32_t got = file->read(chunk, kReadChunk);
    if (got < 0) return ReadResult::kUnreadable;
    if (got == 0) break;
    text->append(chunk, static_cast<std::size_t>(got));
    if (text->size() > kMostConfigBytes) return ReadResult::kTooLarge;
  }
  return file.Commit() == kOk ? ReadResult::kRead : ReadResult::kUnreadable;
}

bool ReplaceConfigFile(const std::string &path, std::string_view text) {
  if (text.size() > kMostConfigBytes) return false;
  const auto length = static_cast<int32_t>(text.size());
  halvex::FileObject file;
  if (!file || file->open(path.c_str(), kNoFormatVersion) != kOk || file->clear() != kOk ||
      file->write(text.data(), length) != length) {
    return false;  // the file object abandons the unfinished save
  }
  return file.Commit() == kOk;
}

}  // namespace ardeno
