// ParseMetricName on arbitrary bytes: no crash, no out-of-bounds read, and the
// texts built from the input (the name and the canonical name) are valid UTF-8,
// since every bad byte must read as U+FFFD. The general parse alone gives the
// same name, canonical name and tags as ParseMetricName (whose plain pass takes
// the usual names), or the same error; a NameReader, used again from one input
// to the next, reads the same name and tags, or fails alike.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "metricname/metricname.h"

namespace {

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; k++) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto got = quorvex::metricname::ParseMetricName(in);
  auto general = quorvex::metricname::ParseMetricNameGeneral(in);
  if (got.has_value() != general.has_value()) std::abort();
  if (!got && got.error()->String() != general.error()->String()) std::abort();
  if (got && (got->Name != general->Name || got->CanonicalName != general->CanonicalName ||
              got->StreamTags != general->StreamTags || got->MeasurementTags != general->MeasurementTags)) {
    std::abort();
  }
  static quorvex::metricname::NameReader reader;
  const quorvex::error read = reader.Read(in);
  if (!got) {
    if (got.error() == nullptr || read == nullptr || read->String() != got.error()->String()) std::abort();
    return 0;
  }
  const auto& view = reader.Name();
  auto same = [](const std::vector<quorvex::metricname::Tag>& tags,
                 const std::vector<quorvex::metricname::TagView>& views) {
    if (tags.size() != views.size()) return false;
    for (std::size_t i = 0; i < tags.size(); i++) {
      if (tags[i].Category != views[i].Category || tags[i].Value != views[i].Value) return false;
    }
    return true;
  };
  if (read != nullptr || view.Name != got->Name || !same(got->StreamTags, view.StreamTags) ||
      !same(got->MeasurementTags, view.MeasurementTags)) {
    std::abort();
  }
  if (!validUtf8(got->Name) || !validUtf8(got->CanonicalName)) std::abort();
  if (got->CanonicalName.compare(0, got->Name.size(), got->Name) != 0) std::abort();
  return 0;
}
