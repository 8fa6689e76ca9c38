// Parsers of the configuration file formats into a flat layer of keys.
//
// Keys are the full slash-separated setting names written as one flat name;
// only top-level scalar members count. Nested sections, tables, lists and null
// values are left out, so they match no setting. Scalars become their text
// (numbers in their shortest decimal form, booleans as "true"/"false").
// Each returns a clear error on malformed input and never reads past the text.
// Pure functions, thread-safe.
#pragma once

#include <expected>
#include <string_view>

#include "config/store.h"
#include "platform/error.h"

namespace quorvex::config {

using ParseResult = std::expected<Values, error>;

// Backed by libraries: nlohmann::json, toml++, yaml-cpp, inih.
[[nodiscard]] ParseResult ParseJSON(std::string_view text);
[[nodiscard]] ParseResult ParseTOML(std::string_view text);
[[nodiscard]] ParseResult ParseYAML(std::string_view text);
// Only the keys before the first [section] count.
[[nodiscard]] ParseResult ParseINI(std::string_view text);

// Our own: Java properties; dotenv/env files; flat HCL (also .tfvars).
[[nodiscard]] ParseResult ParseProperties(std::string_view text);
[[nodiscard]] ParseResult ParseDotenv(std::string_view text);
[[nodiscard]] ParseResult ParseHCL(std::string_view text);

}  // namespace quorvex::config
