#include "loglinear/histogram.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/base64.h"

namespace quorvex::loglinear {
namespace {

constexpr Bin kZeroBin{0, 0, 0};
constexpr Bin kUnbinnable{-1, 0, 0};
constexpr std::uint16_t kGrowth = 100;

// 10^e for every exponent byte, correctly rounded: from_chars rounds exactly,
// where repeated multiplication would drift in the last bits and move values that
// sit on a bin edge into the bin below.
const std::array<double, 256>& powerOfTen() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int e = -128; e <= 127; e++) {
      std::string text = fmt::format("1e{}", e);
      double v = 0;
      std::from_chars(text.data(), text.data() + text.size(), v);
      t[static_cast<std::uint8_t>(e)] = v;
    }
    return t;
  }();
  return table;
}

// Bins sort as: negative values (largest magnitude first), the zero bin, then
// positive bins by exponent and mantissa. The unbinnable bin (-1, 0) keeps the
// key 65537, between exponents -1 and 0. Negative bins get negative keys so that
// they never share a key with the positive bin of the same magnitude.
std::int32_t sortKey(const Bin& b) {
  if (b.Val == 0) return 0;
  std::int32_t k = (std::int32_t{b.Exp} + 256) * 256 + std::abs(std::int32_t{b.Val});
  return b.Val < -1 ? -k : k;
}

// mu_ held for the scope when locking is on. With locking off the histogram's owner
// keeps it to one thread at a time, which stands in for the lock: the analysis
// counts the lock as held either way.
class SCOPED_CAPABILITY MaybeWriterLock {
 public:
  MaybeWriterLock(platform::SharedMutex& mu, bool use) ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS
      : mu_(use ? &mu : nullptr) {
    if (mu_) mu_->Lock();
  }
  ~MaybeWriterLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (mu_) mu_->Unlock();
  }

 private:
  platform::SharedMutex* const mu_;
};

class SCOPED_CAPABILITY MaybeReaderLock {
 public:
  MaybeReaderLock(platform::SharedMutex& mu, bool use) ACQUIRE_SHARED(mu) NO_THREAD_SAFETY_ANALYSIS
      : mu_(use ? &mu : nullptr) {
    if (mu_) mu_->LockShared();
  }
  ~MaybeReaderLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (mu_) mu_->UnlockShared();
  }

 private:
  platform::SharedMutex* const mu_;
};

}  // namespace

Histogram::Histogram(Options opts) : use_locks_(opts.UseLocks), bins_(opts.Size) {}

Bin Histogram::BinOf(double d) {
  constexpr double kMax = std::numeric_limits<double>::max();
  if (std::isnan(d) || d > kMax || d < -kMax) return kUnbinnable;
  if (d == 0) return kZeroBin;
  double mag = std::fabs(d);
  // The decimal logarithm as ln × 1/ln 10; it may come out one too low just
  // below a power of ten, which the mantissa of 100 below absorbs.
  double e = std::floor(std::log(mag) * 0.4342944819032518);
  if (e > 127) return kUnbinnable;
  if (e < -128) return kZeroBin;
  int exp = static_cast<int>(e);
  // The 1e-13 lets an exact bin edge (0.3 / 0.1 × 10 is a hair below 30) land in
  // the bin that starts there.
  int m = static_cast<int>(std::floor(mag / powerOfTen()[static_cast<std::uint8_t>(exp)] * 10 + 1e-13));
  if (m == 100) {
    // One decade up; past exponent 127 the value is beyond the range, so it is
    // unbinnable like any other value that large (not counted as zero).
    if (exp == 127) return kUnbinnable;
    m = 10;
    exp++;
  }
  if (m < 10 || m > 99) return kUnbinnable;
  return Bin{static_cast<std::int8_t>(std::signbit(d) ? -m : m), static_cast<std::int8_t>(exp), 0};
}

Bin Histogram::BinOfInt(std::int64_t v, int scale) {
  if (v == 0) return kZeroBin;
  // Unsigned magnitude: |INT64_MIN| does not fit a signed 64-bit integer.
  std::uint64_t m = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  long long s = static_cast<long long>(scale) + 1;
  if (m < 10) {
    m *= 10;
    s--;
  }
  while (m >= 100) {
    m /= 10;
    s++;
  }
  if (s < -128) return kZeroBin;
  // Beyond exponent 127 whatever the sign: a negative value must not wrap into
  // some small positive bin.
  if (s > 127) return kUnbinnable;
  int val = static_cast<int>(m);
  return Bin{static_cast<std::int8_t>(v < 0 ? -val : val), static_cast<std::int8_t>(s), 0};
}

