// quorvex-parse: runs the service's record parser over metric data records on
// the command line, so operators can see what a payload turns into (topic, key,
// JSON value) and why a record is dropped. One process, one thread.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/json.h"
#include "serializer/serializer.h"

namespace {

constexpr std::string_view kUsage = R"(Usage: quorvex-parse [-0] [--values] [FILE...]

Reads metric data records (M, B2, H1), one per line, from the named files in
order or, with no FILE or with FILE "-", from standard input. Parses each one as
the quorvex service does and writes JSON lines to standard output:

  {"topic":T,"key":K,"value":V}   one line per export record, where V is the
                                  record's JSON text as a JSON string, so its
                                  exact bytes survive
  {"dropped":N}                   after a record that dropped N metrics
  {"dropped":N,"error":E}         after a record that failed, E being the
                                  error as JSON

Options:
  -0          records are separated by NUL bytes instead of line feeds (a
              metric name may hold any byte, line feeds included)
  --values    write only each export record's JSON text, one per line, as the
              service produces it to Kafka; the dropped and error lines go to
              standard error instead
  -h, --help  print this text and exit

Empty records are skipped. Records go to the topic of the service's
configuration ("vantorel/service/quorvex/kafka/topic", default "kestrava",
for example from the environment variable VANTOREL_SERVICE_QUORVEX_KAFKA_TOPIC)
unless a measurement tag __kestrava names another.

Exit status: 0 when no record failed, 1 when a record failed or a file could
not be read, 2 for a bad command line.
)";

// Gathers standard output in memory so that many short records cost few writes.
class Output {
 public:
  ~Output() { Flush(); }
  std::string& buf() { return buf_; }
  // Called between records, so an early flush ends at a line boundary. The buffer can pass 65536
  // bytes by the output of one record, since the size is checked only after that record is
  // complete.
  void MaybeFlush() {
    if (buf_.size() >= 1 << 16) Flush();
  }
  void Flush() {
    std::fwrite(buf_.data(), 1, buf_.size(), stdout);
    std::fflush(stdout);
    buf_.clear();
  }

 private:
  std::string buf_;
};

// --values: only the export records' JSON texts on standard output.
bool g_values = false;

// Parses one record and writes its lines; false when the record failed.
bool handle(quorvex::serializer::Encoder& encoder, std::string_view record, Output& out) {
  using quorvex::platform::AppendJsonString;
  // One record can give export records and drops together, so the export lines are written first
  // and the summary line follows them.
  auto r = encoder.Parse(record);
  std::string& b = out.buf();
  for (const auto& m : r.Records) {
    if (g_values) {
      b.append(m.JSON).push_back('\n');
      continue;
    }
    b.append(R"({"topic":)");
    AppendJsonString(b, m.Topic);
    b.append(R"(,"key":)");
    AppendJsonString(b, m.Key);
    b.append(R"(,"value":)");
    AppendJsonString(b, m.JSON);
    b.append("}\n");
  }
  // A record that parsed fully writes no summary line. An ignored record such as H1 has a drop
  // count without an error and still counts as a success below.
  if (r.Dropped > 0 || r.Err) {
    std::string line = R"({"dropped":)";
    quorvex::platform::AppendJsonUint(line, r.Dropped);
    if (r.Err) {
      line.append(R"(,"error":)");
      // Appended without quoting, because the error's text is already a JSON object.
      line.append(r.Err->String());
    }
    line.append("}\n");
    if (g_values) {
      // Written straight to standard error while the values wait in the buffer, so the order
      // between the two streams is not kept.
      std::fwrite(line.data(), 1, line.size(), stderr);
    } else {
      b.append(line);
    }
  }
  out.MaybeFlush();
  return r.Err == nullptr;
}

// Reads fd to its end, handing every non-empty record to handle. Memory grows
// only with the longest record.
bool readRecords(int fd, const char* name, char sep, quorvex::serializer::Encoder& encoder, Output& out,
                 bool& failed) {
  // Holds the start of a record whose separator has not been read yet. With "x" pending, the chunk
  // "a\nb" gives the record "xa" and leaves "b" pending.
  std::string pending;
  std::vector<char> chunk(1 << 16);
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "quorvex-parse: %s: %s\n", name, std::strerror(errno));
      return false;
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    std::size_t at;
    while ((at = data.find(sep)) != std::string_view::npos) {
      std::string_view record = data.substr(0, at);
      // A record that lies within one chunk is parsed in place, without a copy. Otherwise it
      // becomes a view of pending, which must therefore stay unchanged until handle returns.
      if (!pending.empty()) {
        pending.append(record);
        record = pending;
      }
      // Failed records are reported through failed; the return value reports read errors only.
      // Parsing goes on after either a drop or a failure.
      if (!record.empty() && !handle(encoder, record, out)) failed = true;
      pending.clear();
      data.remove_prefix(at + 1);
    }
    pending.append(data);
  }
  // The last record needs no separator after it.
  if (!pending.empty() && !handle(encoder, pending, out)) failed = true;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  char sep = '\n';
  std::vector<const char*> files;
  // Cleared by "--", after which an argument such as "-x" is a file name.
  bool options = true;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    // Arguments are judged in order, so an unknown option before --help still ends with status 2.
    if (options && (a == "-h" || a == "--help")) {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (options && a == "-0") {
      sep = '\0';
    } else if (options && a == "--values") {
      g_values = true;
    } else if (options && a == "--") {
      options = false;
    } else if (options && a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "quorvex-parse: unknown option %s (see --help)\n", argv[i]);
      return 2;
    } else {
      // A lone "-" arrives here too, because an option needs at least two characters.
      files.push_back(argv[i]);
    }
  }
  if (files.empty()) files.push_back("-");

  // The configuration does not change while the records are parsed: its topic is
  // read once. Only the full lines show keys.
  quorvex::serializer::Encoder encoder(quorvex::config::KafkaTopic(), /*keys=*/!g_values);
  Output out;
  bool failed = false;
  for (const char* f : files) {
    bool stdinput = std::string_view(f) == "-";
    int fd = stdinput ? 0 : ::open(f, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Lines from earlier files go out first, so that on a shared terminal the message appears
      // after them.
      out.Flush();
      std::fprintf(stderr, "quorvex-parse: %s: %s\n", f, std::strerror(errno));
      failed = true;
      continue;
    }
    if (!readRecords(fd, stdinput ? "standard input" : f, sep, encoder, out, failed)) failed = true;
    // Descriptor 0 stays open: closing it would let the next open reuse the number, and a second
    // "-" would then read the wrong input.
    if (!stdinput) ::close(fd);
  }
  out.Flush();
  return failed ? 1 : 0;
}
