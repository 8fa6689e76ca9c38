/*
 * Loads a stats file, extracts the type of each statistic in it, and replaces the file with a new
 * document. Reading and decoding are separate steps: ReadStatsFile returns raw text under a size
 * limit, and DecodeStatsFile runs it through an event parser whose Decoder tracks nesting depth to
 * tell statistic names from their members. Writing goes through a temporary file that is renamed
 * over the target. Failures come back as error values that name the operation and path, or the
 * statistic at fault.
 */
#include "stats/stats_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/json.h"

namespace quorvex::stats {
namespace {

using json = nlohmann::json;

// Takes the error number as an argument instead of reading errno here, because cleanup such as
// close or unlink may overwrite errno before the text is built.
[[nodiscard]] error sysError(std::string_view op, const std::string& path, int err) {
  return NewError(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)));
}

// A statistic name quoted for an error text, cut so that a hostile file cannot
// blow up a log line.
std::string quotedName(std::string_view name) {
  // Counted in bytes of the raw name, before escaping, so the quoted form can come out longer.
  constexpr std::size_t kMax = 64;
  std::string out;
  platform::AppendJsonString(out, name.substr(0, kMax));
  if (name.size() > kMax) out += "...";
  return out;
}

// Walks the parser's events and keeps only what the restore needs: per statistic
// its name and "_type". Values of other members are skipped without being built,
// so memory stays proportional to the names.
class Decoder final : public nlohmann::json_sax<json> {
 public:
  // A repeated name overwrites the earlier entry, so the last one counts. An object without
  // "_type" is stored as an empty string, which is distinct from nullopt.
  std::map<std::string, std::optional<std::string>> entries;  // nullopt: the statistic is null
  std::string failure;

  bool null() override { return value(Kind::Null); }
  bool boolean(bool) override { return value(Kind::Other); }
  bool number_integer(number_integer_t) override { return value(Kind::Other); }
  // The parser reports only non-negative integers that fit 64 bits here; -1, 1.5 or a larger
  // number arrives through the other callbacks and is refused as a "_ts".
  bool number_unsigned(number_unsigned_t) override { return value(Kind::Unsigned); }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
  bool string(string_t& s) override {
    // Borrowed from the parser for the length of this callback; value() uses it at once.
    text_ = &s;
    return value(Kind::String);
  }
  bool binary(binary_t&) override { return value(Kind::Other); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    // Depth 1 keys name statistics and depth 2 keys name their members. Deeper keys are ignored,
    // so a "_type" nested inside a "_value" changes nothing.
    if (depth_ == 1) name_ = std::move(k);
    if (depth_ == 2) field_ = k == "_type" ? Field::Type : k == "_ts" ? Field::Ts : Field::Other;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    failure = ex.what();
    return false;
  }

 private:
  enum class Kind { Null, String, Unsigned, Other };
  enum class Field { Other, Type, Ts };

  // Returning false makes the parser stop, and it lets checks be written as "condition ||
  // fail(...)".
  bool fail(std::string why) {
    failure = std::move(why);
    return false;
  }

  // A scalar at the current depth: 0 the whole document, 1 a statistic, 2 a
  // member of a statistic, deeper a part of a skipped value.
  bool value(Kind k) {
    switch (depth_) {
      case 0:
        // A bare null document is accepted and yields no statistics.
        return k == Kind::Null || fail("stats file does not hold an object of statistics");
      case 1:
        if (k != Kind::Null) return fail(fmt::format("statistic {} is not an object", quotedName(name_)));
        entries[name_] = std::nullopt;
        return true;
      case 2:
        if (field_ == Field::Type) {
          // A null "_type" passes the check below but leaves type_ as it was.
          if (k == Kind::String) type_ = std::move(*text_);
          return k == Kind::String || k == Kind::Null ||
                 fail(fmt::format("\"_type\" of statistic {} is not a string", quotedName(name_)));
        }
        if (field_ == Field::Ts) {
          return k == Kind::Unsigned || k == Kind::Null ||
                 fail(fmt::format("\"_ts\" of statistic {} is not an unsigned integer", quotedName(name_)));
        }
        return true;
      default:
        return true;
    }
  }

  bool open(bool object) {
    if (depth_ <= 1 && !object) {
      return depth_ == 0 ? fail("stats file does not hold an object of statistics")
                         : fail(fmt::format("statistic {} is not an object", quotedName(name_)));
    }
    // Without this a statistic lacking "_type" could inherit leftovers from the one before it.
    if (depth_ == 1) type_.clear();
    if (depth_ == 2 && field_ != Field::Other) {
      return field_ == Field::Type ? fail(fmt::format("\"_type\" of statistic {} is not a string", quotedName(name_)))
                                   : fail(fmt::format("\"_ts\" of statistic {} is not an unsigned integer",
                                                      quotedName(name_)));
    }
    depth_++;
    return true;
  }

  bool close() {
    depth_--;
    // Back at depth 1, a statistic's object has just ended. For {"a":{"_type":"L"}} the depth goes
    // 0, 1, 2, then 1, where "a" is stored with "L", then 0, where nothing is stored.
    if (depth_ == 1) entries[name_] = std::move(type_);
    return true;
  }

  int depth_ = 0;
  std::string name_;   // the statistic being read
  Field field_ = Field::Other;
  std::string type_;   // its "_type" so far
  string_t* text_ = nullptr;
};

}  // namespace

// An absent file and an empty one both give an empty string. DecodeStatsFile rejects empty text as
// a syntax error, so a caller has to handle that case first.
std::expected<std::string, error> ReadStatsFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(sysError("open", path, errno));
  }
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    // Capped so that a huge reported size cannot force a huge allocation.
    data.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), kMaxStatsFileSize + 1));
  }
  // The size is a hint only: the file may change under us, so the limit is kept
  // on what is actually read.
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(sysError("read", path, err));
    }
    if (n == 0) break;
    // Tested before appending, so data never grows past the limit; a file of exactly the limit is
    // accepted.
    if (data.size() + static_cast<std::size_t>(n) > kMaxStatsFileSize) {
      ::close(fd);
      return std::unexpected(NewError(fmt::format("read {}: larger than {} bytes", path, kMaxStatsFileSize)));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Maps each statistic's name to its type. Given {"a":{"_type":"L"},"b":null,"c":{}} it returns "a"
// with "L" and "c" with an empty string; "b" is left out.
std::expected<std::map<std::string, std::string>, error> DecodeStatsFile(std::string_view content) {
  Decoder d;
  bool ok = false;
  try {
    // Not strict: the first value counts, whatever follows it.
    ok = json::sax_parse(content.begin(), content.end(), &d, json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return std::unexpected(NewError(e.what()));
  }
  if (!ok) return std::unexpected(NewError(d.failure.empty() ? "invalid stats file" : d.failure));
  std::map<std::string, std::string> out;
  for (auto& [name, type] : d.entries) {
    if (type) out.emplace(name, std::move(*type));
  }
  return out;
}

// Readers of path see either the old document or the new one, never a partly written file, because
// rename swaps them in one step. The temporary file sits beside the target since rename cannot
// cross file systems.
error WriteStatsFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  // Truncation discards what an interrupted earlier write may have left under this name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", tmp, errno);
  auto failed = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return sysError(op, tmp, err);
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failed("write", err);
    }
    // A write may take only part of the data: after 4096 of 10000 bytes, the loop goes on with the
    // remaining 5904.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a delayed write error only at close, so the rename must wait for this
  // result.
  if (::close(fd) != 0) return failed("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", path, err);
  }
  return nullptr;
}

}  // namespace quorvex::stats
