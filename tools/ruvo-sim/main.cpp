// ruvo-sim: a local ruvo broker on loopback for tests, the demo and benchmarks.
// Runs until SIGINT/SIGTERM or --max-seconds, then prints what it did as JSON.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/duration.h"
#include "platform/json.h"
#include "ruvo-sim/broker.h"

namespace {

using namespace std::chrono_literals;
using quorvex::ruvosim::BadFrame;
using quorvex::ruvosim::Broker;
using SteadyClock = std::chrono::steady_clock;

// The values in brackets are the defaults and are plain text here: they have to be kept in step
// with Args, the broker's Options and the port set in main.
constexpr const char* kUsage = R"(usage: ruvo-sim [options]

A local ruvo broker speaking the broker side of the ruvo protocol on loopback.
It stops by itself after --max-seconds, or on SIGINT/SIGTERM, and then prints
its counts as one JSON object (to --report, or standard output).

Listening:
  --host ADDR             listen address, loopback only (127.x.x.x)   [127.0.0.1]
  --port N                listen port; 0 lets the system choose        [8765]
  --port-file PATH        write the port to PATH once listening
  --max-seconds N         stop after N seconds; 0 runs until a signal  [0]

Logins and behaviour:
  --user NAME             accept only this user (repeatable)           [any]
  --password TEXT         require this password                        [any]
  --bind-delay DUR        delay of bind replies                        [100ms]
  --queue-capacity N      messages a queue holds before dropping       [1000000]
  --no-heartbeat          never send heartbeats nor watch the client's

Injection (messages sent by the broker itself to every bound queue):
  --inject-file PATH      one message per line of PATH
  --generate N            N generated M and B2 metric records
  --rate N                messages per second; 0 is as fast as possible [0]
  --exchange NAME         exchange of injected messages                 [picker]
  --route TEXT            route of injected messages                    [check.sim]
  --wait-bound N          inject only once N bind requests were answered [1]
  --pregenerate           make the --generate records before listening, so
                          that injecting costs no generating (for throughput
                          measurements; they are held in memory)
  --max-queued N          pause injecting while N messages wait in queues,
                          so injection runs as fast as subscribers take
                          messages; 0 never pauses                      [0]
  --print-generated N     write the first N generated records to standard
                          output, one per line, and exit
  --inject-delay DUR      wait this long before injecting               [0s]

Faults (each happens once, DUR after start):
  --refuse-login TEXT     refuse every login with TEXT
  --drop-after DUR        close every client connection
  --stop-heartbeat-after DUR  stop sending heartbeats
  --bad-frame-after DUR   send an unknown command code on command connections
  --bad-data-after DUR    send a delivery with a name length of 200
  --bad-data-after-messages N  once N messages were delivered, end the data
                          stream that carried the last one with a bad frame;
                          later messages wait for another data connection
  --bad-data-kind KIND    that frame: long-name (a name length of 200) or
                          huge-block (a 4 GiB payload announced)  [long-name]
  --wrong-bind-reply      answer every bind request with an unbind reply

  --report PATH           write the final counts to PATH
  --help                  this text
)";

// The handler does nothing but set this flag, which is all a signal handler can portably do; the
// main loop polls it and does the shutdown on its own thread.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// The initial values are what an option left out means. For the fault times an empty optional
// means never, while zero means on the first pass of the main loop.
struct Args {
  quorvex::ruvosim::Options opts;
  std::string port_file;
  int max_seconds = 0;
  std::string refuse;
  std::string inject_file;
  std::uint64_t generate = 0;
  std::uint64_t rate = 0;
  std::string exchange = "picker";
  std::string route = "check.sim";
  std::uint64_t wait_bound = 1;
  std::uint64_t max_queued = 0;
  bool pregenerate = false;
  std::uint64_t print_generated = 0;
  std::chrono::nanoseconds inject_delay{0};
  std::optional<std::chrono::nanoseconds> drop_after, stop_hb_after, bad_frame_after, bad_data_after;
  std::string report;
};

// The whole text must be a number that fits T: "12x" stops before the end, an empty value has no
// digits, and 70000 is out of range for the 16-bit port. On a range error or when there are no
// digits, out keeps its value.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Converting to a coarser unit cuts off the rest: 1.5 ms given to a millisecond field becomes 1
// ms.
template <class D>
bool setDuration(std::string_view v, D& out) {
  auto d = quorvex::platform::ParseDuration(v);
  if (d) out = std::chrono::duration_cast<D>(*d);
  return d.has_value();
}

// Chosen for optional fields as the more specialized overload. It parses into a plain D through
// the one above, so a bad value leaves the optional as it was.
template <class D>
bool setDuration(std::string_view v, std::optional<D>& out) {
  D d{};
  if (!setDuration(v, d)) return false;
  out = d;
  return true;
}

