/*
 * Checks the histogram from the outside in: first the pure mapping from a number to a bin, then
 * the bytes, base64 and JSON built from recorded bins, then the bookkeeping that merges, orders
 * and grows the bin list. The last test records from several threads at once. Expected bins are
 * written as mantissa and exponent with a zero count, matching what the static mapping functions
 * return, while tests on a filled histogram compare counts too. Each test fills histograms of its
 * own, so no state passes between tests.
 */
#include "loglinear/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/base64.h"

namespace quorvex::loglinear {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Bin's own namespace and
// outside the unnamed one below. The int conversions matter because an int8_t would be streamed as
// a character.
void PrintTo(const Bin& b, std::ostream* os) { *os << "(" << int{b.Val} << ", " << int{b.Exp} << ") x" << b.Count; }

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Iterating as unsigned char keeps bytes above 7F positive, so the exponent -3 comes out as FD.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X}", c);
  return out;
}

// The count stays 0 because Bin's equality compares it as well, and BinOf and BinOfInt return bins
// without samples.
Bin bin(int val, int exp) { return Bin{static_cast<std::int8_t>(val), static_cast<std::int8_t>(exp), 0}; }

// The mantissa is cut, not rounded: 999.9 / 100 × 10 is 99.99, which gives 99 at exponent 2.
TEST(Histogram, FloatValuesFallInTheirBins) {
  struct Case {
    double v;
    Bin want;
  } cases[] = {
      {0.3, bin(30, -1)},
      {1000, bin(10, 3)},
      {999.9, bin(99, 2)},
      {0.0015, bin(15, -3)},
      {0, bin(0, 0)},
      {-0.0, bin(0, 0)},
      {kInf, bin(-1, 0)},
      {-kInf, bin(-1, 0)},
      {std::nan(""), bin(-1, 0)},
      {1e-200, bin(0, 0)},    // below exponent -128: counted as zero
      {1e-128, bin(10, -128)},
      {9.9e127, bin(99, 127)},
      {1e128, bin(-1, 0)},    // beyond exponent 127
      {9.9999999999999931e127, bin(-1, 0)},  // rounds up into exponent 128: not zero
      {1.7976931348623157e308, bin(-1, 0)},
      {-0.3, bin(-30, -1)},
      {-1000, bin(-10, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.v));
    EXPECT_EQ(Histogram::BinOf(c.v), c.want);
  }
}

// Traced for 404 with scale 0: the exponent starts at 1, one division by 10 leaves 40 and raises
// it to 2. A single digit goes the other way: 9 with scale -129 becomes 90 at exponent -129, just
// out of range, while 99 with the same scale stays at -128.
TEST(Histogram, IntegersWithScaleFallInTheirBins) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t v;
    int scale;
    Bin want;
  } cases[] = {
      {1'500'000, -9, bin(15, -3)},
      {1'000'000'000, -9, bin(10, 0)},
      {5, -9, bin(50, -9)},
      {0, -9, bin(0, 0)},
      {0, 300, bin(0, 0)},
      {404, 0, bin(40, 2)},
      {-5, 0, bin(-50, 0)},
      {kMin, 0, bin(-92, 18)},
      {kMax, 0, bin(92, 18)},
      {99, -129, bin(99, -128)},
      {9, -129, bin(0, 0)},  // below exponent -128
      {kMax, 120, bin(-1, 0)},
      {-kMax, 120, bin(-1, 0)},  // too large in either direction: unbinnable, never a wrapped bin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}e{}", c.v, c.scale));
    EXPECT_EQ(Histogram::BinOfInt(c.v, c.scale), c.want);
  }
}

