/*
 * Builds log records and encodes them as one text line or as a JSON object. NewEntry stamps the
 * time and settles error, severity and data; String and JSON then read the record without changing
 * it. Both encoders reach the data through writeData, which writes the plain fields or, for a
 * record about another record, goes back into writeEntry. An encoding error travels up as a return
 * value: JSON hands it to the caller, while String puts its text into the line.
 */
#include "logger/entry.h"

#include <fmt/format.h>

#include <ctime>

#include "errors/errors.h"
#include "platform/base64.h"
#include "platform/json.h"
#include "platform/text.h"

namespace quorvex::logger {
namespace {

// DataEntry counts even when Data is null. An empty object, or a value that is not an object,
// counts as no data, so nothing is written for it.
bool hasData(const Entry& e) { return e.DataEntry || (e.Data.is_object() && !e.Data.empty()); }

// Recurses through nested objects and arrays and stops at the first value that cannot be written.
// The writer is then left with open brackets, so its text must be dropped after an error.
[[nodiscard]] error writeValue(platform::JsonWriter& w, const Fields& v) {
  using T = Fields::value_t;
  switch (v.type()) {
    case T::null:
      w.Null();
      return nullptr;
    case T::object:
      w.BeginObject();
      // The object is a sorted map, so members come out in ascending byte order.
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.Key(it.key());
        if (auto err = writeValue(w, it.value())) return err;
      }
      w.EndObject();
      return nullptr;
    case T::array:
      w.BeginArray();
      for (const auto& x : v) {
        if (auto err = writeValue(w, x)) return err;
      }
      w.EndArray();
      return nullptr;
    case T::string:
      w.String(v.get_ref<const std::string&>());
      return nullptr;
    case T::boolean:
      w.Bool(v.get<bool>());
      return nullptr;
    case T::number_integer:
      w.Int(v.get<std::int64_t>());
      return nullptr;
    case T::number_unsigned:
      w.Uint(v.get<std::uint64_t>());
      return nullptr;
    case T::number_float: {
      double d = v.get<double>();
      if (w.Number(d)) return nullptr;
      // NaN is unequal to itself, so d != d picks it out before the sign separates the two
      // infinities.
      return NewError(fmt::format("json: unsupported value: {}", d != d ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    }
    case T::binary: {
      const auto& b = v.get_binary();
      w.String(platform::Base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
      return nullptr;
    }
    case T::discarded:
      break;
  }
  return NewError("json: unsupported value: discarded");
}

// Declared ahead because writeData and writeEntry call each other: an entry may carry another
// entry as its data.
[[nodiscard]] error writeEntry(platform::JsonWriter& w, const Entry& e);

[[nodiscard]] error writeData(platform::JsonWriter& w, const Entry& e) {
  if (!e.DataEntry) return writeValue(w, e.Data);
  w.BeginObject().Key("entry");
  if (auto err = writeEntry(w, *e.DataEntry)) return err;
  w.EndObject();
  return nullptr;
}

[[nodiscard]] error writeEntry(platform::JsonWriter& w, const Entry& e) {
  w.BeginObject();
  if (e.Level != NONE) w.Key("level").Uint(e.Level);
  if (!e.Time.empty()) w.Key("time").String(e.Time);
  if (!e.Service.empty()) w.Key("service").String(e.Service);
  if (!e.Message.empty()) w.Key("message").String(e.Message);
  if (e.Error) {
    w.Key("error");
    if (auto se = std::dynamic_pointer_cast<const errors::Error>(e.Error)) {
      se->WriteJson(w);
    } else {
      // Plain errors carry no structure worth publishing.
      w.BeginObject().EndObject();
    }
  }
  if (hasData(e)) {
    w.Key("data");
    if (auto err = writeData(w, e)) return err;
  }
  w.EndObject();
  return nullptr;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case NONE:
      return "NONE";
    case FATAL:
      return "FATAL";
    case ERROR:
      return "ERROR";
    case WARN:
      return "WARN";
    case INFO:
      return "INFO";
    case DEBUG:
      return "DEBUG";
    default:
      return "UNKNOWN";
  }
}

std::string LevelTag(Level level) {
  // substr cuts UNKNOWN to UNKNO, resize pads INFO with one blank, and a five-letter name passes
  // both unchanged.
  std::string tag(LevelName(level).substr(0, 5));
  tag.resize(5, ' ');
  return tag;
}

Level ParseLevel(std::string_view text) {
  const std::string lower = platform::ToLowerASCII(text);
  if (lower == "none") return NONE;
  if (lower == "fatal") return FATAL;
  if (lower == "error") return ERROR;
  if (lower == "warn") return WARN;
  if (lower == "debug") return DEBUG;
  return INFO;
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor goes to the earlier microsecond on both sides of 1970, where a plain duration_cast would
  // go toward zero.
  auto us = floor<microseconds>(t).time_since_epoch().count();
  auto secs = us / 1'000'000;
  auto frac = us % 1'000'000;
  if (frac < 0) {  // before 1970: keep the fraction positive
    // One microsecond before 1970, us is -1, so secs is 0 and frac is -1. They become -1 and
    // 999999, which prints as 1969-12-31T23:59:59.999999.
    frac += 1'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string Entry::String() const {
  std::string line = fmt::format("{} [{}] {}: {}", Time, LevelTag(Level), Service, Message);
  if (Error) line.append(" ").append(Error->String());
  if (!hasData(*this)) return line;
  try {
    platform::JsonWriter w(false);
    // On failure w may hold half an object, so the line takes the error text and nothing from w.
    if (auto err = writeData(w, *this)) {
      line.append(" LOG ERROR ").append(ErrorText(err));
    } else {
      line.append(" ").append(w.str());
    }
  } catch (const std::exception& ex) {
    line.append(" LOG ERROR: ").append(ex.what());
  }
  return line;
}

std::expected<std::string, error> Entry::JSON() const {
  try {
    platform::JsonWriter w(false);
    if (auto err = writeEntry(w, *this)) return std::unexpected(err);
    return w.Take();
  } catch (const std::exception& ex) {
    return std::unexpected(NewError(fmt::format("json: {}", ex.what())));
  }
}

Entry NewEntry(Level level, LogType type, std::string service, std::string message, error err, const Fields* data,
               bool publish) {
  Entry e;
  e.Publish = publish;
  e.Type = type;
  e.Level = level;
  e.Time = FormatTime(std::chrono::system_clock::now());
  e.Service = std::move(service);
  e.Message = std::move(message);
  if (data && data->is_object() && !data->empty()) e.Data = *data;
  // The cast looks at the outermost error, so a structured error inside a plain wrapper takes the
  // other branch and leaves the level alone. A null err goes there too and stays null.
  if (auto se = std::dynamic_pointer_cast<const errors::Error>(err)) {
    // The entry keeps its own copy, without the underlying cause.
    e.Error = se->Copy();
    // The error's status is the better judge of severity than the call site.
    if (level == ERROR || level == WARN) e.Level = se->Status >= 500 ? ERROR : WARN;
  } else {
    e.Error = std::move(err);
  }
  return e;
}

}  // namespace quorvex::logger
