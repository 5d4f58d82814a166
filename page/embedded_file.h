// embedded_file.h: the page's files, built into the page library.
//
// The build writes their bytes into a generated source (cmake/EmbedFiles.cmake)
// so that the page library serves exactly the page it was built with, wherever it is
// installed, and never opens a path a request names.
#ifndef VARPAGE_EMBEDDED_FILE_H_
#define VARPAGE_EMBEDDED_FILE_H_

#include <cstddef>

namespace varpage {

struct EmbeddedFile {
  const char *name;  // the base name, e.g. "index.html"; null ends the table
  const char *bytes;
  size_t size;
};

// Every file of web/, ended by an entry with a null name.
extern const EmbeddedFile kFiles[];

}  // namespace varpage

#endif  // VARPAGE_EMBEDDED_FILE_H_
