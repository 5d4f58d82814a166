// client_messages.h: what the opaque handles of quillo_client.h hold.
//
// A request keeps its items already encoded (tag, length, payload), so a
// call only copies them into the message's body. A reply keeps each item's bytes in a string,
// whose terminator lets a string item be read as a C text.
#ifndef QUILLO_CLIENT_MESSAGES_H_
#define QUILLO_CLIENT_MESSAGES_H_

#include <string>
#include <vector>

#include "quillo_protocol.h"

struct quillo_request {
  std::string procedure;
  std::string items;  // encoded, one after another
  size_t item_count = 0;
};

namespace quillo {

struct ReplyItem {
  int kind;
  std::string bytes;
};

}  // namespace quillo

struct quillo_reply {
  int status = QUILLO_OK;
  int code = 0;
  std::vector<quillo::ReplyItem> items;
};

#endif  // QUILLO_CLIENT_MESSAGES_H_