// Fills a from the command line, and on a bad argument prints why and returns false. A repeated
// option overwrites its earlier value, except --user, which adds to the list. --help ends the
// process from here.
bool parseArgs(int argc, char** argv, Args& a) {
  using Setter = std::function<bool(std::string_view)>;
  auto text = [](std::string& out) -> Setter {
    return [&out](std::string_view v) {
      out = v;
      return true;
    };
  };
  // The field's own type picks the parser instance, so each number is checked against the range of
  // the field it goes to.
  auto number = [](auto& out) -> Setter { return [&out](std::string_view v) { return parseNumber(v, out); }; };
  auto duration = [](auto& out) -> Setter { return [&out](std::string_view v) { return setDuration(v, out); }; };
  // The setters hold references into a, so the table must not outlive this call.
  const std::map<std::string_view, Setter> valued = {
      {"--host", text(a.opts.host)},
      {"--port", number(a.opts.port)},
      {"--port-file", text(a.port_file)},
      {"--max-seconds", number(a.max_seconds)},
      {"--user", [&](std::string_view v) { return a.opts.users.emplace_back(v), true; }},
      {"--password", text(a.opts.password)},
      {"--bind-delay", duration(a.opts.bind_delay)},
      {"--queue-capacity", number(a.opts.queue_capacity)},
      {"--inject-file", text(a.inject_file)},
      {"--generate", number(a.generate)},
      {"--rate", number(a.rate)},
      {"--exchange", text(a.exchange)},
      {"--route", text(a.route)},
      {"--wait-bound", number(a.wait_bound)},
      {"--max-queued", number(a.max_queued)},
      {"--print-generated", number(a.print_generated)},
      {"--inject-delay", duration(a.inject_delay)},
      {"--refuse-login", text(a.refuse)},
      {"--drop-after", duration(a.drop_after)},
      {"--stop-heartbeat-after", duration(a.stop_hb_after)},
      {"--bad-frame-after", duration(a.bad_frame_after)},
      {"--bad-data-after", duration(a.bad_data_after)},
      {"--bad-data-after-messages", number(a.opts.bad_data_after)},
      {"--bad-data-kind",
       [&](std::string_view v) {
         if (v == "long-name") a.opts.bad_data_frame = BadFrame::LongName;
         if (v == "huge-block") a.opts.bad_data_frame = BadFrame::HugeBlock;
         // Any other word is rejected and leaves the default kind in place.
         return v == "long-name" || v == "huge-block";
       }},
      {"--report", text(a.report)},
  };
  for (int i = 1; i < argc; i++) {
    std::string_view f = argv[i];
    if (f == "--help" || f == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    // Flags without a value are handled before the table lookup, since every option in the table
    // consumes the argument after it.
    if (f == "--no-heartbeat") {
      a.opts.heartbeats = false;
      continue;
    }
    if (f == "--wrong-bind-reply") {
      a.opts.wrong_bind_reply = true;
      continue;
    }
    if (f == "--pregenerate") {
      a.pregenerate = true;
      continue;
    }
    auto it = valued.find(f);
    if (it == valued.end()) {
      std::fprintf(stderr, "ruvo-sim: unknown option %s (see --help)\n", argv[i]);
      return false;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "ruvo-sim: %s needs a value\n", argv[i]);
      return false;
    }
    // The next argument is taken as the value even if it starts with dashes. Because i has moved
    // on to it, the message below finds the option's name at i - 1.
    if (!it->second(argv[++i])) {
      std::fprintf(stderr, "ruvo-sim: bad value for %s: %s\n", argv[i - 1], argv[i]);
      return false;
    }
  }
  return true;
}

std::string countsJson(const quorvex::ruvosim::Counts& c) {
  quorvex::platform::JsonWriter w;
  w.BeginObject();
  w.Key("logins").Uint(c.logins).Key("refused").Uint(c.refused);
  w.Key("published").Uint(c.published).Key("injected").Uint(c.injected);
  w.Key("routed").Uint(c.routed).Key("unrouted").Uint(c.unrouted).Key("dropped").Uint(c.dropped);
  w.Key("delivered").Uint(c.delivered).Key("bindings").Uint(c.bindings).Key("binds").Uint(c.binds);
  w.EndObject();
  return w.Take();
}

