// Entry: one log record, its text line and its JSON form; the level numbers and
// their names.
//
// An Entry is a plain value: built once by the caller's thread, moved to a worker,
// never shared while it changes. The free functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvex::logger {

// Levels: a smaller number is more severe. Any other number is shown as "UNKNOWN".
using Level = std::uint32_t;
inline constexpr Level NONE = 0;
inline constexpr Level FATAL = 1;  // an ordinary level: logging at it does not stop the process
inline constexpr Level ERROR = 2;
inline constexpr Level WARN = 3;
inline constexpr Level INFO = 4;
inline constexpr Level DEBUG = 5;

// Log types; the type only chooses the file name (Log::SetType).
using LogType = std::uint32_t;
inline constexpr LogType ErrorLog = 0;
inline constexpr LogType AccessLog = 1;

// Extra fields of an entry: a JSON object (null = none). Written with keys in
// ascending byte order.
using Fields = nlohmann::json;

// "NONE" .. "DEBUG", or "UNKNOWN".
std::string_view LevelName(Level level);
// The level name padded with blanks or cut to exactly five characters: "INFO ", "UNKNO".
std::string LevelTag(Level level);
// "none", "fatal", "error", "warn", "info", "debug" in any case; anything else is INFO.
Level ParseLevel(std::string_view text);
// UTC "2024-05-02T12:30:00.000000": six fraction digits, no zone suffix.
std::string FormatTime(std::chrono::system_clock::time_point t);

struct Entry {
  bool Publish = false;     // publish to the broker
  LogType Type = ErrorLog;  // type of the logger that made it
  logger::Level Level = NONE;
  std::string Time;
  std::string Service;
  std::string Message;
  error Error;  // a structured errors::Error is written as its JSON, any other as {}
  Fields Data;  // null or an object with at least one member
  // An entry the logger could not encode or publish, reported by this one. When
  // set, the data map is {"entry": <its JSON form>} and Data is not written.
  std::shared_ptr<const Entry> DataEntry;

  // The text line without newline: "<time> [<tag>] <service>: <message>", then a
  // blank and the error text when there is an error, then a blank and the data as
  // JSON when there is data. A data map that cannot be encoded is replaced by
  // " LOG ERROR <reason>".
  std::string String() const;
  // The JSON form: "level", "time", "service", "message", "error", "data" in that
  // order, each left out when empty; no HTML escaping. Fails on a value JSON cannot
  // hold (NaN, infinities).
  [[nodiscard]] std::expected<std::string, error> JSON() const;
};

// An entry stamped with the current time. A structured errors::Error is kept as its
// Copy, and it turns ERROR into WARN (status below 500) or WARN into ERROR (500 or
// more); other levels and other errors are kept as given. Data is copied when it is
// an object with at least one member.
Entry NewEntry(Level level, LogType type, std::string service, std::string message, error err, const Fields* data,
               bool publish);

}  // namespace quorvex::logger
