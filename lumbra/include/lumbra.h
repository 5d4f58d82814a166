/*
 * lumbra.h: the log, as libvar loads it by name.
 *
 * Levels: 1 error, 2 warning, 3 and 4 notice, 5 information, 0 and above 5
 * debug. The text is one whole message, logged as it stands.
 */
#ifndef LUMBRA_H
#define LUMBRA_H

#define LUMBRA_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the message was logged or filtered out by level. */
LUMBRA_API int traces(int level, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* LUMBRA_H */
