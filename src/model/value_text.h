// value_text.h: the conversions between a value and its text.
//
// A value's text lands in the variable file and travels to peers, so it is
// the same whatever locale the host process has set: '.' is the decimal
// point, and nothing is grouped. None of these functions consults the
// locale.
#ifndef VAR_MODEL_VALUE_TEXT_H_
#define VAR_MODEL_VALUE_TEXT_H_

#include <cstddef>
#include <cstdint>

// The value of a text that get_str_type answers STR_INTEGER for.
int32_t IntegerOfText(const char *text);

// The value of a text that get_str_type answers STR_REAL for, as strtod
// reads it in the "C" locale: a magnitude too large gives an infinity, one
// too small a zero, each with the text's sign.
double RealOfText(const char *text);

// "%d", into a buffer of VAR_TEXT_SIZE bytes; answers the text's length.
size_t FormatInteger(int32_t value, char *buffer);

// The text form of a real, into a buffer of VAR_TEXT_SIZE bytes. Fixed
// notation with eight decimals wherever that reads back as the same number;
// otherwise the shortest fixed form that does; and seventeen significant
// digits ("%.17g") where the needed fixed form would not fit. Every form reads back
// through RealOfText as the same number.
void FormatReal(double value, char *buffer);

#endif  // VAR_MODEL_VALUE_TEXT_H_
