// settings.cpp: the command line and configuration file of varbridge.
#include "settings.h"

#include <sys/stat.h>

#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

namespace varbridge {

namespace {

constexpr size_t kPasswordFileMax = 4096;
constexpr int kMqtt311 = 4;
constexpr int kMqtt5 = 5;

// Sparkplug ids and topic levels must not hold what MQTT reads as structure.
bool TopicLevel(const std::string &text) {
  return !text.empty() && text.find_first_of("/+#") == std::string::npos;
}

// Unlike a single level, a prefix may hold inner slashes, as in "site/hall". A slash at either end
// would add an empty level once the node's name is joined on.
bool TopicPrefix(const std::string &text) {
  return !text.empty() && text.find_first_of("+#") == std::string::npos && text.front() != '/' &&
         text.back() != '/';
}

// Answers the first problem found, or an empty string when there is none. The broker's address
// must be parsed before, as the --ca-file rule reads its tls flag.
std::string Check(const BridgeSettings &settings) {
  if (!TopicLevel(settings.node)) return "--node must be a topic level without '/', '+' or '#'";
  // The option's own check lets only two formats through, so the else branch is json. The group is
  // not looked at there, nor the prefix here.
  if (settings.format == "sparkplug") {
    if (settings.group.empty()) return "--group is needed with --format sparkplug";
    if (!TopicLevel(settings.group)) return "--group must be a topic level without '/', '+' or '#'";
    if (!settings.primary_host.empty() && !TopicLevel(settings.primary_host)) {
      return "--primary-host must be a topic level without '/', '+' or '#'";
    }
  } else {
    if (!TopicPrefix(settings.prefix)) {
      return "--prefix must be topic levels without '+', '#' or a '/' at either end";
    }
    if (!settings.primary_host.empty()) return "--primary-host is for --format sparkplug only";
  }
  if (!settings.session.ca_file.empty() && !settings.session.broker.tls) {
    return "--ca-file is for an mqtts:// broker";
  }
  return "";
}

}  // namespace

// Line one is the user name, line two the password. The checks on type, mode and size come before
// the file is opened. After a false answer *username may already have been changed.
bool ReadPasswordFile(const std::string &path, std::string *username, std::string *password,
                      std::string *error) {
  struct stat status = {};
  // stat follows symbolic links, so a link to a regular file will do. Directories and pipes are
  // refused; opening a pipe could block the start.
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    *error = "the password file \"" + path + "\" cannot be read";
    return false;
  }
  // Any single permission for group or others is enough to refuse: 0640 fails, 0600 and 0400 pass.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *error = "the password file \"" + path + "\" is open to others (chmod 600 it)";
    return false;
  }
  if (static_cast<size_t>(status.st_size) > kPasswordFileMax) {
    *error = "the password file \"" + path + "\" is longer than " +
             std::to_string(kPasswordFileMax) + " bytes";
    return false;
  }
  std::ifstream file(path);
  if (!std::getline(file, *username) || username->empty()) {
    *error = "the password file \"" + path + "\" holds no user name on its first line";
    return false;
  }
  std::getline(file, *password);  // no second line: an empty password
  for (std::string *line : {username, password}) {
    // getline removes only the '\n', so a file with Windows line ends would otherwise send a '\r'
    // as part of the name and password.
    if (!line->empty() && line->back() == '\r') line->pop_back();
  }
  return true;
}

