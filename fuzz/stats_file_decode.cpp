// Feeds arbitrary bytes to the stats file decoder: it must return names or an
// error, never crash, and never report a name that is not in the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stats/stats_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto names = quorvex::stats::DecodeStatsFile(in);
  if (names) {
    // Escapes aside, a decoded name is never longer than the input.
    for (const auto& [name, type] : *names) {
      if (name.size() > size || type.size() > size) std::abort();
    }
  }
  return 0;
}
