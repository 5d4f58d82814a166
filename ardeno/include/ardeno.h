/*
 * ardeno.h: the host's system configuration, as libvar loads it by name.
 *
 * Settings live in sections under keys, in an INI file a person may edit:
 * "[section]" lines, "key = value" lines, comments starting with ';' or '#'.
 * libvar keeps its variable file's path under section "var", key "path".
 *
 * The file is ARDENO_CONFIG when that is set and not empty, else
 * "config/sys.ini" under the working directory; it is looked up and read
 * at every call (ARDENO_CONFIG is not heeded in a program that runs with
 * raised privileges). A missing file is an empty configuration. A file that
 * cannot be read, or is larger than 1 MiB, is reported once on stderr and
 * counts as empty. A line that cannot be parsed is reported once on stderr
 * with its number and ignored; the other lines are used, but such a file is
 * never rewritten until it is mended. Sections and keys match without regard to ASCII
 * case; values are trimmed of surrounding blanks; a key given more than
 * once, or continued on indented lines, has its values joined by newlines.
 * Lines are limited to inih's line buffer (about 200 characters).
 *
 * Both functions are safe to call from any thread.
 */
#ifndef ARDENO_H
#define ARDENO_H

#define ARDENO_API __attribute__((visibility("default")))

/* Nothing is thrown across this interface: a failure is an answer. */
#ifdef __cplusplus
#define ARDENO_NOEXCEPT noexcept
#else
#define ARDENO_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The value's text, or null when there is none. The text stays valid until
   the library is unloaded, on every thread. */
ARDENO_API const char *get_sys_cfg(const char *section, const char *key) ARDENO_NOEXCEPT;

/* Stores the value; 0 on success. Only the key's line changes (or one line
   is added to its section, or the section is added at the end); the file is
   replaced atomically, and made with its folder when missing. Non-zero,
   with the file untouched, for a null argument or an empty key, a file that
   cannot be read, a file with a bad line, a value or name that would not read back
   exactly (a line break, surrounding blanks, an inline comment, a line too
   long), or a failed write. */
ARDENO_API int modify_sys_cfg(const char *section, const char *key,
                              const char *value) ARDENO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ARDENO_H */
