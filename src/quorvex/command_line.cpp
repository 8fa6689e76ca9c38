#include "quorvex/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "config/config.h"
#include "config/config_file.h"
#include "config/convert.h"
#include "emitter/producer_settings.h"
#include "logger/logger.h"
#include "platform/duration.h"
#include "platform/text.h"

namespace quorvex::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "vantorel/service/quorvex/";
constexpr std::string_view kRedacted = "<redacted>";

// Settings the service reads as a number, a duration, a path...: a value that does
// not convert is read as zero or replaced by a fallback without a word, which is
// what --check-config is there to catch.
enum class Kind {
  Duration,
  Port,
  Integer,
  Unsigned,
  Clients,  // the number of subscription clients: 1 or more
  LogSize,  // an integer of 0 or more (0 means the default size)
  Text,     // anything but empty
  Bool,
  LogLevel,
  Compression,
  Emitter,
  Address,
  LogFile,
  StatsFile,
  ReadableFile
};

struct Check {
  std::string_view key;  // the tail after kPrefix, or a full "vantorel/..." key
  Kind kind;
};

// Every setting the service reads, checked the way it reads it, and the typed
// settings it only keeps for the services that share the key space ("trace/..."
// apart from "trace/workers"), checked by their type. Free texts (names, senders,
// passwords) are taken as they are.
constexpr Check kChecks[] = {
    {"kafka/addr", Kind::Text},
    {"kafka/port", Kind::Port},
    {"kafka/topic", Kind::Text},
    {"kafka/timeout", Kind::Duration},
    {"kafka/batch_size", Kind::Integer},
    {"kafka/batch_bytes", Kind::Integer},
    {"kafka/batch_linger", Kind::Duration},
    {"kafka/compression", Kind::Compression},
    {"kafka/log_debug", Kind::Bool},
    {"kafka/log_error", Kind::Bool},
    {"kafka/ca_file", Kind::ReadableFile},
    {"kafka/max_request_bytes", Kind::Integer},
    {"ruvo/host", Kind::Text},
    {"ruvo/port", Kind::Port},
    {"ruvo/workers", Kind::Clients},
    {"ruvo/max_message_bytes", Kind::Unsigned},
    {"ruvo/rebind_interval", Kind::Duration},
    {"log/level", Kind::LogLevel},
    {"log/file", Kind::LogFile},
    {"log/size", Kind::LogSize},
    {"log/workers", Kind::Unsigned},
    {"log/channel", Kind::Unsigned},
    {"log/ruvo/port", Kind::Port},
    {"emitter", Kind::Emitter},
    {"server/address", Kind::Address},
    {"server/timeout", Kind::Duration},
    {"server/idle_timeout", Kind::Duration},
    {"server/max_connections", Kind::Unsigned},
    {"server/force_ssl", Kind::Bool},
    {"vantorel/maintenance", Kind::Bool},
    {"stats/file", Kind::StatsFile},
    {"stats/clear_old", Kind::Duration},
    {"trace/workers", Kind::Unsigned},
    {"trace/port", Kind::Port},
    {"trace/size", Kind::Integer},
    {"trace/log", Kind::Bool},
    {"trace/interval", Kind::Duration},
    {"trace/disable", Kind::Bool},
};

std::string fullKey(std::string_view key) {
  return key.starts_with("vantorel/") ? std::string(key) : std::string(kPrefix) + std::string(key);
}

// A zero the integer readers accept ("0", "-0", "0x0", "000"): anything else they
// read as 0 is junk.
bool zeroLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return !s.empty() && s.find_first_not_of('0') == std::string_view::npos;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

// Why the service could not write file, or nothing. With mayCreate the service
// creates missing folders itself, so the nearest existing one must be writable.
std::optional<std::string> fileProblem(const fs::path& file, bool mayCreate) {
  std::error_code ec;
  if (fs::exists(file, ec)) {
    if (fs::is_directory(file, ec)) return fmt::format("{} is a folder", file.string());
    if (!writable(file)) return fmt::format("{} is not writable", file.string());
    return std::nullopt;
  }
  fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (fs::is_directory(dir, ec)) {
    if (!writable(dir)) return fmt::format("folder {} is not writable", dir.string());
    return std::nullopt;
  }
  if (fs::exists(dir, ec)) return fmt::format("{} is not a folder", dir.string());
  if (!mayCreate) return fmt::format("folder {} does not exist", dir.string());
  for (fs::path p = dir.parent_path();; p = p.parent_path()) {
    if (fs::exists(p, ec)) {
      if (fs::is_directory(p, ec) && writable(p)) return std::nullopt;
      return fmt::format("folder {} cannot be created in {}", dir.string(), p.string());
    }
    if (p == p.parent_path()) break;
  }
  return fmt::format("folder {} cannot be created", dir.string());
}

