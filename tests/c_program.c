/* c_program.c: a host written in C99 against var.h alone. It starts the
   library, creates, writes, reads, waits and saves, and checks each answer. */
#include <stdio.h>
#include <string.h>

#include "var.h"

/* Takes one persistent variable through a full life and a restart, counting failed checks instead
   of stopping, so one run reports them all. The steps build on each other: each check expects the
   value the earlier ones left. The exit status is 1 if any check failed. */
static int failures = 0;

static void check(int condition, const char *what) {
  if (!condition) {
    fprintf(stderr, "c_program: %s\n", what);
    ++failures;
  }
}

int main(void) {
  var_info record;
  char text[VAR_TEXT_SIZE];
  ipvar *handle;

  check(var_init() == VAR_OK, "var_init");
  memset(&record, 0, sizeof record);
  strcpy(record.name, "speed");
  strcpy(record.initval, "12.5");
  record.persist = 1;
  check(create_var(&record) == VAR_OK, "create_var");
  check(record.id == 101, "first id");
  check(get_var("speed", text) == VAR_OK && strcmp(text, "12.50000000") == 0, "get_var");
  check(set_int_var("speed", 1) == VAR_OK, "set_int_var");
  handle = get_ipvars("speed");
  check(handle != NULL && ipvar_type(handle) == VAR_TYPE_INT, "handle type");
  /* Waiting for 1 succeeds at once and takes the value, leaving 0 behind. */
  check(ipvar_wait(handle, 1) == VAR_OK && ipvar_geti(handle) == 0, "wait");
  ipvar_lock(handle);
  check(set_int_var("speed", 2) == VAR_ERR_LOCKED, "locked");
  check(ipvar_islock(handle) == 1, "islock");
  check(get_var_list(NULL) == 1, "count");
  check(var_save() == VAR_OK, "var_save");
  check(var_deinit() == VAR_OK, "var_deinit");
  check(get_var_id("speed") == 0, "down");

  check(var_init() == VAR_OK, "var_init again");
  /* The 0 is what the wait left, as the write of 2 was refused by the lock. The id shows that the
     variable itself came back. */
  check(get_int_var("speed") == 0 && get_var_id("speed") == 101, "value kept across restart");
  check(var_deinit() == VAR_OK, "var_deinit again");
  return failures == 0 ? 0 : 1;
}
