/*
 * library_test_broken.c: a library that exists but cannot be loaded with
 * RTLD_NOW, because it needs a function that nothing defines.
 */
extern int halvex_probe_missing_dependency(void);

__attribute__((visibility("default"))) int halvex_probe_answer(void) {
  return halvex_probe_missing_dependency();
}
