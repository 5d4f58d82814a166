/*
 * library_test_probe.c: a tiny library for the look-up tests. It is built
 * several times into different directories, each copy answering its own
 * number, so a test can tell which copy was loaded.
 */
__attribute__((visibility("default"))) int halvex_probe_answer(void) { return PROBE_ANSWER; }
