// The stats file: the stats document kept on disk between runs. At start only the
// names and kinds of its statistics are read back; values are not restored.
//
// The file is local but still outside input: reading is bounded by kMaxStatsFileSize
// and decoding never builds more than the names and their "_type" letters.
// Writing replaces the file in one rename, so a crash or a second writer in the
// middle never leaves a torn document that would stop the next start.
//
// Thread-safety: the functions keep no state; WriteStatsFile callers serialise
// writes to one path themselves (it uses a fixed temporary name beside the file).
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvex::stats {

// Far above any real document (a few hundred statistics make some kilobytes).
inline constexpr std::size_t kMaxStatsFileSize = 64u << 20;

// The whole file; empty text when it does not exist. Fails on any other read
// error and on a file larger than kMaxStatsFileSize.
[[nodiscard]] std::expected<std::string, error> ReadStatsFile(const std::string& path);

// Decodes the first JSON value of content (anything after it is ignored) as an
// object of statistics, each an object with an optional string "_type", an optional
// unsigned integer "_ts" and any "_value"; other members are ignored. Returns each
// non-null statistic's name with its "_type" text (empty when absent). Fails when
// the content is not JSON or not of that shape. A null top level gives no names.
[[nodiscard]] std::expected<std::map<std::string, std::string>, error> DecodeStatsFile(std::string_view content);

// Writes data to path with permissions 0644 (before the umask): into
// "<path>.tmp", then renamed over path.
[[nodiscard]] error WriteStatsFile(const std::string& path, std::string_view data);

}  // namespace quorvex::stats
