/*
 * save_lock.h: the advisory lock that every save of a file holds, and the
 * names of the files a save puts beside its target.
 *
 * A save takes an exclusive flock on "<target>.lock" before it creates its
 * temporary file and gives it up only after that file is renamed or
 * removed. flock locks die with their process, so whoever holds the lock
 * knows that every temporary file of the target it can see belongs to a
 * save whose process is gone. The lock file itself is never removed:
 * removing it would let two savers lock two different files.
 */
#ifndef HALVEX_SRC_SAVE_LOCK_H
#define HALVEX_SRC_SAVE_LOCK_H

#include <string>

#include "file_descriptor.h"

namespace halvex {

enum class SaveLockWait { kWait, kDoNotWait };

// The prefix of a save's temporary files; a random suffix follows.
std::string TemporaryPrefix(const std::string &target);

// Opens (creating it if need be) and locks the target's lock file. An
// invalid descriptor on failure, or, with kDoNotWait, while another holds
// the lock; *busy (when given) tells the second case.
FileDescriptor TakeSaveLock(const std::string &target, SaveLockWait wait, bool *busy = nullptr);

}  // namespace halvex

#endif  // HALVEX_SRC_SAVE_LOCK_H
