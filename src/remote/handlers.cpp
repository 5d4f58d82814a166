// handlers.cpp: the remote procedures.
//
// Every handler runs the same frame: take the request's items into its own
// zeroed buffers (a missing or failing pop stops it before anything is
// touched, and it answers the reason), then do the work if the library is up,
// then push the reply, whose first item is the result (the id for
// "get_var_id", the count for "get_var_list"), and answer 0. The one other
// non-zero answer is get_var_list's VAR_ERR_PARAM when memory for the listing
// runs out: its count cannot carry a code, so it pushes nothing and the peer
// is told QUILLO_ERR_HANDLER with that code, never a count that is not true.
//
// The work runs inside a RequestScope, so var_deinit waits for it before the
// registry goes; a request that arrives later gets the not-initialised reply.
//
// Texts arrive in buffers of the transport's full text size. The record
// handlers copy each into its record field whole, so that a text too long for
// its field reaches the record checks unterminated and is refused there, as
// it would be locally. A fixed 256-byte text block without a terminator is
// refused with VAR_ERR_PARAM.
#include "remote/handlers.h"

#include <cstring>
#include <new>
#include <vector>

#include "frame/companions.h"
#include "frame/library_state.h"
#include "manage/checked_access.h"
#include "manage/var_manage.h"
#include "remote/feed_handlers.h"
#include "remote/procedure_stats.h"
#include "remote/remote_call.h"

namespace {

constexpr int kIntSize = sizeof(int32_t);

using TextBuffer = char[QUILLO_TEXT_MAX];

CVarManage *Registry() { return CVarManage::Instance(); }

bool BlockTerminated(const TextBuffer &block) {
  return memchr(block, '\0', sizeof block) != nullptr;
}

int PopRecordTexts(RemoteCall &call, var_info *record) {
  TextBuffer name = {}, desc = {}, initval = {};
  if (const int stop = call.PopStrings(name, desc, initval)) return stop;
  memcpy(record->name, name, sizeof record->name);
  memcpy(record->desc, desc, sizeof record->desc);
  memcpy(record->initval, initval, sizeof record->initval);
  return 0;
}

int HandleCreateVar(void *context) {
  RemoteCall call(context);
  var_info record = {};
  if (const int stop = PopRecordTexts(call, &record)) return stop;
  if (const int stop = call.PopParams(&record.persist, kIntSize)) return stop;
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    if (request.entered()) result = Registry()->CreateVar(&record);
  }
  call.PushInt(result);
  if (result == VAR_OK) call.PushInt(record.id);
  return 0;
}

int HandleUpdateVar(void *context) {
  RemoteCall call(context);
  var_info record = {};
  if (const int stop = call.PopParams(&record.id, kIntSize)) return stop;
  if (const int stop = PopRecordTexts(call, &record)) return stop;
  if (const int stop = call.PopParams(&record.persist, kIntSize)) return stop;
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    if (request.entered()) result = Registry()->UpdateVar(&record);
  }
  call.PushInt(result);
  return 0;
}

int HandleGetVarInfo(void *context) {
  RemoteCall call(context);
  int32_t id = 0;
  if (const int stop = call.PopParams(&id, kIntSize)) return stop;
  var_info record = {};
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    if (request.entered()) result = Registry()->GetVarInfo(id, &record);
  }
  call.PushInt(result);
  if (result == VAR_OK) {
    call.PushStrings(record.name, record.desc, record.initval);
    call.PushInt(record.persist);
  }
  return 0;
}

// The count sent is the number of records sent: the registry lists both from
// one state.
int HandleGetVarList(void *context) {
  RemoteCall call(context);
  std::vector<var_info> records;
  {
    RequestScope request;
    if (request.entered() && Registry()->ListAllRecords(&records) != VAR_OK) return VAR_ERR_PARAM;
  }
  call.PushInt(static_cast<int32_t>(records.size()));
  for (const var_info &record : records) {
    call.PushStrings(record.name, record.desc, record.initval);
    call.PushParams(&record.id, kIntSize, &record.persist, kIntSize);
  }
  return 0;
}