// Why the service would not take v as it is, or nothing.
std::optional<std::string> problem(Kind kind, std::string_view v) {
  switch (kind) {
    case Kind::Duration: {
      auto d = platform::ParseDuration(v);
      if (!d) return std::string("not a duration such as \"30s\" or \"1m30s\"; read as 0");
      if (d->count() < 0) return std::string("negative duration");
      // "10" is ten nanoseconds: a unit left out, never what was meant.
      if (d->count() != 0 && v.find_first_not_of("+-0123456789.") == std::string_view::npos) {
        return fmt::format("no unit, so read as {} nanoseconds; write one, as in \"{}s\"", v, v);
      }
      return std::nullopt;
    }
    case Kind::Port: {
      std::uint64_t port = config::ToUint64(v);
      if (port == 0 || port > 65535) return std::string("not a port from 1 to 65535");
      return std::nullopt;
    }
    case Kind::Integer:
      if (config::ToInt64(v) == 0 && !zeroLiteral(v)) return std::string("not an integer; read as 0");
      return std::nullopt;
    case Kind::Unsigned:
      if (config::ToUint64(v) == 0 && !zeroLiteral(v)) return std::string("not an unsigned integer; read as 0");
      return std::nullopt;
    case Kind::Clients:
      if (config::ToInt64(v) == 0 && !zeroLiteral(v)) {
        return std::string("not an integer; read as 0, so no subscription client would start");
      }
      if (config::ToInt64(v) < 1) return std::string("not 1 or more, so no subscription client would start");
      return std::nullopt;
    case Kind::LogSize:
      if (config::ToInt64(v) == 0 && !zeroLiteral(v)) return std::string("not an integer (MiB); read as 0, which means 100");
      if (config::ToInt64(v) < 0) return std::string("negative size; read as 100 MiB");
      return std::nullopt;
    case Kind::Text:
      if (v.empty()) return std::string("empty");
      return std::nullopt;
    case Kind::Bool:
      if (!oneOf(v, {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"})) {
        return std::string("not a boolean (true, false, 1, 0, ...); read as false");
      }
      return std::nullopt;
    case Kind::LogLevel:
      if (!oneOf(platform::ToLowerASCII(v), {"none", "fatal", "error", "warn", "info", "debug"})) {
        return std::string("not one of none, fatal, error, warn, info, debug; read as info");
      }
      return std::nullopt;
    case Kind::Compression:
      if (!oneOf(platform::ToLowerASCII(v), {"none", "gzip", "snappy", "lz4", "zstd"})) {
        return std::string("not one of none, gzip, snappy, lz4, zstd; records would go uncompressed");
      }
      return std::nullopt;
    case Kind::Emitter:
      if (v != "kafka") return std::string("not \"kafka\", the only output; the service would not start");
      return std::nullopt;
    case Kind::Address: {
      auto colon = v.rfind(':');
      std::string_view port = colon == std::string_view::npos ? std::string_view() : v.substr(colon + 1);
      unsigned n = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
      if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) {
        return std::string("not an address \"host:port\" with a port from 0 to 65535");
      }
      return std::nullopt;
    }
    case Kind::LogFile:
      if (v.empty() || v == "stderr") return std::nullopt;
      return fileProblem(logger::LogFilePath(v, logger::ErrorLog), true);
    case Kind::StatsFile:
      if (v.empty()) return std::nullopt;
      return fileProblem(fs::path(v), false);
    case Kind::ReadableFile:
      if (v.empty() || ::access(std::string(v).c_str(), R_OK) == 0) return std::nullopt;
      return fmt::format("{} cannot be read", v);
  }
  return std::nullopt;
}

// Quoted, with control characters, quotes and backslashes escaped, so that a value
// from Consul or a file cannot break the line it is shown in.
std::string quote(std::string_view v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The credentials of "scheme://user:password@host/..." or "user:password@host"
// with the password (or, in a URL, a lone user) replaced.
std::string redactCredentials(std::string_view v) {
  std::size_t start = 0;
  bool url = false;
  if (auto scheme = v.find("://"); scheme != std::string_view::npos) {
    start = scheme + 3;
    url = true;
  }
  std::size_t end = v.find_first_of("/?#", start);
  std::string_view authority = v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::string(v);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    if (!url) return std::string(v);  // "ops@example.org" names someone, it is no secret
    return std::string(v.substr(0, start)) + std::string(kRedacted) + std::string(v.substr(start + at));
  }
  return std::string(v.substr(0, start + colon + 1)) + std::string(kRedacted) + std::string(v.substr(start + at));
}

std::string registeredDefault(std::string_view key) {
  std::string full = fullKey(key);
  for (const auto& s : config::RegisteredSettings()) {
    if (s.Key == full) return s.Value;
  }
  return {};
}

std::string utcTime(std::string_view unixSeconds) {
  long long secs = 0;
  auto [end, ec] = std::from_chars(unixSeconds.data(), unixSeconds.data() + unixSeconds.size(), secs);
  if (ec != std::errc() || end != unixSeconds.data() + unixSeconds.size()) return std::string(unixSeconds);
  std::chrono::sys_seconds t{std::chrono::seconds(secs)};
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ} ({})", t, secs);
}

}  // namespace