// Every bin edge v/10 × 10^e and every bin middle lands in bin (v, e), whichever
// way it is recorded; this is where the logarithm and the division round badly.
TEST(Histogram, EdgesAndMiddlesOfEveryMantissaAcrossDecades) {
  for (int e = -40; e <= 40; e++) {
    for (int v = 10; v <= 99; v++) {
      SCOPED_TRACE(fmt::format("{}e{}", v, e - 1));
      // Parsing decimal text gives the double nearest to the edge, with no rounding error from
      // arithmetic in the test itself. For v = 30 and e = -1 the texts are 30e-2 and 30.5e-2, both
      // expected in bin (30, -1).
      for (std::string text : {fmt::format("{}e{}", v, e - 1), fmt::format("{}.5e{}", v, e - 1)}) {
        double x = 0;
        std::from_chars(text.data(), text.data() + text.size(), x);
        EXPECT_EQ(Histogram::BinOf(x), bin(v, e)) << text;
        EXPECT_EQ(Histogram::BinOf(-x), bin(-v, e)) << text;
      }
      EXPECT_EQ(Histogram::BinOfInt(v, e - 1), bin(v, e));
    }
  }
}

TEST(Histogram, SerializedForms) {
  struct Case {
    const char* name;
    void (*fill)(Histogram&);
    std::string wantHex;
    std::string wantB64;
  } cases[] = {
      {"empty", [](Histogram&) {}, "0000", "AAA="},
      {"one duration of 1.5ms", [](Histogram& h) { h.RecordIntScales(1'500'000, -9, 1); }, "00010FFD0001",
       "AAEP/QAB"},
      {"status codes",
       [](Histogram& h) {
         // 500 recorded 300 times becomes 32 02 01 2C01: mantissa 50, exponent 2, length code 1
         // for two count bytes, then 300 = 0x012C with its low byte first.
         h.RecordValues(404, 1);
         h.RecordValues(500, 300);
       },
       "0002" "28020001" "3202012C01", "AAIoAgABMgIBLAE="},
      {"count 255 takes one byte", [](Histogram& h) { h.RecordValues(1, 255); }, "0001" "0A0000FF", ""},
      {"count 256 takes two bytes", [](Histogram& h) { h.RecordValues(1, 256); }, "0001" "0A00010001", ""},
      {"largest count takes eight bytes", [](Histogram& h) { h.RecordValues(1, kMaxCount); },
       "0001" "0A0007FFFFFFFFFFFFFFFF", ""},
      {"count saturates instead of wrapping",
       [](Histogram& h) {
         h.RecordValues(1, kMaxCount - 1);
         h.RecordValues(1, 5);
       },
       "0001" "0A0007FFFFFFFFFFFFFFFF", ""},
      {"bin without samples is left out", [](Histogram& h) { h.RecordValues(1, 0); }, "0000", ""},
      {"ascending order whatever the recording order",
       [](Histogram& h) {
         // The sort keys are 0 for zero, 65330 for 0.5, 65537 for the unbinnable bin and 65556 for
         // 2, which is the order of the expected bytes.
         h.RecordValues(2, 1);
         h.RecordValues(kInf, 1);
         h.RecordValues(0, 1);
         h.RecordValues(0.5, 1);
       },
       "0004" "00000001" "32FF0001" "FF000001" "14000001", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Histogram h;
    c.fill(h);
    EXPECT_EQ(hex(h.Bytes()), c.wantHex);
    std::string b64 = platform::Base64Encode(h.Bytes());
    // Rows without a base64 literal skip this comparison, but b64 still serves as the expected
    // text for the JSON and writer forms below.
    if (!c.wantB64.empty()) {
      EXPECT_EQ(b64, c.wantB64);
    }
    EXPECT_EQ(h.MarshalJSON(), "\"" + b64 + "\"");

    std::string written;
    auto collect = [&](std::string_view s) -> error {
      written.append(s);
      return nullptr;
    };
    EXPECT_EQ(h.Serialize(collect), nullptr);
    EXPECT_EQ(written, h.Bytes());
    // collect appends, so the binary output must go before the base64 form is gathered.
    written.clear();
    EXPECT_EQ(h.SerializeB64(collect), nullptr);
    EXPECT_EQ(written, b64);
  }
}

TEST(Histogram, SerializeReturnsTheWritersError) {
  Histogram h;
  h.RecordValues(1, 1);
  error failed = NewError("disk full");
  auto fail = [&](std::string_view) { return failed; };
  EXPECT_EQ(h.Serialize(fail), failed);
  EXPECT_EQ(h.SerializeB64(fail), failed);
}

TEST(Histogram, SameBinAccumulatesOneEntry) {
  Histogram h;
  h.RecordValues(0.305, 1);
  h.RecordValues(0.3, 1);
  // 3 × 10^-1 becomes mantissa 30 at exponent -1, the bin that 0.305 and 0.3 already share, so the
  // counts add up to 1 + 1 + 2 = 4.
  h.RecordIntScales(3, -1, 2);
  EXPECT_EQ(h.BinCount(), 1);
  EXPECT_EQ(h.Bins(), (std::vector<Bin>{{30, -1, 4}}));
}

TEST(Histogram, NegativeAndPositiveBinsOfOneMagnitudeStayApart) {
  Histogram h;
  h.RecordValues(0.3, 1);
  h.RecordValues(-0.3, 2);
  h.RecordValues(-3, 1);
  h.RecordValues(-0.3, 1);
  // Larger magnitudes come first among negatives: the keys are -65566, -65310 and 65310.
  EXPECT_EQ(h.Bins(), (std::vector<Bin>{{-30, 0, 1}, {-30, -1, 3}, {30, -1, 1}}));
}

// Inserting in random order shifts bins around; the look-up tables must follow,
// or a later recording of an existing bin would land in its neighbour.
TEST(Histogram, GrowsBeyondCapacityAndKeepsBinsOrderedAndFindable) {
  std::vector<std::pair<int, int>> bins;  // (mantissa, exponent): 101 distinct bins over 3 decades
  for (int e = -1; e <= 1 && bins.size() < 101; e++) {
    for (int v = 10; v <= 99 && bins.size() < 101; v++) bins.emplace_back(v, e);
  }
  std::shuffle(bins.begin(), bins.end(), std::mt19937(7));

  Histogram h;
  EXPECT_EQ(h.Capacity(), 100);
  // The default capacity is 100, so the 101st new bin forces one growth step to 200.
  for (auto [v, e] : bins) h.RecordIntScales(v, e - 1, 1);
  EXPECT_EQ(h.BinCount(), 101);
  EXPECT_EQ(h.Capacity(), 200);
  // The second pass must find each bin again: a stale position would add to a neighbour and break
  // the count of 2 expected below.
  for (auto [v, e] : bins) h.RecordIntScales(v, e - 1, 1);
  EXPECT_EQ(h.BinCount(), 101);

  std::vector<Bin> got = h.Bins();
  std::sort(bins.begin(), bins.end(), [](auto a, auto b) { return std::tie(a.second, a.first) < std::tie(b.second, b.first); });
  ASSERT_EQ(got.size(), bins.size());
  for (std::size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], (Bin{static_cast<std::int8_t>(bins[i].first), static_cast<std::int8_t>(bins[i].second), 2}));
  }
}

TEST(Histogram, ConcurrentRecordingLosesNoSamples) {
  Histogram h;
  constexpr int kThreads = 4, kPerThread = 2000;
  {
    // The jthreads join when this scope closes, so the totals below are read after all recording
    // has ended.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&h, t] {
        for (int i = 0; i < kPerThread; i++) {
          // Mantissas cycle through 10 to 99, and 2000 rounds take each thread through all 90,
          // shifted by t so that threads insert and update different bins at the same time.
          h.RecordIntScales(10 + (i + t) % 90, -3, 1);
          if (i % 50 == 0) h.BinCount();
        }
      });
    }
  }
  std::uint64_t total = 0;
  for (const Bin& b : h.Bins()) total += b.Count;
  EXPECT_EQ(total, std::uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(h.BinCount(), 90);
}

}  // namespace
}  // namespace quorvex::loglinear
