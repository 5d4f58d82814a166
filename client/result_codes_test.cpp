// result_codes_test.cpp: the codes of var.h, var_client.h and the
// transport's header against the Python package's restatement of them
// (python/libvar/errors.py), and the names libvarclient gives them, so that
// a code added or renumbered on one side shows here.
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "var_client.h"

namespace {

using Codes = std::map<std::string, long>;  // name -> number

std::string ReadFile(const std::string &path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Every "NAME = NUMBER" of the text whose name matches the prefix; the
// number may stand on the next line, after a comment.
Codes CodesOf(const std::string &text, const std::string &prefix) {
  Codes codes;
  const std::regex entry("\\b(" + prefix + "[A-Z_]*)\\s*=\\s*(-?[0-9]+)");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it)
    codes[(*it)[1]] = std::stol((*it)[2]);
  return codes;
}

Codes HeaderCodes() {
  Codes codes = CodesOf(ReadFile(SOURCE_DIR "/include/var.h"), "VAR_(?:OK|ERR_)");
  const Codes transport =
      CodesOf(ReadFile(SOURCE_DIR "/quillo/include/quillo_protocol.h"), "QUILLO_(?:OK|ERR_)");
  codes.insert(transport.begin(), transport.end());
  return codes;
}

TEST(ResultCodesTest, ThePythonPackageKnowsEveryCodeByTheSameNameAndNumber) {
  const std::string errors_py = ReadFile(SOURCE_DIR "/python/libvar/errors.py");
  const Codes python = CodesOf(errors_py, "(?:VAR|QUILLO)_(?:OK|ERR_)");
  const Codes headers = HeaderCodes();
  ASSERT_GT(headers.count("VAR_ERR_MISSED"), 0u);
  ASSERT_GT(headers.count("QUILLO_ERR_REFUSED"), 0u);
  for (const auto &[name, number] : headers) {
    if (name == "QUILLO_OK") continue;  // VAR_OK stands for it
    ASSERT_EQ(python.count(name), 1u) << name << " is missing from errors.py";
    EXPECT_EQ(python.at(name), number) << name;
  }
  for (const auto &[name, number] : python) {
    EXPECT_EQ(headers.count(name), 1u) << name << " of errors.py is in no header";
    if (number == 0) continue;
    // The name shown for the number, in the package and by the client library.
    const std::regex meaning("\\b" + name + ": \\(\"([A-Z_]+)\"");
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(errors_py, shown, meaning)) << name << " has no meaning";
    EXPECT_EQ(shown[1], name);
    const char *client_name = var_client_result_name(static_cast<int32_t>(number));
    ASSERT_NE(client_name, nullptr) << name;
    EXPECT_EQ(client_name, name);
  }
}

// The client library's own codes are the transport's, under the same number.
TEST(ResultCodesTest, EveryClientCodeIsATransportCode) {
  const Codes client = CodesOf(ReadFile(SOURCE_DIR "/include/var_client.h"), "VAR_CLIENT_ERR_");
  const Codes headers = HeaderCodes();
  ASSERT_GT(client.count("VAR_CLIENT_ERR_TIMEOUT"), 0u);
  for (const auto &[name, number] : client) {
    const char *shown = var_client_result_name(static_cast<int32_t>(number));
    ASSERT_NE(shown, nullptr) << name;
    ASSERT_EQ(headers.count(shown), 1u) << name << " is shown as " << shown;
    EXPECT_EQ(headers.at(shown), number) << name;
  }
}

}  // namespace
