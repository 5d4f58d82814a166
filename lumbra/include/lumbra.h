/*
 * lumbra.h: the log, as libvar loads it by name.
 *
 * Levels: 1 error, 2 warning, 3 and 4 notice, 5 information, 0 and above 5
 * (and below 0) debug. The text is one whole message, logged as it stands:
 * never read as a format, and with its control characters escaped so that
 * one call is one line.
 *
 * Where it goes, read from the environment when the log is first used:
 *   LUMBRA_FILE        a rotating log file; unset or empty: stderr
 *   LUMBRA_FILE_SIZE   bytes per file before it rotates (10 MiB)
 *   LUMBRA_FILE_COUNT  rotated files kept beside the current one (5)
 *   LUMBRA_LEVEL       the lowest level kept: 1..5, or error, warning,
 *                      notice, info, debug (info)
 * A program that runs with raised privileges (setuid, say) heeds none of
 * them, so that whoever starts it cannot choose a file for it to write.
 * Errors and warnings are written out at once; less severe lines are
 * buffered and written out within a second, and when the library is
 * unloaded, which also closes the file.
 */
#ifndef LUMBRA_H
#define LUMBRA_H

#include <stddef.h>

#define LUMBRA_API __attribute__((visibility("default")))

/* Nothing is thrown across this interface: a failure is an answer. */
#ifdef __cplusplus
#define LUMBRA_NOEXCEPT noexcept
#else
#define LUMBRA_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the message was logged or filtered out by level; non-zero for a
   null text (nothing is logged) or when the log could not take it. */
LUMBRA_API int traces(int level, const char *text) LUMBRA_NOEXCEPT;

/* Logs many messages of one level, each as traces() logs it, in order and
   with one time for them all: the size bytes at texts hold the messages back
   to back, each ended by its NUL. A caller that has a great many at once (a
   start-up reading a million records) is spared a clock read and a lock for
   each. 0 when every message was logged or filtered out by level; non-zero
   for a null block, an empty one or one whose last byte is not a NUL
   (nothing is logged), or when the log could not take them. */
LUMBRA_API int traces_many(int level, const char *texts, size_t size) LUMBRA_NOEXCEPT;

/* 1 when a message of this level would be written, 0 when the setting drops
   it: a caller may then spare itself composing the text. */
LUMBRA_API int traces_kept(int level) LUMBRA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LUMBRA_H */