// Answers -1 when the bridge should go on, else the status main exits with. The options are bound
// straight to *settings and its session, so parsing writes there, and what the later steps need is
// copied or derived after it.
int ReadSettings(int argc, char **argv, BridgeSettings *settings) {
  CLI::App app("varbridge: one host's registry on an MQTT broker, as Sparkplug B or retained JSON");
  app.set_version_flag("--version", "varbridge " VARBRIDGE_VERSION);
  app.set_config("--config", "", "read settings from this file (option = value, one a line)");
  SessionSettings &session = settings->session;
  // These defaults must be set before the options are added: capture_default_str takes the value
  // held at that moment for the help text. 64u << 20 is 67108864 bytes.
  session.queue_bytes = 64u << 20;
  session.inbox_messages = 1000;
  session.keepalive_s = 30;
  app.add_option("--endpoint", settings->endpoint,
                 "the host's tcp:// or ipc:// endpoint (default: QUILLO_ENDPOINT, else "
                 "tcp://127.0.0.1:7411)");
  app.add_option("--timeout", settings->timeout_ms,
                 "milliseconds to wait for each reply of the host")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  // The environment variable counts only when the command line does not give the option; the same
  // holds for --server-key.
  app.add_option("--key", settings->key_file,
                 "authenticate to the host with this secret-key file; with --server-key")
      ->envname("QUILLO_CLIENT_KEY_FILE")
      ->type_name("FILE");
  app.add_option("--server-key", settings->server_key_file,
                 "the host's public-key file; with --key")
      ->envname("QUILLO_SERVER_KEY_FILE")
      ->type_name("FILE");
  app.add_option("--broker", settings->broker_url, "mqtt://HOST:PORT or mqtts://HOST:PORT")
      ->required();
  app.add_option("--node", settings->node, "the node's name on the broker")->required();
  app.add_option("--format", settings->format, "sparkplug (Sparkplug B 3.0) or json")
      ->check(CLI::IsMember({"sparkplug", "json"}))
      ->capture_default_str();
  app.add_option("--group", settings->group, "the Sparkplug group id (sparkplug only)");
  app.add_option("--prefix", settings->prefix, "the first topic levels (json only)")
      ->capture_default_str();
  app.add_flag("--write", settings->write, "let NCMD metrics or NAME/set messages set variables");
  app.add_option("--primary-host", settings->primary_host,
                 "wait for this Sparkplug host application's STATE online before each NBIRTH");
  app.add_option("--ca-file", session.ca_file,
                 "the certificate authority of an mqtts:// broker (default: the system's)")
      ->type_name("FILE");
  app.add_option("--password-file", settings->password_file,
                 "an owner-only file: the broker's user name, then the password, one a line")
      ->type_name("FILE");
  app.add_option("--client-id", session.client_id,
                 "the MQTT client id (default: varbridge-GROUP-NODE, or varbridge-NODE)");
  // Parsed into a local, which must live until parse has run, and copied to the session
  // afterwards.
  int protocol = kMqtt311;
  app.add_option("--mqtt", protocol, "the MQTT version: 4 (3.1.1) or 5")
      ->check(CLI::IsMember({kMqtt311, kMqtt5}))
      ->capture_default_str();
  app.add_option("--keepalive", session.keepalive_s, "seconds of the MQTT keep-alive")
      ->check(CLI::Range(5, 65535))
      ->capture_default_str();
  app.add_option("--queue-bytes", session.queue_bytes,
                 "the most bytes waiting for the broker; past it, changes wait for a new birth")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--inbox", session.inbox_messages,
                 "the most incoming messages waiting; more are refused and counted")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--max-command-bytes", settings->max_command_bytes,
                 "larger incoming messages are refused and counted")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--max-command-metrics", settings->max_command_metrics,
                 "an NCMD with more metrics is refused and counted")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  try {
    // --help and --version also end in an exception, with status 0, so they leave through the
    // catch without the later checks.
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // exit prints the help or the error and answers CLI11's own code. Any code but 0 becomes
    // kExitUsage, so callers see one status for all usage errors.
    const int status = app.exit(error);
    return status == 0 ? kExitOk : kExitUsage;
  }
  session.protocol = protocol;
  // One limit serves both: the session refuses a larger message on arrival, before it takes a
  // place in the inbox.
  session.max_message_bytes = settings->max_command_bytes;
  std::string error;
  // The order matters: the address is parsed first because Check reads it, and the || keeps Check
  // from overwriting a parse error.
  if (!ParseBrokerUrl(settings->broker_url, &session.broker, &error) ||
      !(error = Check(*settings)).empty()) {
    std::cerr << "varbridge: " << error << std::endl;
    return kExitUsage;
  }
  // Read last, so the password is not loaded for settings that are refused anyway. Without the
  // option both stay empty, and the session then sets no login.
  if (!settings->password_file.empty() &&
      !ReadPasswordFile(settings->password_file, &session.username, &session.password, &error)) {
    std::cerr << "varbridge: " << error << std::endl;
    return kExitUsage;
  }
  // Group "plant" and node "n1" give varbridge-plant-n1. A broker drops the older of two clients
  // with the same id, so two bridges with the same names need ids of their own.
  if (session.client_id.empty()) {
    session.client_id = settings->format == "sparkplug"
                            ? "varbridge-" + settings->group + "-" + settings->node
                            : "varbridge-" + settings->node;
  }
  return -1;
}

}  // namespace varbridge
