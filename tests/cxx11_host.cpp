// cxx11_host.cpp: a host written in C++11 against var.h alone, calling a
// variable through the ipvar interface itself.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "var.h"

// Fixes the record layout at compile time, then drives one variable through the interface's
// virtual calls and by name. Each failed step returns its own exit status, from 1 to 7, so the
// status alone tells where it stopped.
static_assert(sizeof(var_info) == 328, "var_info is 328 bytes");
static_assert(offsetof(var_info, id) == 320 && offsetof(var_info, persist) == 324,
              "var_info layout");

int main() {
  if (var_init() != VAR_OK) return 1;
  var_info record;
  std::memset(&record, 0, sizeof record);
  std::strcpy(record.name, "flag");
  std::strcpy(record.initval, "abc");
  if (create_var(&record) != VAR_OK) return 2;

  ipvar *flag = get_ipvar(record.id);
  if (flag == nullptr || flag->type() != VAR_TYPE_STRING) return 3;
  if (std::strcmp(flag->strval(), "abc") != 0) return 4;
  // Writing 2.000001 turns the string variable into an integer: so close to a whole number, it is
  // stored as 2.
  if (flag->setd(2.000001) != VAR_OK || flag->type() != VAR_TYPE_INT || flag->geti() != 2) return 5;
  char text[VAR_TEXT_SIZE];
  if (flag->gets(text) != VAR_OK || std::strcmp(text, "2") != 0) return 6;
  flag->lock();
  if (!flag->islock() || set_var("flag", "3") != VAR_ERR_LOCKED) return 7;
  var_deinit();
  std::puts("cxx11_host: ok");
  return 0;
}