// The largest time point stands for no deadline, so without --max-seconds only a signal stops the
// loop.
bool stopping(SteadyClock::time_point deadline) {
  return g_stop || (deadline != SteadyClock::time_point::max() && SteadyClock::now() >= deadline);
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  // The broker's own default is port 0; the command-line tool starts from a fixed port, which
  // --port can still replace.
  a.opts.port = 8765;
  if (!parseArgs(argc, argv, a)) return 2;
  if (a.print_generated > 0) {
    std::string out;
    for (std::uint64_t i = 0; i < a.print_generated; i++) {
      out += quorvex::ruvosim::GenerateRecord(i);
      out += '\n';
      // Output is written in blocks of at least 64 KiB. The second condition writes the shorter
      // rest after the last record.
      if (out.size() >= 1 << 16 || i + 1 == a.print_generated) {
        if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
        out.clear();
      }
    }
    // A write error may show only when the stdio buffer is flushed, so the exit status depends on
    // this too.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  struct sigaction sa {};
  // Installed before records are generated and the broker starts: a signal during that work only
  // sets the flag, and the main loop then ends at its first check.
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::vector<std::string> pregenerated;
  if (a.pregenerate) {
    pregenerated.reserve(a.generate);
    for (std::uint64_t i = 0; i < a.generate; i++) pregenerated.push_back(quorvex::ruvosim::GenerateRecord(i));
  }

  // Start takes its options by value and gets a copy, so a.opts can still be read below.
  auto started = Broker::Start(a.opts);
  if (!started) {
    std::fprintf(stderr, "ruvo-sim: %s\n", started.error()->String().c_str());
    return 1;
  }
  auto& broker = *started;
  if (!a.refuse.empty()) broker->SetRefuseLogins(a.refuse);
  if (!a.port_file.empty()) {
    // Written only after a successful start, so it holds the port really in use, also when --port
    // 0 let the system choose.
    std::ofstream(a.port_file) << broker->Port() << "\n";
  }
  std::fprintf(stderr, "ruvo-sim: listening on %s:%u\n", a.opts.host.c_str(), broker->Port());

  // Fault times, the injection delay and --max-seconds all count from here, after the broker has
  // started listening, so time spent on pregenerating is not included.
  auto start = SteadyClock::now();
  auto deadline = a.max_seconds > 0 ? start + std::chrono::seconds(a.max_seconds) : SteadyClock::time_point::max();

  // Faults, each once at its time.
  struct Fault {
    // Empty when the fault was not asked for or has already fired.
    std::optional<std::chrono::nanoseconds> at;
    std::function<void()> fire;
  } faults[] = {
      {a.drop_after, [&] { broker->DropConnections(); }},
      {a.stop_hb_after, [&] { broker->SetHeartbeats(false); }},
      {a.bad_frame_after, [&] { broker->SendBadFrame(BadFrame::UnknownCommand); }},
      {a.bad_data_after, [&] { broker->SendBadFrame(BadFrame::LongName); }},
  };
  // Runs once per pass of the main loop, so a fault fires at the first pass after its time rather
  // than exactly on it. Faults due in the same pass fire in the order of the array.
  auto fireDue = [&] {
    for (auto& f : faults) {
      if (f.at && SteadyClock::now() - start >= *f.at) {
        f.fire();
        f.at.reset();
      }
    }
  };

  // Injection runs on this thread, interleaved with the fault timers.
  std::ifstream file;
  if (!a.inject_file.empty()) {
    file.open(a.inject_file);
    if (!file) {
      std::fprintf(stderr, "ruvo-sim: cannot open %s\n", a.inject_file.c_str());
      return 1;
    }
  }
  // If both a file and --generate are given, the file wins: the loop below generates records only
  // when no file is open.
  bool injecting = file.is_open() || a.generate > 0;
  std::uint64_t sent = 0;
  SteadyClock::time_point inject_start{};
  while (!stopping(deadline)) {
    fireDue();
    // Waits on binds, not bindings: three clients sharing a queue make one binding but three
    // binds, so --wait-bound 3 waits for all of them. Once the input is used up this stays false,
    // and the loop idles while the broker goes on serving.
    bool ready =
        injecting && SteadyClock::now() - start >= a.inject_delay && broker->GetCounts().binds >= a.wait_bound;
    if (!ready) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    // The rate is measured from the first ready pass. Counted from the start, 10 s of waiting for
    // clients at 100 messages per second would allow 1000 overdue messages at once.
    if (inject_start == SteadyClock::time_point{}) inject_start = SteadyClock::now();
    // Checked once per group, so the limit can be passed by up to a group for each queue: with a
    // limit of 100 and 99 waiting in one queue, 64 more may still be added.
    if (a.max_queued > 0 && broker->Queued() >= a.max_queued) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    // Inject in small groups, then look at the clock and the faults again.
    for (int k = 0; k < 64 && injecting; k++) {
      // Stops when as many messages were sent as the elapsed time allows, rounded down: at 100 per
      // second, 25 ms allow 2. After a delay the loop catches up by at most 64 messages per pass.
      if (a.rate > 0 && sent >= a.rate * (SteadyClock::now() - inject_start) / 1s) break;
      std::string line;
      if (file.is_open()) {
        if (!std::getline(file, line)) {
          injecting = false;
          break;
        }
        // An empty line uses up a turn of the group but is not sent, and so does not count toward
        // the rate.
        if (line.empty()) continue;
      } else {
        if (sent >= a.generate) {
          injecting = false;
          break;
        }
        // Moving the record out is fine because sent only grows, so each index is used once; it
        // also hands over the text without copying it.
        line = a.pregenerate ? std::move(pregenerated[sent]) : quorvex::ruvosim::GenerateRecord(sent);
      }
      broker->Inject(a.exchange, a.route, std::move(line));
      sent++;
    }
    // With a rate set, the group often ends early; without this pause the loop would spin until
    // the next message is due.
    if (a.rate > 0) std::this_thread::sleep_for(1ms);
  }
  // Must come before the counts are read: Stop joins the broker's threads, so no delivery can
  // change the numbers after that.
  broker->Stop();

  std::string json = countsJson(broker->GetCounts());
  if (!a.report.empty()) {
    std::ofstream(a.report) << json << "\n";
  } else {
    std::printf("%s\n", json.c_str());
  }
  return 0;
}
