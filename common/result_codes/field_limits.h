// field_limits.h: the limits of the texts a variable holds, and the words
// that say which one a text is over, for every peer that refuses such a text
// (the page, the client library, varctl): "name is 37 bytes, over the limit
// of 31". One place, so that they all say the same.
#ifndef VAR_RESULT_CODES_FIELD_LIMITS_H_
#define VAR_RESULT_CODES_FIELD_LIMITS_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "var.h"

namespace var_results {

// A text field: what a message calls it, and its size with the terminator.
struct Field {
  const char *name;
  size_t size;
};

inline constexpr Field kNameField = {"name", VAR_NAME_SIZE};
inline constexpr Field kDescField = {"description", VAR_DESC_SIZE};
inline constexpr Field kValueField = {"value", VAR_TEXT_SIZE};
inline constexpr Field kInitvalField = {"initial value", VAR_TEXT_SIZE};

// One text to judge against its field's limit.
struct LimitedText {
  Field field;
  std::string_view text;
};

// Which field a text of this many bytes is over, and by how much; "" when
// it fits.
inline std::string OverLimit(const Field &field, size_t length) {
  if (length < field.size) return "";
  return std::string(field.name) + " is " + std::to_string(length) + " bytes, over the limit of " +
         std::to_string(field.size - 1);
}

// The first of the texts that is over its limit, said as OverLimit says it;
// "" when all fit.
inline std::string FirstOverLimit(std::initializer_list<LimitedText> texts) {
  for (const LimitedText &each : texts) {
    std::string over = OverLimit(each.field, each.text.size());
    if (!over.empty()) return over;
  }
  return "";
}

}  // namespace var_results

#endif  // VAR_RESULT_CODES_FIELD_LIMITS_H_
