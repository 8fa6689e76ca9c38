/*
 * Serves process diagnostics in the form pprof tools expect: CPU profiles, heap samples, symbol
 * names and the command line. Index answers for the directory itself and passes on "heap"; the
 * other handlers are entered directly. Profile and Heap need gperftools and answer 501 without it,
 * while Symbol and Cmdline work in either build. The one piece of state shared between requests is
 * the lock that admits a single CPU profile at a time, and Profile holds its thread for as long as
 * it samples.
 */
#include "server/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <link.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>

#if defined(QUORVEX_HAVE_GPERFTOOLS)
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#endif

namespace quorvex::server::pprof {
namespace {

// Ends the body with a newline of its own, so callers pass text without one. The nosniff header
// keeps browsers from treating the text as another type.
void plain(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

// Its callers are compiled only with gperftools, hence maybe_unused. The name goes into the quoted
// header value unescaped, so it must not contain quotes; the bytes are sent without an added
// newline, which would alter the profile.
[[maybe_unused]] void binary(ResponseWriter& w, std::string_view name, std::string_view bytes) {
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(bytes);
}

// Reads up to end of file instead of asking for the size, which matters for /proc files that
// report 0. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The demangled name of the function holding addr, when the dynamic symbol
// table knows one whose extent covers it (a nearby exported symbol is not
// reported for an address inside some other, hidden function).
std::optional<std::string> symbolize(std::uintptr_t addr) {
  Dl_info info{};
  void* entry = nullptr;
  // The extra flag asks for the ELF symbol entry, because the plain lookup gives the nearest
  // symbol without its size.
  if (dladdr1(reinterpret_cast<void*>(addr), &info, &entry, RTLD_DL_SYMENT) == 0 || !info.dli_sname ||
      !info.dli_saddr) {
    return std::nullopt;
  }
  const auto* sym = static_cast<const ElfW(Sym)*>(entry);
  auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  // A symbol at 0x1000 with size 0x40 covers addresses up to 0x103f, so 0x1040 is rejected. A
  // symbol of size 0 gives no extent to check and is accepted.
  if (sym && sym->st_size != 0 && addr >= start + sym->st_size) return std::nullopt;
  int status = 0;
  // With no buffer given, the demangler allocates the result with malloc, so it must be released
  // with free. It fails for plain C names, which are then reported as they stand.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status),
                                                        &std::free);
  return std::string(status == 0 && demangled ? demangled.get() : info.dli_sname);
}

#if defined(QUORVEX_HAVE_GPERFTOOLS)
constexpr int kDefaultSeconds = 30;
constexpr int kMaxSeconds = 300;
std::mutex profileMu;  // the CPU profiler is one per process

// The value of key in a raw query, or nothing ("a=1&seconds=5").
std::optional<std::string_view> queryValue(std::string_view query, std::string_view key) {
  // For "a=1&seconds=5" the first round drops "a=1" and the second returns "5". The first match
  // wins, nothing is percent-decoded, and a key without "=" gives an empty value rather than
  // nothing.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  }
  return std::nullopt;
}
#endif

[[maybe_unused]] constexpr std::string_view kNotBuiltIn =
    "profiling is not built into this server (built without gperftools)";

}  // namespace

std::string SymbolLines(std::string_view addresses) {
  std::string out;
  while (true) {
    auto plus = addresses.find('+');
    std::string_view word = addresses.substr(0, plus);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.remove_suffix(1);
    // from_chars does not accept a "0x" prefix in base 16.
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    std::uint64_t addr = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), addr, 16);
    // The whole word must be a number: "12zz", an empty word, a value over 64 bits and zero are
    // skipped. The answer can therefore have fewer lines than there were addresses.
    if (ec == std::errc() && end == word.data() + word.size() && addr != 0) {
      if (auto name = symbolize(static_cast<std::uintptr_t>(addr))) out += fmt::format("{:#x} {}\n", addr, *name);
    }
    if (plus == std::string_view::npos) break;
    addresses.remove_prefix(plus + 1);
  }
  return out;
}

