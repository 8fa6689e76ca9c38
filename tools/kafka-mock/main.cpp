// kafka-mock: a local Kafka on loopback for tests, the demo and benchmarks.
// Prints the bootstrap address on the first line of standard output, then runs
// until SIGINT/SIGTERM or --max-seconds.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kafka-mock/mock_cluster.h"

namespace {

constexpr const char* kUsage = R"(usage: kafka-mock [options]

A local Kafka cluster (librdkafka's mock cluster) listening on 127.0.0.1, on
ports the system picks, plaintext and without authentication. The first line of
standard output is the bootstrap address list. It stops on SIGINT or SIGTERM, or
after --max-seconds.

  --brokers N           number of brokers                              [1]
  --topic NAME[:N]      create topic NAME with N partitions (repeatable) [N=4]
  --max-seconds N       stop after N seconds; 0 runs until a signal   [0]
  --no-idempotence      refuse the idempotent producer (InitProducerId), as
                        old brokers and some Kafka-compatible services do
  --help                this text

Topics not created up front are created on first use with 4 partitions. Each
partition keeps only about 5 MiB; older records are trimmed.
)";

// Succeeds only if the whole text is one number: from_chars stops at the first foreign character,
// so "12x" leaves p short of end and fails, as do an empty text and a value too large for long.
// out may already hold 12 by then, so use it only after true.
bool parseInt(std::string_view text, long& out) {
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end;
}

struct Options {
  long brokers = 1;
  long max_seconds = 0;
  bool idempotence = true;
  std::vector<std::pair<std::string, int>> topics;
};

// Nothing on success, else the message for standard error.
std::string parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the following argument and advances i, so the loop's own ++i then steps past it. At
    // the end of argv it yields an empty view, which parseInt and the topic name check both
    // refuse.
    auto value = [&]() -> std::string_view { return i + 1 < argc ? std::string_view(argv[++i]) : std::string_view(); };
    if (arg == "--help" || arg == "-h") {
      return kUsage;
    } else if (arg == "--brokers") {
      if (!parseInt(value(), o.brokers) || o.brokers < 1 || o.brokers > 64) return "kafka-mock: --brokers wants 1..64\n";
    } else if (arg == "--max-seconds") {
      if (!parseInt(value(), o.max_seconds) || o.max_seconds < 0) return "kafka-mock: --max-seconds wants N >= 0\n";
    } else if (arg == "--no-idempotence") {
      o.idempotence = false;
    } else if (arg == "--topic") {
      std::string_view spec = value();
      long partitions = 4;
      // The last colon splits the spec: "a:b:3" means topic "a:b" with 3 partitions, while "t:x"
      // and "t:" are refused. Without a colon the 4 above stands.
      if (auto colon = spec.rfind(':'); colon != std::string_view::npos) {
        if (!parseInt(spec.substr(colon + 1), partitions) || partitions < 1 || partitions > 10000) {
          return "kafka-mock: --topic wants NAME or NAME:PARTITIONS (1..10000)\n";
        }
        spec = spec.substr(0, colon);
      }
      // Catches a missing value as well as a spec such as ":3".
      if (spec.empty()) return "kafka-mock: --topic wants a name\n";
      o.topics.emplace_back(std::string(spec), static_cast<int>(partitions));
    } else {
      return fmt::format("kafka-mock: unknown option {}\n\n{}", arg, kUsage);
    }
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (std::string msg = parse(argc, argv, options); !msg.empty()) {
    // Help comes back from parse the same way as an error; only an exact match goes to standard
    // output with status 0. The unknown-option message also contains the usage, but its own first
    // line makes it differ, so it ends with status 2.
    const bool help = msg == kUsage;
    std::fputs(msg.c_str(), help ? stdout : stderr);
    return help ? 0 : 2;
  }

  // Blocked before any librdkafka thread exists, so every thread inherits the mask
  // and only the sigtimedwait below receives the signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto cluster = quorvex::kafkamock::Cluster::Start(static_cast<int>(options.brokers));
  if (!cluster) {
    fmt::print(stderr, "{}\n", quorvex::ErrorText(cluster.error()));
    return 1;
  }
  // Topics and the idempotence setting are in place before the address is printed, so whoever
  // waits for that line can rely on them.
  for (const auto& [name, partitions] : options.topics) {
    if (auto err = (*cluster)->CreateTopic(name, partitions)) {
      fmt::print(stderr, "{}\n", quorvex::ErrorText(err));
      return 1;
    }
  }
  if (!options.idempotence) {
    if (auto err = (*cluster)->SetIdempotence(false)) {
      fmt::print(stderr, "{}\n", quorvex::ErrorText(err));
      return 1;
    }
  }
  fmt::print("{}\n", (*cluster)->Bootstraps());
  // On a pipe stdout is fully buffered; without the flush a parent reading the address would wait
  // until this process ends.
  std::fflush(stdout);

  if (options.max_seconds > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.max_seconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // With 1.5 s left this is 1 s and 500000000 ns, as the nanosecond field must stay below one
      // second.
      timespec limit{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      // A received signal or an elapsed limit ends the wait. EINTR goes round again with the time
      // left recomputed from the fixed deadline, so interruptions don't lengthen the run.
      if (sigtimedwait(&stop, nullptr, &limit) >= 0 || errno != EINTR) break;
    }
  } else {
    int sig = 0;
    sigwait(&stop, &sig);
  }
  return 0;
}
