/*
 * Loads the local configuration file into the store's file layer. LoadConfigFiles empties that
 * layer, asks findFile for the first match in the search order, reads it under a size cap, strips
 * a byte order mark, checks the encoding and hands the text to the parser paired with the
 * extension; only full success fills the layer again. The search directory is shared state under
 * its own mutex, which is taken while configLock is already held, so code holding dirMu must not
 * go on to take configLock.
 */
#include "config/config_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "config/file_formats.h"
#include "config/store.h"

namespace quorvex::config {
namespace {

// A configuration file is a few kilobytes; anything this large is a mistake,
// and is refused before it is read into memory.
constexpr std::uintmax_t kMaxFileBytes = 4 << 20;

struct Extension {
  const char* ext;
  ParseResult (*parse)(std::string_view);
};

// The search order: the first existing file wins.
constexpr Extension kExtensions[] = {
    {"json", ParseJSON},
    {"toml", ParseTOML},
    {"yaml", ParseYAML},
    {"yml", ParseYAML},
    {"properties", ParseProperties},
    {"props", ParseProperties},
    {"prop", ParseProperties},
    {"hcl", ParseHCL},
    {"tfvars", ParseHCL},
    {"dotenv", ParseDotenv},
    {"env", ParseDotenv},
    {"ini", ParseINI},
};

platform::Mutex dirMu;
std::string configDir GUARDED_BY(dirMu) = "/opt/vantorel/etc";

// Accepts empty text but refuses a NUL byte, although NUL is valid UTF-8; UTF-16 text made of
// ASCII letters therefore fails here as well.
bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0)
      n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
      n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
      n = 3, cp = c & 0x07;
    else
      return false;
    // n counts the bytes after the lead byte, so the last one sits at i + n. A lone 0xC3 at the
    // end has i + 1 == size and is refused before the loop could read past the text.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; k++) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin[n] is the smallest value that needs n following bytes: 0xC0 0x80 decodes to 0, which is
    // below 0x80, and is refused.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

[[nodiscard]] std::expected<std::string, error> readFile(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(NewError(fmt::format("unable to read {}: {}", path.string(), ec.message())));
  if (size > kMaxFileBytes) {
    return std::unexpected(NewError(fmt::format("{} is larger than {} bytes", path.string(), kMaxFileBytes)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(NewError(fmt::format("unable to read {}: {}", path.string(), std::strerror(errno))));
  // Read no more than the limit allows, even if the file grew since it was measured.
  std::string data(static_cast<std::size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // A file that shrank since it was measured gives a short read; cutting to gcount drops the
  // leftover zero bytes, which validUTF8 would refuse.
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::unexpected(NewError(fmt::format("unable to read {}", path.string())));
  return data;
}

}  // namespace

void SetConfigDir(std::string dir) {
  platform::MutexLock lock(dirMu);
  configDir = std::move(dir);
}

std::string ConfigDir() {
  platform::MutexLock lock(dirMu);
  return configDir;
}

namespace {

// The first existing file in the search order, with its format.
std::optional<std::pair<std::filesystem::path, const Extension*>> findFile() {
  std::filesystem::path dir = ConfigDir();
  for (const auto& e : kExtensions) {
    auto path = dir / fmt::format("quorvex.{}", e.ext);
    std::error_code ec;
    // The error_code overload turns a missing directory or a failed lookup into false, so the
    // search moves on instead of throwing.
    if (std::filesystem::is_regular_file(path, ec)) return std::pair(path, &e);
  }
  return std::nullopt;
}

}  // namespace

std::string ConfigFilePath() {
  auto found = findFile();
  return found ? found->first.string() : std::string();
}

std::vector<std::string> ConfigFileExtensions() {
  std::vector<std::string> out;
  for (const auto& e : kExtensions) out.emplace_back(e.ext);
  return out;
}

error LoadConfigFiles() {
  platform::WriterLock lock(configLock);
  // Cleared before anything can fail, so that the error returns below, and the case of no file,
  // leave no values of an earlier load behind.
  ReplaceFileLayer({});
  if (auto found = findFile()) {
    const auto& [path, e] = *found;
    auto data = readFile(path);
    if (!data) return data.error();
    std::string_view text = *data;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a byte order mark
    if (!validUTF8(text)) return NewError(fmt::format("{} is not UTF-8 text", path.string()));
    auto values = e->parse(text);
    if (!values) {
      return WrapError(fmt::format("unable to parse {}: {}", path.string(), ErrorText(values.error())), values.error());
    }
    ReplaceFileLayer(*values);
  }
  return nullptr;
}

}  // namespace quorvex::config
