// messages.h: the registry's messages to the log.
//
// Errors and warnings name the source file "manage", the writing function
// and a line; log readers match on these prefixes, so each site is fixed
// here once instead of being taken from where the call happens to stand.
#ifndef VAR_MANAGE_MESSAGES_H_
#define VAR_MANAGE_MESSAGES_H_

#include <cstdint>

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
inline constexpr MessageSite kPathTooLong{kTraceError, 300, "CVarManage::ResolvePath",
                                          "var path in configuration too long. default path used."};

// Writes an error or warning with its prefix.
void Report(const MessageSite *site, ...);
// Writes an information message: no file, line 0, no function.
void Inform(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif  // VAR_MANAGE_MESSAGES_H_