Parsed ParseCommandLine(const std::vector<std::string_view>& args) {
  if (args.empty()) return {};
  std::string_view a = args[0];
  Parsed p;
  if (a == "--version") {
    p.command = Command::Version;
  } else if (a == "--help" || a == "-h") {
    p.command = Command::Help;
  } else if (a == "--check-config") {
    p.command = Command::CheckConfig;
  } else {
    return {Command::Usage, fmt::format("unknown argument \"{}\"", a)};
  }
  if (args.size() > 1) return {Command::Usage, fmt::format("unexpected argument \"{}\" after {}", args[1], a)};
  return p;
}

std::string VersionText(const BuildIdentity& id) {
  return fmt::format("quorvex {}\ncommit {}\nbuilt {}\n", id.Version, id.CommitID, utcTime(id.BuildTime));
}

std::string HelpText() {
  std::string exts;
  for (const auto& e : config::ConfigFileExtensions()) exts += (exts.empty() ? "" : ", ") + e;
  std::string out = fmt::format(
      "quorvex streams metric records from the ruvo message broker into Apache Kafka.\n"
      "\n"
      "It subscribes to the broker, turns every metric record into a JSON export record\n"
      "and produces it to a Kafka topic. Beside that it serves an HTTP admin interface\n"
      "(/health, /stats, /metrics, /debug/pprof/) and keeps its own statistics. It runs\n"
      "until SIGINT or SIGTERM, which stop it in order; SIGHUP reopens the log file\n"
      "(after it was moved away); SIGUSR1 and SIGUSR2 are ignored. Exit status: 0\n"
      "after a stop by a signal, 1 when it cannot start or stops on an error.\n"
      "\n"
      "{}\n"
      "  (none)          run the service\n"
      "  --version       print the version, commit id and build time\n"
      "  --help          print this text\n"
      "  --check-config  load the configuration as the service would, print every\n"
      "                  setting with its value and source (secrets redacted) and\n"
      "                  check the values; exit status 1 when one is invalid\n"
      "\n"
      "Settings, highest precedence first:\n"
      "  1. Consul: every key under \"vantorel/\" in the key/value store of the agent\n"
      "     at CONSUL_HTTP_ADDR (default 127.0.0.1:8500; CONSUL_HTTP_TOKEN for ACLs)\n"
      "  2. environment variables, listed below (under systemd they are read from\n"
      "     /etc/default/quorvex)\n"
      "  3. the file {}/quorvex.<ext>, the first that exists of\n"
      "     <ext> = {};\n"
      "     it names the settings by their full keys\n"
      "  4. the defaults below\n"
      "\n"
      "Files written, by default:\n"
      "  log    {}: the setting log/file,\n"
      "         {}, with \"_error\" put before its last \".\"\n"
      "         (\"stderr\" logs to standard error); rotated by size and every hour\n"
      "  stats  {} (setting stats/file)\n"
      "\n"
      "Environment variable, key (after \"{}\" unless it starts with \"vantorel/\"), default:\n",
      kUsage, config::ConfigDir(), exts, logger::LogFilePath(registeredDefault("log/file"), logger::ErrorLog),
      quote(registeredDefault("log/file")), registeredDefault("stats/file"), kPrefix);
  for (const auto& s : config::RegisteredSettings()) {
    std::string_view key = s.Key;
    if (key.starts_with(kPrefix)) key.remove_prefix(kPrefix.size());
    out += fmt::format("  {:<48} {} = {}\n", config::EnvVar(s.Key), key, quote(s.Value));
  }
  out +=
      "\n"
      "What a record counted as \"sent\" means, by kafka/required_acks:\n"
      "  all  every in-sync replica of its partition has stored it (the default);\n"
      "       nothing counted as sent is lost while one of them survives\n"
      "  1    the partition's leader has stored it; lost if the leader fails\n"
      "       before a replica has copied it\n"
      "  0    it was written to the broker's connection; nothing is confirmed, and\n"
      "       a broker that stalls or dies loses such records, counted as sent\n"
      "kafka/idempotence, with \"all\": \"auto\" (the default) uses the idempotent\n"
      "producer, so a request resent after a stall is stored once, and falls back to\n"
      "a producer without it, with one warning, when the cluster refuses it; \"true\"\n"
      "insists on it: a refusal is an error, /ready answers 503 with the reason and\n"
      "no record is taken from the broker until the cluster offers it; \"false\"\n"
      "never uses it.\n";
  return out;
}

