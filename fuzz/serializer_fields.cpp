// The vector splitting of a record at its separators against the byte loop, on
// every length and for every field count, and the check id's block read and
// short account id against the general reading: the same views (same place,
// same length) or the same fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serializer/record_fields.h"

namespace {

bool identical(std::string_view a, std::string_view b) { return a.data() == b.data() && a.size() == b.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvex::serializer;
  if (size == 0) return 0;
  // The first byte picks the separator: the record's tab, the check id's
  // backquote, or the byte itself.
  const char seps[] = {'\t', '`'};
  const char sep = data[0] < 0x80 ? seps[data[0] & 1] : static_cast<char>(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string_view fast[10], general[10];
  for (std::size_t n = 1; n <= 10; n++) {
    const std::size_t a = SplitN(text, sep, std::span(fast, n));
    const std::size_t b = SplitNGeneral(text, sep, std::span(general, n));
    if (a != b || a == 0 || a > n) std::abort();
    for (std::size_t i = 0; i < a; i++) {
      if (!identical(fast[i], general[i])) std::abort();
    }
  }

  const auto id = ReadCheckID(text);
  const auto reference = ReadCheckIDGeneral(text);
  if (id.has_value() != reference.has_value()) std::abort();
  if (!id && id.error() != reference.error()) std::abort();
  if (id && (id->AccountID != reference->AccountID || !identical(id->CheckUUID, reference->CheckUUID))) std::abort();
  return 0;
}
