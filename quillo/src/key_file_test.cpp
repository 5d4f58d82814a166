// key_file_test.cpp: key pairs written by the key tool read back; files
// that are open to others, damaged or missing are refused with reasons that
// never hold a key.
#include "key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/file_bytes.h"
#include "testing/temp_dir.h"

namespace quillo {
namespace {

// Runs the key file functions on real files in a temporary directory. Most tests have WriteKeyPair
// make a fresh pair, then change a mode, add text or put a file in the way, and check what the
// readers or a second write answer. Refusals are checked through the error text, which must name
// the file or the remedy. ModeOf and KeyLine look at the files directly, without the readers under
// test.
mode_t ModeOf(const std::string &path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// WriteKeyPair puts the key on the first line, so the text before the first newline is the key
// itself.
std::string KeyLine(const std::string &path) {
  const std::string bytes = ReadFileBytes(path);
  return bytes.substr(0, bytes.find('\n'));
}

TEST(KeyFileTest, WrittenPairIsOwnerOnlyAndReadsBackAsAMatchingPair) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteKeyPair(dir / "host", &error)) << error;
  EXPECT_EQ(ModeOf(dir / "host.key"), 0600u);
  EXPECT_EQ(ModeOf(dir / "host.pub"), 0600u);

  CurveKey secret, public_key, derived;
  ASSERT_TRUE(ReadSecretKeyFile(dir / "host.key", &secret, &error)) << error;
  ASSERT_TRUE(ReadPublicKeyFile(dir / "host.pub", &public_key, &error)) << error;
  // Deriving the public key from the secret one shows that the two files belong together, not
  // merely that each holds a well-formed key.
  ASSERT_TRUE(derived.PublicOf(secret));
  EXPECT_TRUE(derived == public_key);
  EXPECT_FALSE(secret == public_key);
}

TEST(KeyFileTest, AnExistingPairIsNeverOverwritten) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteKeyPair(dir / "host", &error)) << error;
  const std::string secret = ReadFileBytes(dir / "host.key");
  EXPECT_FALSE(WriteKeyPair(dir / "host", &error));
  // The secret file is created first, and O_EXCL makes that fail, so the error names host.key and
  // host.pub is not tried.
  EXPECT_NE(error.find("host.key"), std::string::npos) << error;
  EXPECT_EQ(ReadFileBytes(dir / "host.key"), secret);

  // A public file in the way leaves no lone secret key behind.
  WriteFileBytes(dir / "peer.pub", "taken\n");
  // Here peer.key is created before peer.pub turns out to be taken, so WriteKeyPair has to unlink
  // it again.
  EXPECT_FALSE(WriteKeyPair(dir / "peer", &error));
  struct stat status;
  EXPECT_NE(stat((dir / "peer.key").c_str(), &status), 0);
}

TEST(KeyFileTest, SecretKeyOpenToOthersIsRefusedWithoutShowingIt) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteKeyPair(dir / "host", &error)) << error;
  const std::string key_text = KeyLine(dir / "host.key");
  // Each mode sets at least one group or others bit: 0640 and 0604 test reading by one of them
  // alone, 0620 writing without reading.
  for (const mode_t mode : {0644u, 0640u, 0604u, 0620u}) {
    ASSERT_EQ(chmod((dir / "host.key").c_str(), mode), 0);
    CurveKey key;
    EXPECT_FALSE(ReadSecretKeyFile(dir / "host.key", &key, &error)) << std::oct << mode;
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    EXPECT_EQ(error.find(key_text), std::string::npos);
    // The mode is checked before any byte is read, so the key must still be as constructed.
    EXPECT_TRUE(key.empty());
  }
  // A public key may be read by anyone.
  ASSERT_EQ(chmod((dir / "host.pub").c_str(), 0644), 0);
  CurveKey key;
  EXPECT_TRUE(ReadPublicKeyFile(dir / "host.pub", &key, &error)) << error;
}

TEST(KeyFileTest, CommentsAndBlanksAroundTheKeyAreSkipped) {
  TempDir dir;
  std::string error;
  ASSERT_TRUE(WriteKeyPair(dir / "host", &error)) << error;
  const std::string key_text = KeyLine(dir / "host.pub");
  // The reader passes over the comment and the empty line, then trims the leading spaces and the
  // trailing blank and \r, which leaves the bare key.
  WriteFileBytes(dir / "commented.pub", "# the host\n\n  " + key_text + " \r\n");
  CurveKey plain, commented;
  ASSERT_TRUE(ReadPublicKeyFile(dir / "host.pub", &plain, &error)) << error;
  ASSERT_TRUE(ReadPublicKeyFile(dir / "commented.pub", &commented, &error)) << error;
  EXPECT_TRUE(plain == commented);
}

TEST(KeyFileTest, FilesWithoutAKeyAreRefusedWithTheirPath) {
  TempDir dir;
  // The 5000 characters fill the reader's 4096-byte buffer and fail there; the other texts are
  // read whole and fail when a key is sought in them.
  const std::string texts[] = {
      "",                             // empty
      "# only a comment\n",           //
      "short\n",                      // not 40 characters
      std::string(40, '~') + "x\n",   // 41 characters
      std::string(39, 'a') + "\"\n",  // 40, but '"' is no Z85 character
      std::string(5000, 'a'),         // longer than a key file
  };
  int n = 0;
  for (const std::string &text : texts) {
    const std::string path = dir / ("bad" + std::to_string(n++) + ".pub");
    WriteFileBytes(path, text);
    CurveKey key;
    std::string error;
    EXPECT_FALSE(ReadPublicKeyFile(path, &key, &error)) << n;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_TRUE(key.empty());
  }
  std::string error;
  CurveKey key;
  EXPECT_FALSE(ReadSecretKeyFile(dir / "missing.key", &key, &error));
  EXPECT_NE(error.find("missing.key"), std::string::npos) << error;
  // A directory can be opened read-only, so this refusal comes from the file type check after the
  // open.
  EXPECT_FALSE(ReadPublicKeyFile(dir.path(), &key, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

}  // namespace
}  // namespace quillo