void Histogram::RecordValues(double v, std::uint64_t n) { insertBin(BinOf(v), n); }

void Histogram::RecordIntScales(std::int64_t v, int scale, std::uint64_t n) { insertBin(BinOfInt(v, scale), n); }

std::uint16_t Histogram::BinCount() const {
  MaybeReaderLock lock(mu_, use_locks_);
  return used_;
}

std::uint16_t Histogram::Capacity() const {
  MaybeReaderLock lock(mu_, use_locks_);
  return static_cast<std::uint16_t>(bins_.size());
}

std::vector<Bin> Histogram::Bins() const {
  MaybeReaderLock lock(mu_, use_locks_);
  return std::vector<Bin>(bins_.begin(), bins_.begin() + used_);
}

Histogram::Place Histogram::find(const Bin& b) const {
  if (used_ == 0) return {0, false};
  if (const auto& table = lookup_[static_cast<std::uint8_t>(b.Exp)]) {
    if (std::uint16_t idx = (*table)[static_cast<std::uint8_t>(b.Val)]) return {idx - 1u, true};
  }
  std::int32_t key = sortKey(b);
  auto end = bins_.begin() + used_;
  auto it = std::lower_bound(bins_.begin(), end, key,
                             [](const Bin& x, std::int32_t k) { return sortKey(x) < k; });
  std::size_t pos = static_cast<std::size_t>(it - bins_.begin());
  return {pos, it != end && sortKey(*it) == key};
}

void Histogram::insertBin(Bin b, std::uint64_t n) {
  MaybeWriterLock lock(mu_, use_locks_);
  Place p = find(b);
  if (!p.found) {
    insertNewBinAt(p.pos, b, n);
    return;
  }
  std::uint64_t& count = bins_[p.pos].Count;
  count = count > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                : count + n;
}

void Histogram::insertNewBinAt(std::size_t pos, Bin b, std::uint64_t n) {
  // At most 2 × 90 × 256 + 2 distinct bins exist, so capacity stays within 16 bits.
  if (used_ == bins_.size()) bins_.resize(bins_.size() + kGrowth);
  std::move_backward(bins_.begin() + pos, bins_.begin() + used_, bins_.begin() + used_ + 1);
  bins_[pos] = Bin{b.Val, b.Exp, n};
  used_++;
  // Every bin from pos on moved up one place: refresh their look-up entries.
  for (std::size_t i = pos; i < used_; i++) {
    auto& table = lookup_[static_cast<std::uint8_t>(bins_[i].Exp)];
    if (!table) table = std::make_unique<Lookup>(Lookup{});
    (*table)[static_cast<std::uint8_t>(bins_[i].Val)] = static_cast<std::uint16_t>(i + 1);
  }
}

std::string Histogram::bytesLocked() const {
  std::uint16_t nonzero = 0;
  for (std::size_t i = 0; i < used_; i++) {
    if (bins_[i].Count != 0) nonzero++;
  }
  std::string out;
  out.reserve(2 + std::size_t{nonzero} * 11);
  out.push_back(static_cast<char>(nonzero >> 8));
  out.push_back(static_cast<char>(nonzero & 0xff));
  for (std::size_t i = 0; i < used_; i++) {
    const Bin& b = bins_[i];
    if (b.Count == 0) continue;
    int top = 0;
    for (int k = 7; k > 0; k--) {
      if ((b.Count >> (8 * k)) & 0xff) {
        top = k;
        break;
      }
    }
    out.push_back(static_cast<char>(b.Val));
    out.push_back(static_cast<char>(b.Exp));
    out.push_back(static_cast<char>(top));
    for (int k = 0; k <= top; k++) out.push_back(static_cast<char>((b.Count >> (8 * k)) & 0xff));
  }
  return out;
}

std::string Histogram::Bytes() const {
  MaybeReaderLock lock(mu_, use_locks_);
  return bytesLocked();
}

error Histogram::Serialize(const Writer& w) const { return w(Bytes()); }

error Histogram::SerializeB64(const Writer& w) const { return w(platform::Base64Encode(Bytes())); }

std::string Histogram::MarshalJSON() const {
  // Base64 text needs no JSON escaping.
  std::string b64 = platform::Base64Encode(Bytes());
  std::string out;
  out.reserve(b64.size() + 2);
  out.append(1, '"').append(b64).append(1, '"');
  return out;
}

}  // namespace quorvex::loglinear
