// The profiling endpoints, over real HTTP on loopback.
#include "server/pprof.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "server/admin_test_support.h"

namespace quorvex::server {
namespace {

using testing::AdminTest;

class PprofTest : public AdminTest {};

TEST_F(PprofTest, SymbolAnswersAvailabilityThenNames) {
  auto probe = Get("/debug/pprof/symbol");
  EXPECT_EQ(probe.Status, 200);
  EXPECT_EQ(probe.Body, "num_symbols: 1\n");

  auto addr = reinterpret_cast<std::uintptr_t>(&dladdr);
  std::string hex = fmt::format("{:#x}", addr);
  auto res = Send("POST", "/debug/pprof/symbol", hex + "+0x0+junk+" + hex);
  EXPECT_EQ(res.Status, 200);
  // Unknown and unreadable addresses are left out; each known one gets a line.
  EXPECT_EQ(res.Body, hex + " dladdr\n" + hex + " dladdr\n");
}

TEST(SymbolLinesTest, DemanglesAndSkipsWhatItCannotResolve) {
  EXPECT_EQ(pprof::SymbolLines(""), "");
  EXPECT_EQ(pprof::SymbolLines("+++"), "");
  EXPECT_EQ(pprof::SymbolLines("0x1"), "");  // no object maps the first page
  auto addr = reinterpret_cast<std::uintptr_t>(&dladdr);
  EXPECT_EQ(pprof::SymbolLines(fmt::format("{:x}\n", addr)), fmt::format("{:#x} dladdr\n", addr));
}

TEST_F(PprofTest, CmdlineListsTheArgumentsOnePerLine) {
  auto res = Get("/debug/pprof/cmdline");
  EXPECT_EQ(res.Status, 200);
  EXPECT_NE(res.Body.find("server_admin_test"), std::string::npos) << res.Body;
  EXPECT_EQ(res.Body.find('\0'), std::string::npos);
}

#if defined(QUORVEX_HAVE_GPERFTOOLS)

TEST_F(PprofTest, HeapSampleIsServedAsBytes) {
  auto res = Get("/debug/pprof/heap");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(res.Get("Content-Type"), "application/octet-stream");
  // Without TCMALLOC_SAMPLE_PARAMETER the sample is empty, with a note saying why.
  EXPECT_NE(res.Body.find("heap profile:"), std::string::npos) << res.Body.substr(0, 300);
}

TEST_F(PprofTest, BadSecondsAreRefused) {
  auto res = Get("/debug/pprof/profile?seconds=soon");
  EXPECT_EQ(res.Status, 400);
}

TEST_F(PprofTest, ClosingTheServerEndsAProfileInFlight) {
  std::atomic<bool> done{false};
  auto startLongProfile = [&] {
    return std::thread([&] {
      try {
        Get("/debug/pprof/profile?seconds=300");
      } catch (const std::exception&) {
        // The connection is closed under the request: that is the point.
      }
      done = true;
    });
  };
  std::thread client = startLongProfile();
  // A probe is refused while the long profile runs. A probe that got in first ran
  // its own short profile and the long one was refused: try that one again.
  while (Get("/debug/pprof/profile?seconds=1").Status != 409) {
    if (done) {
      client.join();
      done = false;
      client = startLongProfile();
    }
  }
  EXPECT_EQ(http_.Close(), nullptr);
  client.join();  // would wait the full 300 s if the profile ignored the close
  EXPECT_TRUE(done);
}

// google-pprof reads a CPU profile straight from the live server.
TEST_F(PprofTest, GooglePprofReadsACPUProfile) {
  if (std::system("command -v google-pprof >/dev/null 2>&1") != 0) GTEST_SKIP() << "google-pprof not installed";
  // Some work for the profiler to see while it runs.
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    volatile std::uint64_t x = 0;
    while (!stop) x = x * 31 + 7;
  });
  std::string out = (dir_ / "pprof.txt").string();
  // pprof keeps a copy of what it fetched under PPROF_TMPDIR.
  std::string cmd = "PPROF_TMPDIR=" + dir_.string() + " google-pprof --seconds=2 --text http://" + addr_ +
                    "/debug/pprof/profile > " + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  stop = true;
  busy.join();
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(WEXITSTATUS(rc), 0) << text;
  EXPECT_NE(text.find("Total:"), std::string::npos) << text;
  EXPECT_NE(text.find("samples"), std::string::npos) << text;
}

#else

TEST_F(PprofTest, WithoutGperftoolsTheProfilesSaySo) {
  for (const char* path : {"/debug/pprof/profile?seconds=1", "/debug/pprof/heap"}) {
    SCOPED_TRACE(path);
    auto res = Get(path);
    EXPECT_EQ(res.Status, 501);
    EXPECT_NE(res.Body.find("profiling is not built into this server"), std::string::npos);
  }
}

TEST_F(PprofTest, GooglePprofReadsACPUProfile) { GTEST_SKIP() << "built without gperftools"; }

#endif

}  // namespace
}  // namespace quorvex::server
