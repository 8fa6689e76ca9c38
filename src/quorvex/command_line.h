// The command line of the quorvex binary, for the operator. With no argument the
// service runs as it always has; each option prints something and ends the
// process without starting the service:
//
//   --version       version, commit id and build time                   exit 0
//   --help, -h      what the service does, where its settings come from,
//                   every setting's environment variable, the files it
//                   writes                                                exit 0
//   --check-config  the configuration loaded as the service loads it:
//                   every setting with its value and source (passwords,
//                   tokens and credentials in URLs shown as <redacted>),
//                   then a line per value the service would not take as
//                   it is                                                 exit 0 or 1
//
// Anything else gets an error naming it and the usage line: exit 2.
//
// Thread-safety: pure functions, except that CheckSettings and SettingsReport read
// the configuration (under its own lock) and the file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvex::cli {

enum class Command { Run, Version, Help, CheckConfig, Usage };

struct Parsed {
  Command command = Command::Run;
  std::string error;  // with Command::Usage: what was wrong, naming the argument
};

inline constexpr std::string_view kUsage = "usage: quorvex [--version | --help | --check-config]";

// args without the program name.
Parsed ParseCommandLine(const std::vector<std::string_view>& args);

struct BuildIdentity {
  std::string Version;
  std::string CommitID;
  std::string BuildTime;  // Unix seconds, as decimal text
};

// "quorvex <version>", "commit <id>", "built <UTC time> (<seconds>)", a line each.
std::string VersionText(const BuildIdentity& id);

// The --help text, the settings listed from the configuration's registered keys.
std::string HelpText();

// Where the running service writes, for standard error at start (the log itself
// may be a file nobody is looking at): "quorvex: log to <file or standard error>,
// statistics to <file or no file>" and a line feed.
std::string WhereText();

// value as --check-config shows it: "<redacted>" for a non-empty value of a key
// ending in "password" or "token" (any case), and the password (or a lone
// user, which may be a token) of credentials in a URL or "user:pass@host" replaced
// by "<redacted>".
std::string Redact(std::string_view key, std::string_view value);

// One line per setting the service would not take as it is: "<key>: <why>".
std::vector<std::string> CheckSettings();

// Every setting as "<key> = <quoted, redacted value> (<source>)", a line each.
std::string SettingsReport();

}  // namespace quorvex::cli
