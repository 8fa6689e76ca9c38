// The file formats that a library reads for us. Library exceptions end here.
#include <fmt/format.h>
#include <ini.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/file_formats.h"

namespace quorvex::config {
namespace {

// Shortest round-trip decimal without an exponent, so 8.0 reads as "8" and an
// integer setting written as a float still converts.
std::string floatText(double d) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (res.ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, res.ptr);
}

}  // namespace

ParseResult ParseJSON(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(NewError(e.what()));
  }
  if (!doc.is_object()) return std::unexpected(NewError("top level is not a JSON object"));
  Values out;
  for (const auto& [key, v] : doc.items()) {
    switch (v.type()) {
      case nlohmann::json::value_t::string:
        out.insert_or_assign(key, v.get<std::string>());
        break;
      case nlohmann::json::value_t::boolean:
        out.insert_or_assign(key, v.get<bool>() ? "true" : "false");
        break;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
        out.insert_or_assign(key, v.dump());
        break;
      case nlohmann::json::value_t::number_float:
        out.insert_or_assign(key, floatText(v.get<double>()));
        break;
      default:  // objects, arrays, null: no setting
        break;
    }
  }
  return out;
}

ParseResult ParseTOML(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(NewError(fmt::format("line {}, column {}: {}", where.line, where.column, e.description())));
  } catch (const std::exception& e) {
    return std::unexpected(NewError(e.what()));
  }
  Values out;
  for (const auto& [key, node] : doc) {
    std::string k(key.str());
    if (auto s = node.value_exact<std::string>()) {
      out.insert_or_assign(k, *s);
    } else if (auto i = node.value_exact<std::int64_t>()) {
      out.insert_or_assign(k, std::to_string(*i));
    } else if (auto f = node.value_exact<double>()) {
      out.insert_or_assign(k, floatText(*f));
    } else if (auto b = node.value_exact<bool>()) {
      out.insert_or_assign(k, *b ? "true" : "false");
    } else if (node.is_date() || node.is_time() || node.is_date_time()) {
      std::ostringstream s;
      node.visit([&](const auto& v) { s << v; });
      out.insert_or_assign(k, s.str());
    }
  }
  return out;
}

ParseResult ParseYAML(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected(NewError(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(NewError(e.what()));
  }
  Values out;
  if (doc.IsNull()) return out;  // an empty document sets nothing
  if (!doc.IsMap()) return std::unexpected(NewError("top level is not a YAML mapping"));
  for (const auto& item : doc) {
    if (!item.first.IsScalar() || !item.second.IsScalar()) continue;
    out.insert_or_assign(item.first.Scalar(), item.second.Scalar());
  }
  return out;
}

namespace {

// Feeds inih one line at a time from memory. inih reads into a buffer of fixed
// size and would take the tail of a longer line as a line of its own, so such a
// line is noted and skipped instead.
struct IniSource {
  std::string_view rest;
  int line = 0;
  int overlongLine = 0;
  std::size_t limit = 0;
  bool continuation = false;  // the current line starts with blank space
  std::string lastKey;
  Values out;
};

char* iniReader(char* buf, int num, void* stream) {
  auto* src = static_cast<IniSource*>(stream);
  if (src->rest.empty() || num < 2) return nullptr;
  std::size_t end = src->rest.find('\n');
  std::size_t len = end == std::string_view::npos ? src->rest.size() : end + 1;
  std::string_view line = src->rest.substr(0, len);
  src->rest.remove_prefix(len);
  src->line++;
  auto room = static_cast<std::size_t>(num - 1);
  if (line.size() > room) {
    if (src->overlongLine == 0) {
      src->overlongLine = src->line;
      src->limit = room;
    }
    line = {};  // hand inih an empty line in its place
  }
  if (!line.empty()) std::memcpy(buf, line.data(), line.size());
  buf[line.size()] = '\0';
  src->continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
  return buf;
}

int iniHandler(void* user, const char* section, const char* name, const char* value) {
  auto* src = static_cast<IniSource*>(user);
  if (section == nullptr || *section != '\0' || name == nullptr) return 1;
  std::string v = value == nullptr ? std::string() : std::string(value);
  if (src->continuation && src->lastKey == name) {
    // An indented line continues the value above it.
    src->out[src->lastKey] += "\n" + v;
    return 1;
  }
  src->lastKey = name;
  src->out.insert_or_assign(src->lastKey, std::move(v));
  return 1;
}

}  // namespace

ParseResult ParseINI(std::string_view text) {
  IniSource src;
  src.rest = text;
  int rc = ini_parse_stream(iniReader, &src, iniHandler, &src);
  if (src.overlongLine != 0) {
    return std::unexpected(NewError(fmt::format("line {}: longer than {} bytes", src.overlongLine, src.limit)));
  }
  if (rc > 0) return std::unexpected(NewError(fmt::format("line {}: expected [section] or name = value", rc)));
  if (rc < 0) return std::unexpected(NewError("unable to parse INI text"));
  return std::move(src.out);
}

}  // namespace quorvex::config
