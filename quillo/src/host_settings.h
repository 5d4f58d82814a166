// host_settings.h: the server's settings as a host hands them over by call
// (quillo_set), in place of the environment.
//
// A host that owns its settings passes them to the library that serves
// (libvar passes its start-up options) instead of changing the process's
// environment for it. Every setting keeps its environment variable's name;
// one that the host did not set is read from the environment as before.
#ifndef QUILLO_HOST_SETTINGS_H_
#define QUILLO_HOST_SETTINGS_H_

#include <string>

namespace quillo {

// Sets a setting for the servers this process starts from now on; a null
// value forgets it, so the environment's counts again.
void SetHostSetting(const std::string &name, const char *value);
// The host's value of the setting, else the environment's; empty when neither.
std::string SettingText(const char *name);

}  // namespace quillo

#endif  // QUILLO_HOST_SETTINGS_H_
