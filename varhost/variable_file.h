// variable_file.h: where libvar will keep the registry, found before
// var_init the way libvar finds it: the configuration's "var"/"path" when
// the configuration library answers one, else data/var.dat under the
// working directory.
//
// The configuration library stays loaded for as long as this object lives,
// so that libvar's own load of it shares the one instance, and a problem
// with the configuration is reported once, not once for each reader.
#ifndef VARHOST_VARIABLE_FILE_H_
#define VARHOST_VARIABLE_FILE_H_

#include <string>

#include "halvex.h"

namespace varhost {

class VariableFile {
 public:
  VariableFile();
  ~VariableFile();
  VariableFile(const VariableFile &) = delete;
  VariableFile &operator=(const VariableFile &) = delete;

  const std::string &path() const { return path_; }
  // The directory that holds it ("." for a bare file name).
  std::string Directory() const;

 private:
  sys_library config_ = SYS_NO_LIBRARY;
  std::string path_;
};

}  // namespace varhost

#endif  // VARHOST_VARIABLE_FILE_H_
