/*
 * host.c: a C program that embeds libvar. It keeps a counter variable,
 * counts it up once per run, and saves it: run it twice in the same
 * directory and the count goes on from where it stopped.
 *
 *   cc host.c $(pkg-config --cflags --libs var) -o host && ./host
 */
#include <stdio.h>
#include <string.h>

#include "var.h"

static int fail(const char *what, int32_t rc) {
  fprintf(stderr, "host: %s failed with %d\n", what, (int)rc);
  var_deinit();
  return 1;
}

int main(void) {
  int32_t rc = var_init();
  if (rc != VAR_OK) {
    fprintf(stderr, "host: var_init failed with %d\n", (int)rc);
    return 1;
  }
  if (get_var_id("runs") == 0) {
    var_info runs;
    memset(&runs, 0, sizeof runs);
    strcpy(runs.name, "runs");
    strcpy(runs.desc, "times this host ran");
    strcpy(runs.initval, "0");
    runs.persist = 1;
    rc = create_var(&runs);
    if (rc != VAR_OK) return fail("create_var", rc);
  }
  const int32_t count = get_int_var("runs") + 1;
  rc = set_int_var("runs", count);
  if (rc != VAR_OK) return fail("set_int_var", rc);
  printf("runs %d\n", (int)count);
  rc = var_deinit();
  if (rc != VAR_OK) {
    fprintf(stderr, "host: var_deinit failed with %d\n", (int)rc);
    return 1;
  }
  return 0;
}
