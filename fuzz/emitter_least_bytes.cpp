// The partition heap against a scan of every count: the input is a sequence of
// steps, each either a new partition count (1 to 256) or a message size (0 to
// 2^24 bytes), and every choice and count must agree.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "emitter/least_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvex::emitter::LeastBytes heap;
  std::vector<std::uint64_t> counts(256, 0);
  std::int32_t partitions = 0;
  for (std::size_t at = 0; at + 4 <= size; at += 4) {
    const std::uint32_t step = data[at] | data[at + 1] << 8 | data[at + 2] << 16 | std::uint32_t{data[at + 3]} << 24;
    if (step >> 31 != 0 || partitions == 0) {
      partitions = static_cast<std::int32_t>(1 + (step & 0xff));
      heap.Resize(partitions);
      continue;
    }
    const std::size_t bytes = step & 0xffffff;
    if (heap.Choose(bytes) != quorvex::emitter::ChooseGeneral(counts, partitions, bytes)) std::abort();
  }
  for (std::size_t i = 0; i < heap.Bytes().size(); ++i) {
    if (heap.Bytes()[i] != counts[i]) std::abort();
  }
  return 0;
}
