/*
 * line_escape.h: keeping one message on one line.
 *
 * Control characters (C0 and DEL) are written as C-style escapes: \n, \r,
 * \t, and \xHH for the rest. A backslash is left as it is, so that paths
 * stay readable; the escaping is for the reader of the log, not a
 * reversible encoding. Bytes from 0x80 up pass unchanged (UTF-8 survives).
 */
#ifndef LUMBRA_SRC_LINE_ESCAPE_H
#define LUMBRA_SRC_LINE_ESCAPE_H

#include <string>
#include <string_view>

namespace lumbra {

void AppendEscaped(std::string *out, std::string_view text);

}  // namespace lumbra

#endif  // LUMBRA_SRC_LINE_ESCAPE_H
