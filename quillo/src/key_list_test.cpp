// key_list_test.cpp: the accepted client keys as their file lists them.
#include "key_list.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <sys/stat.h>

#include <string>

#include "testing/file_bytes.h"
#include "testing/temp_dir.h"

namespace quillo {
namespace {

// Checks how a KeyList is parsed, searched and loaded, using freshly made CURVE keys. A NewKey
// keeps the public half of its pair twice, as text to build list lines from and as a CurveKey to
// look up, and drops the secret half. Some tests hand text straight to Parse; those about file
// modes and failed loads write a file and call Load.
struct NewKey {
  NewKey() {
    char public_text[CurveKey::kTextSize + 1];
    char secret_text[CurveKey::kTextSize + 1];
    EXPECT_EQ(zmq_curve_keypair(public_text, secret_text), 0);
    text = public_text;
    EXPECT_TRUE(key.FromText(text));
  }
  std::string text;
  CurveKey key;
};

TEST(KeyListTest, EachKeyHasItsRoleAndOthersAreUnknown) {
  const NewKey reader, writer, stranger;
  KeyList list;
  std::string error;
  // The text mixes what a list may hold: a comment, an empty line, words after the role, leading
  // blanks, a tab and a \r\n ending. The \r counts as a blank, so the second role reads as
  // "write".
  ASSERT_TRUE(list.Parse("# peers of the line\n\n" + reader.text + " read panel in hall 2\n" +
                             "  " + writer.text + "\twrite\r\n",
                         "clients.keys", &error))
      << error;
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.Find(reader.key), Role::kRead);
  EXPECT_EQ(list.Find(writer.key), Role::kWrite);
  EXPECT_EQ(list.Find(stranger.key), std::nullopt);
}

TEST(KeyListTest, BadLinesAreNamedByNumberNeverByKey) {
  const NewKey key;
  struct Case {
    std::string text;
    std::string problem;
  };
  const Case cases[] = {
      {"# one\n" + key.text + "\n", "line 2: the key's role must follow it"},
      {key.text + " admin\n", "line 1: the key's role must follow it"},
      // Not key.text.substr(1): a key's second character may be '#', which
      // would make the line a comment (a first character never is one).
      {"k" + key.text.substr(2) + " read\n", "line 1: not a public key"},
      {key.text + " read\n" + key.text + " write\n", "line 2: this key is listed already"},
      {"# nobody\n\n", "holds no key"},
  };
  for (const Case &c : cases) {
    KeyList list;
    std::string error;
    EXPECT_FALSE(list.Parse(c.text, "clients.keys", &error)) << c.text;
    EXPECT_NE(error.find("clients.keys"), std::string::npos) << error;
    EXPECT_NE(error.find(c.problem), std::string::npos) << error;
    // Searching for 30 characters from inside the key also catches an error that quotes only a
    // large part of it.
    EXPECT_EQ(error.find(key.text.substr(1, 30)), std::string::npos) << error;
  }
}

TEST(KeyListTest, LoadReadsTheFileAndKeepsTheOldListOnFailure) {
  TempDir dir;
  const NewKey key;
  WriteFileBytes(dir / "clients.keys", key.text + " write\n");
  KeyList list;
  std::string error;
  ASSERT_TRUE(list.Load(dir / "clients.keys", &error)) << error;
  EXPECT_FALSE(list.Load(dir / "missing.keys", &error));
  EXPECT_NE(error.find("missing.keys"), std::string::npos) << error;
  WriteFileBytes(dir / "bad.keys", "nonsense\n");
  EXPECT_FALSE(list.Load(dir / "bad.keys", &error));
  // Parse fills a separate list and moves it in only on success, so the key from the first Load
  // outlives both failures.
  EXPECT_EQ(list.Find(key.key), Role::kWrite);
}

// Whoever may write the list may give themselves the role "write".
TEST(KeyListTest, AListOthersMayWriteIsRefusedWithTheFix) {
  TempDir dir;
  const NewKey key;
  const std::string path = dir / "clients.keys";
  WriteFileBytes(path, key.text + " write\n");
  struct Case {
    mode_t mode;
    bool accepted;
  };
  // Only write bits for group or others count: 0644 has none, while 0620 has the group's and 0602
  // the others'.
  const Case cases[] = {{0600, true}, {0644, true}, {0666, false}, {0620, false}, {0602, false}};
  for (const Case &c : cases) {
    // chmod is not narrowed by the umask, so the file gets exactly the mode of the case.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    KeyList list;
    std::string error;
    EXPECT_EQ(list.Load(path, &error), c.accepted) << std::oct << c.mode << ": " << error;
    if (!c.accepted) {
      EXPECT_NE(error.find("chmod go-w " + path), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace quillo