int HandleGetVarId(void *context) {
  RemoteCall call(context);
  TextBuffer name = {};
  if (const int stop = call.PopStrings(name)) return stop;
  int32_t id = 0;
  {
    RequestScope request;
    if (request.entered()) {
      cpvar *cell = Registry()->FindVar(name);
      if (cell != nullptr) id = cell->info.id;
    }
  }
  call.PushInt(id);
  return 0;
}

int HandleSetVar(void *context) {
  RemoteCall call(context);
  TextBuffer name = {}, text = {};
  if (const int stop = call.PopStrings(name, text)) return stop;
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    if (request.entered()) result = WriteChecked(Registry()->FindVar(name), text);
  }
  call.PushInt(result);
  return 0;
}

int HandleGetVar(void *context) {
  RemoteCall call(context);
  TextBuffer name = {}, value = {};
  if (const int stop = call.PopStrings(name)) return stop;
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    if (request.entered()) result = ReadChecked(Registry()->FindVar(name), value);
  }
  call.PushInt(result);
  if (result == VAR_OK) call.PushStrings(value);
  return 0;
}

int HandleWaitIntVar(void *context) {
  RemoteCall call(context);
  TextBuffer name = {};
  int32_t expected = 0;
  if (const int stop = call.PopParams(name, sizeof name, &expected, kIntSize)) return stop;
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    if (request.entered())
      result =
          BlockTerminated(name) ? WaitChecked(Registry()->FindVar(name), expected) : VAR_ERR_PARAM;
  }
  call.PushInt(result);
  return 0;
}

int HandleSetdVar(void *context) {
  RemoteCall call(context);
  int32_t id = 0;
  TextBuffer text = {};
  if (const int stop = call.PopParams(&id, kIntSize, text, sizeof text)) return stop;
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    if (request.entered())
      result =
          BlockTerminated(text) ? WriteChecked(Registry()->FindVarById(id), text) : VAR_ERR_PARAM;
  }
  call.PushInt(result);
  return 0;
}

int HandleGetdVar(void *context) {
  RemoteCall call(context);
  int32_t id = 0;
  if (const int stop = call.PopParams(&id, kIntSize)) return stop;
  TextBuffer value = {};
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    if (request.entered()) result = ReadChecked(Registry()->FindVarById(id), value);
  }
  call.PushInt(result);
  if (result == VAR_OK) call.PushStrings(value);
  return 0;
}

int HandleWaitdIntVar(void *context) {
  RemoteCall call(context);
  int32_t id = 0, expected = 0;
  if (const int stop = call.PopParams(&id, kIntSize, &expected, kIntSize)) return stop;
  int32_t result = VAR_ERR_NOT_INIT;
  {
    RequestScope request;
    if (request.entered()) result = WaitChecked(Registry()->FindVarById(id), expected);
  }
  call.PushInt(result);
  return 0;
}

constexpr bool kWrites = true, kReads = false;

// The order of registration.
const Procedure kProcedures[] = {
    {"create_var", HandleCreateVar, kWrites},
    {"update_var", HandleUpdateVar, kWrites},
    {"get_var_info", HandleGetVarInfo, kReads},
    {"get_var_list", HandleGetVarList, kReads},
    {"get_var_id", HandleGetVarId, kReads},
    {"set_var", HandleSetVar, kWrites},
    {"get_var", HandleGetVar, kReads},
    {"wait_int_var", HandleWaitIntVar, kWrites},
    {"setd_var", HandleSetdVar, kWrites},
    {"getd_var", HandleGetdVar, kReads},
    {"waitd_int_var", HandleWaitdIntVar, kWrites},
};

}  // namespace

// The eleven first, in their order; the extensions after them.
bool RegisterRemoteHandlers() {
  ResetProcedures();
  const bool serving = RegisterProcedures(kProcedures, sizeof kProcedures / sizeof kProcedures[0]);
  RegisterFeedHandlers();
  return serving;
}
