/*
 * page_host.c: a C program that embeds libvar and serves its live page, as
 * a machine controller would: it starts libvar with the page on, keeps a
 * variable "greeting", and serves the registry to remote peers and the page
 * to browsers until its standard input closes.
 *
 *   cc page_host.c $(pkg-config --cflags --libs var) -o page_host
 *   ./page_host ipc:///tmp/panel.ipc 127.0.0.1:8080 write
 *
 * Port 0 takes any free port; the line "page on http://HOST:PORT/" says
 * which. A third word "write" lets the page write values.
 */
#include <stdio.h>
#include <string.h>

#include "var.h"

enum { PROBLEM_SIZE = 512 };

static int usage(void) {
  fprintf(stderr, "usage: page_host ENDPOINT HOST:PORT [write]\n");
  return 2;
}

/* Sets what the host serves: the endpoint, the page and a fresh file. */
static int32_t set_options(var_options *options, char **argv, int writable) {
  int32_t rc = var_options_set_endpoint(options, argv[1]);
  if (rc == VAR_OK) rc = var_options_set_page(options, argv[2], writable ? VAR_PAGE_WRITE : 0);
  if (rc == VAR_OK) rc = var_options_set_write_missing_file(options, 1);
  return rc;
}

static int32_t keep_greeting(void) {
  var_info greeting;
  if (get_var_id("greeting") != 0) return VAR_OK;
  memset(&greeting, 0, sizeof greeting);
  strcpy(greeting.name, "greeting");
  strcpy(greeting.desc, "shown on the page");
  strcpy(greeting.initval, "hello");
  return create_var(&greeting);
}

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "write") != 0)) return usage();
  var_options *options = var_options_new();
  if (options == NULL || set_options(options, argv, argc == 4) != VAR_OK) {
    var_options_free(options);
    return usage();
  }
  char problem[PROBLEM_SIZE];
  const int32_t rc = var_start(options, problem, sizeof problem);
  var_options_free(options);
  if (rc != VAR_OK) {
    fprintf(stderr, "page_host: not serving: %s\n", problem);
    return 1;
  }
  if (keep_greeting() != VAR_OK) {
    fprintf(stderr, "page_host: cannot create greeting\n");
    var_deinit();
    return 1;
  }
  const char *colon = strrchr(argv[2], ':');
  printf("page on http://%.*s:%d/\n", (int)(colon - argv[2]), argv[2], (int)var_page_port());
  fflush(stdout);
  while (getchar() != EOF) {
  }
  var_deinit();
  return 0;
}
