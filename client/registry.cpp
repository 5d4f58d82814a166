// registry.cpp: the registry's records: creating and updating variables,
// their records, the listing, ids by name, locks and descriptions
// (create_var, update_var, get_var_info, get_var_list, get_var_id, lock_var,
// unlock_var, describe_var), each as one typed function.
#include <cstring>

#include "call.h"

using namespace var_client_internal;
using var_results::kNameField;
using var_results::LimitedText;

namespace {

// The texts of a record, whose fields need not be terminated.
quillo::Request &AddRecordTexts(quillo::Request &request, const var_client *client,
                                const var_info &info) {
  // The host reads these by position, so name, description and initial value must keep this order.
  // Each read is bounded by the size of its field.
  return request.String(FieldText(client, info.name, sizeof info.name).c_str())
      .String(FieldText(client, info.desc, sizeof info.desc).c_str())
      .String(FieldText(client, info.initval, sizeof info.initval).c_str());
}

// The answer of a call that sent a record: which of its texts is over its
// limit when the host refused them.
int32_t JudgedRecord(var_client *client, int32_t rc, const var_info &info) {
  // Copied into named strings so that the three texts outlive the call to Judged, which gets them
  // beside their field names.
  const std::string name = FieldText(client, info.name, sizeof info.name);
  const std::string desc = FieldText(client, info.desc, sizeof info.desc);
  const std::string initval = FieldText(client, info.initval, sizeof info.initval);
  return Judged(
      client, rc,
      {{kNameField, name}, {var_results::kDescField, desc}, {var_results::kInitvalField, initval}});
}

// Whether the variable named by id and name can be sent.
bool FitsTarget(const var_client *client, const char *name) {
  // A null name is fine here: the variable is then named by its id alone, as in a describe with an
  // id and nullptr.
  return name == nullptr || FitsText(client, name);
}

}  // namespace

