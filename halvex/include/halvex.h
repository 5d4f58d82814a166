/*
 * halvex.h: the system-services library.
 *
 * The one layer that touches the operating system for libvar: recursive
 * locks, loading shared libraries by their portable "NAME.dll" names, the
 * current path, bounded text copies, the number classifier, the conversion
 * of a real to an integer, and file objects that read a file or replace it
 * atomically. Nothing above it includes an OS header.
 */
#ifndef HALVEX_H
#define HALVEX_H

#include <stdint.h>

#define HALVEX_API __attribute__((visibility("default")))

/* Nothing is thrown across this interface: a failure is an answer. */
#ifdef __cplusplus
#define HALVEX_NOEXCEPT noexcept
#else
#define HALVEX_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Recursive locks: the holder may enter again; each enter needs a leave.
   Initialising answers null when no lock could be made. Enter and leave
   answer 0, or -1 when they did nothing: a null handle, a leave by a thread
   that does not hold the lock, or an enter that would nest deeper than the
   lock counts. Deleting ignores a null handle. */
typedef void *sys_lock;
HALVEX_API sys_lock sys_InitializeCriticalSection(void) HALVEX_NOEXCEPT;
HALVEX_API int32_t sys_EnterCriticalSection(sys_lock lock) HALVEX_NOEXCEPT;
HALVEX_API int32_t sys_LeaveCriticalSection(sys_lock lock) HALVEX_NOEXCEPT;
HALVEX_API void sys_DeleteCriticalSection(sys_lock lock) HALVEX_NOEXCEPT;

/*
 * Libraries. "NAME.dll" is looked up as libNAME.so in each directory of
 * HALVEX_LIBRARY_PATH (colon-separated, read at each call, and ignored in
 * a program that runs with raised privileges, such as setuid), then beside
 * libhalvex itself (beside the executable when the static archive is linked
 * in), then by the dynamic loader; first hit wins, opened RTLD_NOW |
 * RTLD_LOCAL. A candidate that exists but fails to load is passed over for
 * the next. Other names are used as given; a name with a '/' is loaded as
 * that path, without a search. SYS_NO_LIBRARY (all bits set) means not
 * loaded; a null or empty name gives it too.
 *
 * GetProcAddress answers null for SYS_NO_LIBRARY, 0 or a null name;
 * FreeLibrary answers 0, or -1 for SYS_NO_LIBRARY, 0 or a failed close.
 */
typedef intptr_t sys_library;
#define SYS_NO_LIBRARY ((sys_library)-1)
HALVEX_API sys_library sys_LoadLibrary(const char *file_name) HALVEX_NOEXCEPT;
HALVEX_API void *sys_GetProcAddress(sys_library library, const char *name) HALVEX_NOEXCEPT;
HALVEX_API int32_t sys_FreeLibrary(sys_library library) HALVEX_NOEXCEPT;

/*
 * The working directory, terminated, without a trailing separator, into a
 * buffer of SYS_PATH_SIZE bytes. A directory that does not fit leaves the
 * empty text and answers -1; otherwise 0.
 */
enum { SYS_PATH_SIZE = 256 };
HALVEX_API int32_t sys_GetCurrentPath(char *path) HALVEX_NOEXCEPT;

/*
 * Texts. The last argument is reserved and must be 0 (it is ignored).
 * comm_strcpy copies the whole text and its terminator; the caller sees to
 * the room. comm_strncpy copies at most size - 1 characters and a
 * terminator, reading no further into src; a size of 0 or less writes
 * nothing. A null src copies the empty text; a null dest writes nothing and
 * answers null; otherwise both answer dest.
 */
HALVEX_API char *comm_strcpy(char *dest, const char *src, int32_t flags) HALVEX_NOEXCEPT;
HALVEX_API char *comm_strncpy(char *dest, const char *src, int32_t size,
                              int32_t flags) HALVEX_NOEXCEPT;

/*
 * The number classifier: STR_INTEGER for an optionally signed run of decimal
 * digits that fits 32 bits, STR_REAL for any other text that strtod reads in
 * full as a decimal real (with fraction or exponent, a too-large integer, or
 * the forms inf, -inf, nan, -nan that printf gives), STR_NOT_NUMBER otherwise
 * (the empty text, blanks, hexadecimal forms, trailing characters, a null
 * text). The decimal point is '.' whatever the process locale.
 */
enum { STR_NOT_NUMBER = 0, STR_INTEGER = 1, STR_REAL = 2 };
HALVEX_API int32_t get_str_type(const char *text, int32_t flags) HALVEX_NOEXCEPT;

/* Rounds to nearest (halves away from zero); saturates outside 32 bits; NaN gives 0. */
HALVEX_API int32_t double_to_int(double value) HALVEX_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */

/*
 * A file object serves one read or one save, on one thread at a time.
 * open() maps every '\' of the path to '/'. For a read, read() transfers
 * from the file as it is (a missing file reads as empty). For a save,
 * clear() starts a new file, written to a uniquely named temporary file
 * "<target>.tmp-XXXXXXXX" beside the target; ReleaseFiles() flushes it to
 * disk and renames it over the target, AbandonFiles() removes it. A save
 * that fails at any step leaves the old file whole and removes its temporary
 * file. A replaced file keeps its permission bits; a new one gets 0666 less
 * the umask. Transfers are buffered, so a file is read and written in large
 * pieces whatever the callers' lengths.
 *
 * From clear() to its release a save holds an exclusive advisory lock
 * (flock) on "<target>.lock", which stays beside the target: saves of one
 * file by several processes take turns, and a temporary file found while
 * that lock is free belongs to a save whose process has died.
 */
