// plain_file.h: the least a program can do to read or write a file, the
// floor that libvar's start-up and save are measured against.
#ifndef BENCH_PLAIN_FILE_H_
#define BENCH_PLAIN_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The file's size in bytes, or -1.
int64_t FileSize(const std::string &path);

// open, read() until the buffer is full, close; false on any failure or a
// file shorter than the buffer.
bool ReadWhole(const std::string &path, std::vector<char> &buffer);

// Removes the file, then open a new one, one write() of all the bytes,
// fsync, close: what a save costs without any atomic replacement.
bool WriteAndSync(const std::string &path, const std::vector<char> &bytes);

}  // namespace bench

#endif  // BENCH_PLAIN_FILE_H_