extern "C" {

int32_t var_client_create_var(var_client *client, var_info *info) {
  if (client == nullptr || info == nullptr) return Refused(client);
  // The call runs while the arguments are evaluated, and JudgedRecord then looks at the same
  // record. Only info->id can have changed by then, so the texts judged are the texts sent.
  return JudgedRecord(client, Guarded([&]() -> int32_t {
                        quillo::Request request("create_var");
                        AddRecordTexts(request, client, *info).Int(info->persist);
                        quillo::Reply reply;
                        const int32_t rc = Call(client, request, &reply);
                        if (rc != VAR_OK) return rc;
                        const int32_t result = LeadingResult(reply);
                        // A result other than VAR_OK is followed by no id to read. Finish is told
                        // the reading failed only when the result itself could not be read; a
                        // refusal such as VAR_ERR_NAME_EXISTS was read properly.
                        if (result != VAR_OK)
                          return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
                        int32_t id = 0;
                        const int32_t answer = Finish(reply, NextInt(reply, &id), result);
                        // Written only once the whole reply has been accepted, so a failed create
                        // leaves the caller's id as it was.
                        if (answer == VAR_OK) info->id = id;
                        return answer;
                      }),
                      *info);
}

int32_t var_client_update_var(var_client *client, const var_info *info) {
  if (client == nullptr || info == nullptr) return Refused(client);
  return JudgedRecord(client, Guarded([&]() -> int32_t {
                        quillo::Request request("update_var");
                        // The id goes ahead of the record's texts, and persist comes last. Apart
                        // from the id, the layout is that of create_var.
                        AddRecordTexts(request.Int(info->id), client, *info).Int(info->persist);
                        return CallForResult(client, request);
                      }),
                      *info);
}

int32_t var_client_get_var_info(var_client *client, int32_t id, var_info *info) {
  if (client == nullptr || info == nullptr) return Refused(client);
  return Guarded([&]() -> int32_t {
    quillo::Request request("get_var_info");
    request.Int(id);
    quillo::Reply reply;
    const int32_t rc = Call(client, request, &reply);
    if (rc != VAR_OK) return rc;
    const int32_t result = LeadingResult(reply);
    if (result != VAR_OK) return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
    // Filled aside and copied out at the end, so that a reply that breaks off halfway leaves the
    // caller's record untouched.
    var_info record = {};
    // The reply does not repeat the id, so it is taken from the argument.
    record.id = id;
    const bool read = NextText(reply, record.name, sizeof record.name) &&
                      NextText(reply, record.desc, sizeof record.desc) &&
                      NextText(reply, record.initval, sizeof record.initval) &&
                      NextInt(reply, &record.persist);
    const int32_t answer = Finish(reply, read, result);
    if (answer == VAR_OK) *info = record;
    return answer;
  });
}

int32_t var_client_get_var_list(var_client *client, var_info *list, int32_t capacity,
                                int32_t *count) {
  // A null list is allowed with a capacity of 0, which asks for the count alone.
  if (client == nullptr || count == nullptr || capacity < 0 || (list == nullptr && capacity > 0)) {
    return Refused(client);
  }
  return Guarded([&]() -> int32_t {
    quillo::Request request("get_var_list");
    quillo::Reply reply;
    const int32_t rc = Call(client, request, &reply);
    if (rc != VAR_OK) return rc;
    int32_t total = 0;
    // This reply opens with the count and has no result before it. A negative count is treated as
    // a reply that could not be read.
    bool read = NextInt(reply, &total) && total >= 0;
    // Records beyond the capacity are still read, because Finish must find the reply used up to
    // its last record. With 2 variables and room for 1, list[0] is filled and count becomes 2.
    for (int32_t i = 0; read && i < total; ++i) {
      var_info record = {};
      read = NextText(reply, record.name, sizeof record.name) &&
             NextText(reply, record.desc, sizeof record.desc) &&
             NextText(reply, record.initval, sizeof record.initval) && NextInt(reply, &record.id) &&
             NextInt(reply, &record.persist);
      // Entries are copied as they are read, before Finish has judged the reply. After a failure
      // the list may hold some records, while count is left alone.
      if (read && i < capacity) list[i] = record;
    }
    const int32_t answer = Finish(reply, read, VAR_OK);
    if (answer == VAR_OK) *count = total;
    return answer;
  });
}

int32_t var_client_get_var_id(var_client *client, const char *name, int32_t *id) {
  if (client == nullptr || id == nullptr) return Refused(client);
  const std::initializer_list<LimitedText> texts = {{kNameField, TextOf(name)}};
  // Refused before a request is built, but still passed through Judged, so that the reason can
  // name the field and its limit.
  if (!FitsText(client, name)) return Judged(client, VAR_ERR_PARAM, texts);
  return Judged(client, Guarded([&]() -> int32_t {
                  quillo::Request request("get_var_id");
                  request.String(name);
                  quillo::Reply reply;
                  const int32_t rc = Call(client, request, &reply);
                  if (rc != VAR_OK) return rc;
                  int32_t found = 0;
                  const int32_t answer = Finish(reply, NextInt(reply, &found), VAR_OK);
                  if (answer != VAR_OK) return answer;
                  // The host answers with a bare id and no result code, and 0 stands for an
                  // unknown name. The caller's id is not written in that case.
                  if (found == 0) return VAR_ERR_NOT_FOUND;
                  *id = found;
                  return VAR_OK;
                }),
                texts);
}

int32_t var_client_lock_var(var_client *client, int32_t id, const char *name) {
  if (client == nullptr) return VAR_ERR_PARAM;
  const std::initializer_list<LimitedText> texts = {{kNameField, TextOf(name)}};
  // Unlike the lookup by name, a null name passes here and leaves the id to pick the variable.
  if (!FitsTarget(client, name)) return Judged(client, VAR_ERR_PARAM, texts);
  return Judged(client, Guarded([&]() -> int32_t {
                  quillo::Request request("lock_var");
                  return CallForResult(client, AddTarget(request, id, name));
                }),
                texts);
}

int32_t var_client_unlock_var(var_client *client, int32_t id, const char *name) {
  if (client == nullptr) return VAR_ERR_PARAM;
  const std::initializer_list<LimitedText> texts = {{kNameField, TextOf(name)}};
  if (!FitsTarget(client, name)) return Judged(client, VAR_ERR_PARAM, texts);
  // Takes the same target as lock_var, so a variable locked by its name can be unlocked by its id.
  return Judged(client, Guarded([&]() -> int32_t {
                  quillo::Request request("unlock_var");
                  return CallForResult(client, AddTarget(request, id, name));
                }),
                texts);
}

int32_t var_client_describe_var(var_client *client, int32_t id, const char *name,
                                var_description *description) {
  if (client == nullptr || description == nullptr) return Refused(client);
  const std::initializer_list<LimitedText> texts = {{kNameField, TextOf(name)}};
  if (!FitsTarget(client, name)) return Judged(client, VAR_ERR_PARAM, texts);
  return Judged(client, Guarded([&]() -> int32_t {
                  quillo::Request request("describe_var");
                  quillo::Reply reply;
                  const int32_t rc = Call(client, AddTarget(request, id, name), &reply);
                  if (rc != VAR_OK) return rc;
                  const int32_t result = LeadingResult(reply);
                  if (result != VAR_OK)
                    return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
                  var_description found = {};
                  // The order is that of the reply: the four numbers first, then the four texts.
                  // The chain stops at the first item that cannot be read, and found is then
                  // thrown away.
                  const bool read = NextInt(reply, &found.id) && NextInt(reply, &found.type) &&
                                    NextInt(reply, &found.locked) &&
                                    NextInt(reply, &found.persist) &&
                                    NextText(reply, found.name, sizeof found.name) &&
                                    NextText(reply, found.desc, sizeof found.desc) &&
                                    NextText(reply, found.value, sizeof found.value) &&
                                    NextText(reply, found.initval, sizeof found.initval);
                  const int32_t answer = Finish(reply, read, result);
                  if (answer == VAR_OK) *description = found;
                  return answer;
                }),
                texts);
}

}  // extern "C"