void Index(ResponseWriter& w, Request& r) {
  std::string_view name = r.path;
  // The path must begin with this prefix, as removing more characters than the view holds is
  // undefined.
  name.remove_prefix(std::string_view("/debug/pprof/").size());
  if (name == "heap") return Heap(w, r);
  if (!name.empty()) return plain(w, 404, "unknown profile");
  plain(w, 200,
        "/debug/pprof/\n"
        "\n"
        "cmdline          the command line of this process\n"
        "heap             a sample of the live heap (set TCMALLOC_SAMPLE_PARAMETER to sample)\n"
        "profile          a CPU profile; ?seconds=N (default 30, at most 300)\n"
        "symbol           symbol lookup for addresses (POST them, separated by \"+\")\n"
        "trace            not offered\n"
        "\n"
        "Read them with google-pprof, for example: google-pprof --text http://<host>/debug/pprof/profile");
}

void Profile(ResponseWriter& w, Request& r) {
#if defined(QUORVEX_HAVE_GPERFTOOLS)
  int seconds = kDefaultSeconds;
  if (auto v = queryValue(r.raw_query, "seconds"); v && !v->empty()) {
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
    // "5s" stops before the end and a number too large for int is out of range; both get 400. A
    // missing or empty value keeps the default, and below 0 becomes 30 and 1000 becomes 300.
    if (ec != std::errc() || end != v->data() + v->size()) {
      return plain(w, 400, "seconds must be a whole number");
    }
  }
  if (seconds <= 0) seconds = kDefaultSeconds;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;

  // A second request is turned away at once instead of waiting up to 300 seconds. The lock is held
  // until return, so it also covers reading the result.
  std::unique_lock lock(profileMu, std::try_to_lock);
  if (!lock.owns_lock()) return plain(w, 409, "a CPU profile is already being taken");
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvex-cpu-XXXXXX";
  // mkstemp creates the file and writes its unique name over the X characters in path. The
  // descriptor is not needed, since the profiler opens the file by name.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return plain(w, 500, "unable to create a file for the CPU profile");
  ::close(fd);
  if (ProfilerStart(path.c_str()) == 0) {
    ::unlink(path.c_str());
    return plain(w, 500, "unable to start the CPU profiler");
  }
  // The request context ends early when the connection or the server goes.
  platform::Ctx ctx = r.ctx ? r.ctx : platform::Background();
  // Blocks for the chosen time or until the context ends; a profile cut short is still read and
  // its file removed.
  ctx->WaitFor(std::chrono::seconds(seconds));
  // Stopping flushes the samples to the file, so it must come before the read.
  ProfilerStop();
  std::string bytes = readFile(path);
  ::unlink(path.c_str());
  binary(w, "profile", bytes);
#else
  plain(w, 501, kNotBuiltIn);
#endif
}

void Heap(ResponseWriter& w, Request& r) {
#if defined(QUORVEX_HAVE_GPERFTOOLS)
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  binary(w, "heap", sample);
#else
  plain(w, 501, kNotBuiltIn);
#endif
}

void Symbol(ResponseWriter& w, Request& r) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (r.method == "POST") return w.Write(SymbolLines(r.body));
  // pprof asks first whether symbols are available at all: only zero or not matters.
  w.Write("num_symbols: 1\n");
  // The raw query is used because form decoding would turn the "+" between addresses into a space.
  if (!r.raw_query.empty()) w.Write(SymbolLines(r.raw_query));
}

void Cmdline(ResponseWriter& w, Request& r) {
  std::string args = readFile("/proc/self/cmdline");
  // The kernel ends every argument with a zero byte. Dropping the last one turns "srv\0-v\0" into
  // two lines without a blank one after them.
  if (!args.empty() && args.back() == '\0') args.pop_back();
  for (char& c : args) {
    if (c == '\0') c = '\n';
  }
  plain(w, 200, args);
}

void Trace(ResponseWriter& w, Request& r) { plain(w, 501, "execution traces are not offered by this server"); }

}  // namespace quorvex::server::pprof
