// Histogram: a log-linear histogram whose bins keep two significant decimal
// digits. A bin is a two-digit mantissa (10..99, or -99..-10) and a decimal
// exponent (-128..127), so every bin spans a tenth of a decade at any magnitude.
// Besides the ordinary bins there is the zero bin (0, 0), which also takes values
// too small for the exponent range, and the bin (-1, 0) for values that cannot be
// binned (NaN, infinities, magnitudes of 1e128 and beyond).
//
// The compact binary form, written by Serialize, is a big-endian 16-bit number of
// bins followed by each bin with a non-zero count in ascending order: mantissa,
// exponent, a length code L (index of the count's highest non-zero byte) and the
// count in L+1 bytes, least significant first.
//
// Thread-safety: with Options::UseLocks (the default) recording and BinCount may run
// from any threads at once; the serializing calls take the same lock for reading.
// Not copyable: holders share a histogram through a pointer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"

namespace quorvex::loglinear {

struct Options {
  std::uint16_t Size = 100;  // initial capacity in bins
  bool UseLocks = true;      // false only when a single thread ever touches the histogram
};

// One bin as recorded: mantissa, exponent and sample count.
struct Bin {
  std::int8_t Val = 0;
  std::int8_t Exp = 0;
  std::uint64_t Count = 0;
  bool operator==(const Bin&) const = default;
};

// Receives serialized bytes; returns its own failure, which the caller passes on.
using Writer = std::function<error(std::string_view)>;

class Histogram {
 public:
  explicit Histogram(Options opts = {});
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Adds n samples of v. Never fails: see the file comment for unbinnable values.
  void RecordValues(double v, std::uint64_t n);
  // Adds n samples of v × 10^scale (a duration in ns is recorded in seconds with
  // scale -9), without going through floating point.
  void RecordIntScales(std::int64_t v, int scale, std::uint64_t n);

  // Number of bins in use (bins with a zero count included).
  std::uint16_t BinCount() const;
  // Bins allocated; grows by 100 bins at a time.
  std::uint16_t Capacity() const;
  // The bins in use, in ascending order.
  std::vector<Bin> Bins() const;

  // The binary form, base64 text of it, and that text as a JSON string. The
  // writer-taking forms return only the writer's error.
  [[nodiscard]] error Serialize(const Writer& w) const;
  [[nodiscard]] error SerializeB64(const Writer& w) const;
  std::string MarshalJSON() const;
  std::string Bytes() const;

  // The bin a value falls in, as recorded by RecordValues and RecordIntScales.
  static Bin BinOf(double v);
  static Bin BinOfInt(std::int64_t v, int scale);

 private:
  // Position of bin b in bins_, or where it belongs when absent.
  struct Place {
    std::size_t pos;
    bool found;
  };
  using Lookup = std::array<std::uint16_t, 256>;  // per mantissa byte: position + 1, 0 unknown

  void insertBin(Bin b, std::uint64_t n);
  Place find(const Bin& b) const REQUIRES_SHARED(mu_);
  void insertNewBinAt(std::size_t pos, Bin b, std::uint64_t n) REQUIRES(mu_);
  std::string bytesLocked() const REQUIRES_SHARED(mu_);

  bool use_locks_;
  mutable platform::SharedMutex mu_;
  // Guarded by mu_ (when locking is on):
  std::vector<Bin> bins_ GUARDED_BY(mu_);  // size is the capacity; entries past used_ are zero
  std::uint16_t used_ GUARDED_BY(mu_) = 0;
  std::array<std::unique_ptr<Lookup>, 256> lookup_ GUARDED_BY(mu_);  // per exponent byte, made on first use
};

}  // namespace quorvex::loglinear
