/*
 * client.c: a C program that reaches a running host with libvarclient. It
 * creates the variable "greeting" when the host lacks it, sets it to the
 * text given, and reads it back.
 *
 *   cc client.c $(pkg-config --cflags --libs var-client) -o client
 *   ./client tcp://127.0.0.1:7411 hello
 */
#include <stdio.h>
#include <string.h>

#include "var_client.h"

enum { TIMEOUT_MS = 2000 };

/* The code's name, and what the client library adds to it ("connection
 * refused", or which text is over which limit). */
static int fail(var_client *client, const char *what, int32_t rc) {
  const char *name = var_client_result_name(rc);
  const char *why = client != NULL ? var_client_last_error(client) : "";
  fprintf(stderr, "client: %s: %s%s%s\n", what, name != NULL ? name : "unknown result",
          why[0] != '\0' ? ": " : "", why);
  var_client_close(client);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: client ENDPOINT TEXT\n");
    return 2;
  }
  var_client *client = NULL;
  int32_t rc = var_client_open(argv[1], TIMEOUT_MS, &client);
  if (rc != VAR_OK) return fail(NULL, "open", rc);

  int32_t id = 0;
  rc = var_client_get_var_id(client, "greeting", &id);
  if (rc == VAR_ERR_NOT_FOUND) {
    var_info info;
    memset(&info, 0, sizeof info);
    strcpy(info.name, "greeting");
    strcpy(info.desc, "set by the C client");
    rc = var_client_create_var(client, &info);
    id = info.id;
  }
  if (rc != VAR_OK) return fail(client, "greeting", rc);

  rc = var_client_setd_var(client, id, argv[2]);
  if (rc != VAR_OK) return fail(client, "setd_var", rc);
  char value[VAR_TEXT_SIZE];
  rc = var_client_get_var(client, "greeting", value);
  if (rc != VAR_OK) return fail(client, "get_var", rc);
  printf("greeting %d %s\n", (int)id, value);
  var_client_close(client);
  return 0;
}