std::string WhereText() {
  std::string file = config::LogFile();
  std::string stats = config::StatsFile();
  return fmt::format("quorvex: log to {}, statistics to {}\n",
                     file.empty() || file == "stderr" ? std::string("standard error")
                                                      : logger::LogFilePath(file, logger::ErrorLog),
                     stats.empty() ? std::string("no file") : stats);
}

std::string Redact(std::string_view key, std::string_view value) {
  std::string k = platform::ToLowerASCII(key);
  if (!value.empty() && (k.ends_with("password") || k.ends_with("token"))) return std::string(kRedacted);
  return redactCredentials(value);
}

std::vector<std::string> CheckSettings() {
  std::vector<std::string> out;
  auto settings = config::Settings();
  auto value = [&](const std::string& key) {
    auto it = std::find_if(settings.begin(), settings.end(), [&](const config::Setting& s) { return s.Key == key; });
    return it == settings.end() ? std::string() : it->Value;
  };
  for (const auto& c : kChecks) {
    std::string key = fullKey(c.key);
    std::string v = value(key);
    if (auto why = problem(c.kind, v)) out.push_back(fmt::format("{} = {}: {}", key, quote(Redact(key, v)), *why));
  }
  // The producer's own reading of its settings, so that its fallbacks and these
  // lines never disagree.
  auto producer = emitter::ProducerProperties(emitter::ReadProducerSettings());
  for (const auto& warning : producer.Warnings) out.push_back("kafka producer: " + warning);
  // SASL needs both credentials: librdkafka refuses to create a producer without
  // them, and the service would not start.
  auto property = [&](std::string_view name) {
    return std::find_if(producer.Properties.begin(), producer.Properties.end(),
                        [&](const emitter::Property& p) { return p.Name == name; });
  };
  if (property("sasl.mechanisms") != producer.Properties.end()) {
    // The producer names its protocol whenever it sets up SASL.
    const std::string& protocol = property("security.protocol")->Value;
    for (std::string_view tail : {"kafka/username", "kafka/password"}) {
      std::string key = fullKey(tail);
      if (!value(key).empty()) continue;
      out.push_back(fmt::format(
          "{} = \"\": empty, and security protocol \"{}\" needs a user name and a password; the Kafka producer "
          "would not start (set both, or kafka/security_protocol to ssl or plaintext)",
          key, protocol));
    }
  }
  return out;
}

std::string SettingsReport() {
  std::string out;
  for (const auto& s : config::Settings()) {
    out += fmt::format("{} = {} ({})\n", s.Key, quote(Redact(s.Key, s.Value)), config::SourceName(s.From));
  }
  return out;
}

}  // namespace quorvex::cli
