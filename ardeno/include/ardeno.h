/*
 * ardeno.h: the host's system configuration, as libvar loads it by name.
 *
 * Settings live in sections under keys. libvar keeps its variable file's
 * path under section "var", key "path".
 */
#ifndef ARDENO_H
#define ARDENO_H

#define ARDENO_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* The value's text, or null when there is none. The text stays valid at
   least until the next call into this library. */
ARDENO_API const char *get_sys_cfg(const char *section, const char *key);

/* Stores the value; 0 on success. */
ARDENO_API int modify_sys_cfg(const char *section, const char *key, const char *value);

#ifdef __cplusplus
}
#endif

#endif /* ARDENO_H */
