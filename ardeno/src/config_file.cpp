/*
 * config_file.cpp: the configuration's path, its reading and its atomic
 * replacement.
 */
#include "config_file.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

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
  const char *path = std::getenv(kPathVariable);
  return path != nullptr && path[0] != '\0' ? path : kDefaultPath;
}

bool ReadConfigFile(const std::string &path, std::string *text) {
  halvex::FileObject file;
  if (!file || file->open(path.c_str(), kNoFormatVersion) != kOk) return false;
  char chunk[kReadChunk];
  for (;;) {
    const int32_t got = file->read(chunk, kReadChunk);
    if (got < 0) return false;
    if (got == 0) break;
    text->append(chunk, static_cast<std::size_t>(got));
  }
  return file.Commit() == kOk;
}

bool ReplaceConfigFile(const std::string &path, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
  const auto length = static_cast<int32_t>(text.size());
  halvex::FileObject file;
  if (!file || file->open(path.c_str(), kNoFormatVersion) != kOk || file->clear() != kOk ||
      file->write(text.data(), length) != length) {
    return false;  // the file object abandons the unfinished save
  }
  return file.Commit() == kOk;
}

}  // namespace ardeno
