// test_keys.h: key pairs for the tests of access control.
//
// Makes, in a fresh directory, the key pairs host, reader, writer and
// stranger (NAME.key and NAME.pub, as the key tool writes them) and the
// client key list clients.keys, which accepts the reader's key with the role
// read and the writer's with the role write.
#ifndef QUILLO_TEST_KEYS_H_
#define QUILLO_TEST_KEYS_H_

#include <string>

#include <gtest/gtest.h>

#include "key_file.h"
#include "testing/file_bytes.h"
#include "testing/temp_dir.h"

namespace quillo::testing {

class TestKeys {
 public:
  TestKeys() {
    std::string error;
    for (const char *name : {"host", "reader", "writer", "stranger"}) {
      EXPECT_TRUE(WriteKeyPair(dir_ / name, &error)) << error;
    }
    WriteFileBytes(list(), "# peers\n" + PublicText("reader") + " read panel\n" +
                               PublicText("writer") + " write control room\n");
  }

  std::string secret(const std::string &name) const { return dir_ / (name + kSecretKeySuffix); }
  std::string public_file(const std::string &name) const {
    return dir_ / (name + kPublicKeySuffix);
  }
  std::string list() const { return dir_ / "clients.keys"; }
  const TempDir &dir() const { return dir_; }

  // The key's Z85 text, as its file holds it.
  std::string PublicText(const std::string &name) const { return FirstLine(public_file(name)); }
  std::string SecretText(const std::string &name) const { return FirstLine(secret(name)); }

 private:
  static std::string FirstLine(const std::string &path) {
    const std::string bytes = ReadFileBytes(path);
    return bytes.substr(0, bytes.find('\n'));
  }

  TempDir dir_;
};

}  // namespace quillo::testing

#endif  // QUILLO_TEST_KEYS_H_