class sys_file {
 public:
  /* 0: the path holds a regular file this process may read, or is missing
     and its nearest existing ancestor is a directory it may write into.
     Creates nothing. Non-zero for a null or empty path, a directory or
     other non-regular file, or a second open after a successful one.
     version is the caller's format version; it is not interpreted. */
  virtual int32_t open(const char *path, int32_t version) = 0;
  /* 0: a new, empty file is started (its parent directories made). Only
     once, after a successful open(); ends the read. */
  virtual int32_t clear() = 0;
  /* The number of bytes read (fewer than length only at the end), 0 at the
     end, -1 on error, before a successful open() or after clear(). */
  virtual int32_t read(void *buffer, int32_t length) = 0;
  /* length when the whole buffer was taken, -1 otherwise (also without
     clear()); a failed write fails the whole save, and later writes. As
     writes are buffered, an error of the disk may show only at a later
     write or at the release, which then fails. */
  virtual int32_t write(const void *buffer, int32_t length) = 0;

 protected:
  ~sys_file() {}
};

extern "C" {
/* Sets *file, which must be null, to a new file object; 0 on success. */
HALVEX_API int32_t CreateFiles(sys_file **file) HALVEX_NOEXCEPT;
/* Closes and releases *file and sets it to null; non-zero for a null
   argument or *file. For a save, 0 only when the new file was written
   whole, flushed and renamed into place, non-zero otherwise. */
HALVEX_API int32_t ReleaseFiles(sys_file **file) HALVEX_NOEXCEPT;
/* Closes and releases *file without putting anything in place: an
   unfinished save removes its temporary file and leaves the target as it
   was. Sets *file to null; non-zero only for a null argument or *file. */
HALVEX_API int32_t AbandonFiles(sys_file **file) HALVEX_NOEXCEPT;
}

/*
 * An append file serves a journal: a file that only grows at its end, by
 * one writer at a time. OpenAppendFile opens an existing regular file (it
 * creates nothing: a journal is first written whole by a save, so that it
 * never exists without its header); size() is its length, read_at() reads
 * like pread (bytes read, 0 at the end, -1 on error), append() answers
 * length or -1, and sync() answers 0 once every appended byte is on disk.
 *
 * The power-cut test mode: with HALVEX_POWER_CUT=N[:SEED] in the
 * environment, the N-th append or sync of any append file of the process
 * does not happen; instead every open append file is cut back to what its
 * last sync put on disk plus a random part (from SEED) of what was appended
 * since, and the process ends at once with status HALVEX_POWER_CUT_STATUS.
 * Files replaced by a save count as on disk once their save is committed.
 *
 * The failing-disk test mode: with HALVEX_DISK_FAIL=N in the environment,
 * the N-th append or sync of any append file of the process and every one
 * after it fail (answer -1) and change nothing, as on a disk that has died.
 * With HALVEX_DISK_FAIL=N:COUNT only COUNT of them fail, from the N-th on,
 * as on a disk that fails for a moment.
 */
enum { HALVEX_POWER_CUT_STATUS = 86 };
class sys_append_file {
 public:
  virtual int64_t size() = 0;
  virtual int32_t read_at(int64_t offset, void *buffer, int32_t length) = 0;
  virtual int32_t append(const void *buffer, int32_t length) = 0;
  virtual int32_t sync() = 0;

 protected:
  ~sys_append_file() {}
};

extern "C" {
/* Sets *file, which must be null; 0 on success. */
HALVEX_API int32_t OpenAppendFile(const char *path, sys_append_file **file) HALVEX_NOEXCEPT;
/* Closes *file and sets it to null; non-zero for a null argument or *file. */
HALVEX_API int32_t CloseAppendFile(sys_append_file **file) HALVEX_NOEXCEPT;
/* Removes the file at path and flushes its directory: 0 when it is gone
   (or was never there), -1 otherwise. */
HALVEX_API int32_t RemoveFile(const char *path) HALVEX_NOEXCEPT;
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Removes the temporary files that saves of the file at path left behind
 * when their process died. It takes the save lock without waiting; while
 * another save of the file runs it removes nothing. Answers the number of
 * files removed, or -1 when the directory could not be searched or a stale
 * file could not be removed. Creates the lock file only when there is
 * something to remove.
 */
HALVEX_API int32_t RemoveStaleFiles(const char *path) HALVEX_NOEXCEPT;

/*
 * Keeps the file at path aside, unchanged, under the new name
 * "<path>.damaged-YYYYMMDDTHHMMSSZ" (UTC; "-2", "-3", ... added when that
 * is taken), so that a later save over path cannot lose it. The name is
 * written into kept (room for size bytes; SYS_KEPT_PATH_SIZE holds the name
 * kept for any path of up to 255 characters).
 * 0: kept; 1: nothing at path to keep; -1: failed, nothing kept.
 */
enum { SYS_KEPT_PATH_SIZE = 512 };
HALVEX_API int32_t KeepFileCopy(const char *path, char *kept, int32_t size) HALVEX_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HALVEX_H */
