// portable_path.h: a path of the variable file as the file layer opens it.
//
// Paths of the variable file may be written with '\' (the configuration of
// older hosts, the default tail "\data\var.dat"); halvex's file layer reads
// each as '/'. Everything in libvar that looks at such a path outside that
// layer (its size, its directory) maps it here, the same way.
#ifndef VAR_PLATFORM_PORTABLE_PATH_H_
#define VAR_PLATFORM_PORTABLE_PATH_H_

#include <algorithm>
#include <string>

inline std::string PortablePath(const char *path) {
  std::string portable(path);
  std::replace(portable.begin(), portable.end(), '\\', '/');
  return portable;
}

#endif  // VAR_PLATFORM_PORTABLE_PATH_H_
