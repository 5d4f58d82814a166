// ipvar_wrappers.cpp: flat C functions over a variable handle.
//
// They add nothing to the handle's operations: no flag test, no lock test.
// A null handle reads nothing: codes answer VAR_ERR_PARAM (so does the type,
// which has no neutral value), values 0 or 0.0, and lock and unlock do
// nothing.
#include "var.h"

int32_t ipvar_type(ipvar *var) { return var != nullptr ? var->type() : VAR_ERR_PARAM; }

void ipvar_lock(ipvar *var) {
  if (var != nullptr) var->lock();
}

void ipvar_unlock(ipvar *var) {
  if (var != nullptr) var->unlock();
}

int32_t ipvar_islock(ipvar *var) { return var != nullptr && var->islock() ? 1 : 0; }

int32_t ipvar_wait(ipvar *var, int32_t expected) {
  return var != nullptr ? var->wait(expected) : VAR_ERR_PARAM;
}

int32_t ipvar_geti(ipvar *var) { return var != nullptr ? var->geti() : 0; }

double ipvar_getd(ipvar *var) { return var != nullptr ? var->getd() : 0.0; }

int32_t ipvar_gets(ipvar *var, char *buffer) {
  return var != nullptr ? var->gets(buffer) : VAR_ERR_PARAM;
}

int32_t ipvar_seti(ipvar *var, int32_t value) {
  return var != nullptr ? var->seti(value) : VAR_ERR_PARAM;
}

int32_t ipvar_setd(ipvar *var, double value) {
  return var != nullptr ? var->setd(value) : VAR_ERR_PARAM;
}

int32_t ipvar_sets(ipvar *var, const char *text) {
  return var != nullptr ? var->sets(text) : VAR_ERR_PARAM;
}
