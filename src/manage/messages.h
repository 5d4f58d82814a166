// messages.h: the registry's messages to the log.
//
// Errors and warnings name the source file "manage", the writing function
// and a line; log readers match on these prefixes, so each site is fixed
// here once instead of being taken from where the call happens to stand.
#ifndef VAR_MANAGE_MESSAGES_H_
#define VAR_MANAGE_MESSAGES_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "frame/trace.h"

struct MessageSite {
  int32_t level;
  int32_t line;
  const char *function;
  const char *format;
};

inline constexpr MessageSite kUpdateNameExists{kTraceError, 182, "CVarManage::UpdateVar",
                                               "modify var error. name exist.%s"};
inline constexpr MessageSite kSaveOpenFailed{kTraceFileWarning, 317, "CVarManage::SaveCfg",
                                             "open file %s error."};
inline constexpr MessageSite kSaveWriteFailed{kTraceError, 333, "CVarManage::SaveCfg",
                                              "write file %s error. the old file is kept."};
inline constexpr MessageSite kDamagedFileKept{
    kTraceError, 336, "CVarManage::SaveCfg",
    "var file %s could not be read whole: %s. the original is kept as %s."};
inline constexpr MessageSite kDamagedFileNotKept{
    kTraceError, 338, "CVarManage::SaveCfg",
    "var file %s could not be read whole: %s. it can't be kept aside, so it is not replaced."};
inline constexpr MessageSite kStaleFilesNotRemoved{kTraceError, 346, "CVarManage::ReadCfg",
                                                   "can't remove the stale temporary files of %s."};
inline constexpr MessageSite kReadOpenFailed{kTraceFileWarning, 350, "CVarManage::ReadCfg",
                                             "open file %s error."};
inline constexpr MessageSite kReadNoVersion{kTraceError, 358, "CVarManage::ReadCfg",
                                            "can't read version. pls check."};
inline constexpr MessageSite kReadBadVersion{kTraceError, 365, "CVarManage::ReadCfg",
                                             "var config version error. Correct version number:%d"};
inline constexpr MessageSite kReadNoCount{kTraceError, 373, "CVarManage::ReadCfg",
                                          "can't read var count. pls check."};
inline constexpr MessageSite kReadNoRecord{kTraceError, 384, "CVarManage::ReadCfg",
                                           "can't read var info. pls check."};
inline constexpr MessageSite kSaveLockRefused{kTraceError, 312, "CVarManage::SaveIfDirty",
                                              "can't take the save lock. nothing saved."};
inline constexpr MessageSite kServeFailed{kTraceError, 73, "RemoteService::RemoteService", "%s."};
inline constexpr MessageSite kPathTooLong{kTraceError, 300, "CVarManage::ResolvePath",
                                          "var path in configuration too long. default path used."};

namespace message_format {

// What a printf conversion takes, as the check below tells the arguments
// apart: a text, an integer of a given size, a real.
enum class Takes { kNothing, kText, kInteger, kReal, kBad };

struct Conversion {
  Takes takes;
  int integer_size;  // for kInteger: the size its length modifier names
};

// The conversion that starts at format[at], just after a '%'; `at` is left
// behind it.
constexpr Conversion ReadConversion(const char *format, int &at) {
  while (format[at] == '-' || format[at] == '+' || format[at] == ' ' || format[at] == '#' ||
         format[at] == '0')
    ++at;
  while ((format[at] >= '0' && format[at] <= '9') || format[at] == '.') ++at;
  int longs = 0;
  bool size_modifier = false;
  while (format[at] == 'l' || format[at] == 'z') {
    if (format[at] == 'z') size_modifier = true;
    ++longs;
    ++at;
  }
  const char conversion = format[at] == '\0' ? '\0' : format[at++];
  switch (conversion) {
    case '%': return {Takes::kNothing, 0};
    case 's': return {longs == 0 ? Takes::kText : Takes::kBad, 0};
    case 'f':
    case 'e':
    case 'g': return {longs <= 1 ? Takes::kReal : Takes::kBad, 0};
    case 'd':
    case 'i':
    case 'u':
    case 'x':
      return {Takes::kInteger, size_modifier ? int(sizeof(size_t))
                               : longs == 0  ? int(sizeof(int))
                               : longs == 1  ? int(sizeof(long))
                                             : int(sizeof(long long))};
    default: return {Takes::kBad, 0};
  }
}

template <typename T>
constexpr Conversion ConversionFor() {
  using Plain = std::remove_cvref_t<std::decay_t<T>>;
  if constexpr (std::is_same_v<Plain, const char *> || std::is_same_v<Plain, char *>)
    return {Takes::kText, 0};
  else if constexpr (std::is_floating_point_v<Plain>)
    return {Takes::kReal, 0};
  else if constexpr (std::is_integral_v<Plain> || std::is_enum_v<Plain>)
    return {Takes::kInteger, int(sizeof(Plain))};
  else
    return {Takes::kBad, 0};
}

// True when the format's conversions take exactly these arguments, in order.
template <typename... Args>
constexpr bool Matches(const char *format) {
  constexpr Conversion kGiven[] = {ConversionFor<Args>()..., {Takes::kNothing, 0}};
  size_t used = 0;
  for (int at = 0; format[at] != '\0';) {
    if (format[at++] != '%') continue;
    const Conversion wanted = ReadConversion(format, at);
    if (wanted.takes == Takes::kNothing) continue;
    if (wanted.takes == Takes::kBad || used == sizeof...(Args)) return false;
    const Conversion given = kGiven[used++];
    if (given.takes != wanted.takes) return false;
    if (given.takes == Takes::kInteger && given.integer_size != wanted.integer_size) return false;
  }
  return used == sizeof...(Args);
}

// A site whose format is checked, where Report is called, against the
// arguments given with it, the way a printf format attribute checks a
// literal: a mismatch does not compile.
template <typename... Args>
struct CheckedSite {
  template <typename Site>
  consteval CheckedSite(const Site *checked) : site(checked) {
    if (!Matches<Args...>(checked->format)) throw "the message's format does not fit its arguments";
  }
  const MessageSite *site;
};

}  // namespace message_format

void WriteReport(const MessageSite *site, ...);

// Writes an error or warning with its prefix.
template <typename... Args>
void Report(message_format::CheckedSite<std::type_identity_t<Args>...> site, Args... args) {
  WriteReport(site.site, args...);
}
// Writes an information message: no file, line 0, no function.
void Inform(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The line each record read from the file gives, exactly as
// Inform("read var:%d name:%s initval:%s", ...) writes it, composed without
// printf and added to a batch of information lines: at start-up there is
// one per record.
void InformRecordRead(TraceBatch *lines, int32_t id, const char *name, const char *initval);

#endif  // VAR_MANAGE_MESSAGES_H_
