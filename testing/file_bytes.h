// file_bytes.h: a whole file's bytes in and out, for tests that check files
// byte for byte.
#ifndef TESTING_FILE_BYTES_H_
#define TESTING_FILE_BYTES_H_

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// The file's bytes; empty when it cannot be read.
inline std::string ReadFileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Replaces the file with these bytes, making its folder when missing.
inline void WriteFileBytes(const std::string &path, const std::string &bytes) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

#endif  // TESTING_FILE_BYTES_H_
