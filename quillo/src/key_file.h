// key_file.h: reading and writing the files that hold CURVE keys.
//
// A key file holds one key in its Z85 text form (40 characters) on a line
// of its own; blank lines and lines starting with '#' are skipped. The
// secret key of a pair lives in NAME.key, the public key in NAME.pub, both
// written owner-only by WriteKeyPair.
//
// A secret-key file that anyone but its owner may read or write is refused:
// a key others can read is no longer secret. No error text ever holds a key,
// and every buffer that held a secret key's text is wiped before it is freed.
#ifndef QUILLO_KEY_FILE_H_
#define QUILLO_KEY_FILE_H_

#include <string>

#include "curve_key.h"

namespace quillo {

// The suffixes WriteKeyPair adds to its base path.
constexpr const char *kSecretKeySuffix = ".key";
constexpr const char *kPublicKeySuffix = ".pub";

// Each answers true and sets *key, or false with the reason in *error.
bool ReadSecretKeyFile(const std::string &path, CurveKey *key, std::string *error);
bool ReadPublicKeyFile(const std::string &path, CurveKey *key, std::string *error);

// Makes a new key pair and writes BASE.key and BASE.pub with mode 0600.
// Neither file may exist yet: an old key pair is never overwritten.
bool WriteKeyPair(const std::string &base, std::string *error);

}  // namespace quillo

#endif  // QUILLO_KEY_FILE_H_
