/*
 * Keeps the partition with the fewest bytes at the root of a heap, so a choice reads the root,
 * adds the message's bytes to its count and sifts it down. Choose only adds to counts, so no sift
 * up is needed. A changed partition count rebuilds the heap from the kept counts.
 */
#include "emitter/least_bytes.h"

#include <algorithm>
#include <numeric>

namespace quorvex::emitter {

bool LeastBytes::before(std::int32_t a, std::int32_t b) const {
  const auto ba = bytes_[static_cast<std::size_t>(a)];
  const auto bb = bytes_[static_cast<std::size_t>(b)];
  return ba < bb || (ba == bb && a < b);
}

void LeastBytes::siftDown(std::size_t at) {
  const std::size_t n = heap_.size();
  const std::int32_t moving = heap_[at];
  for (;;) {
    std::size_t child = 2 * at + 1;
    if (child >= n) break;
    if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], moving)) break;
    heap_[at] = heap_[child];
    at = child;
  }
  heap_[at] = moving;
}

void LeastBytes::Resize(std::int32_t partitions) {
  const auto n = static_cast<std::size_t>(std::max(partitions, 0));
  if (n == heap_.size()) return;
  if (bytes_.size() < n) bytes_.resize(n, 0);
  heap_.resize(n);
  std::iota(heap_.begin(), heap_.end(), 0);
  // Sifts from the last parent up to the root, as leaves are heaps already: n = 5 starts at index
  // 1, and n = 0 does nothing.
  for (std::size_t i = n / 2; i-- > 0;) siftDown(i);
}

std::int32_t LeastBytes::Choose(std::size_t bytes) {
  const std::int32_t chosen = heap_.front();
  bytes_[static_cast<std::size_t>(chosen)] += bytes;
  siftDown(0);
  return chosen;
}

std::int32_t ChooseGeneral(std::span<std::uint64_t> bytes, std::int32_t partitions, std::size_t message_bytes) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < static_cast<std::size_t>(partitions); ++i) {
    if (bytes[i] < bytes[best]) best = i;
  }
  bytes[best] += message_bytes;
  return static_cast<std::int32_t>(best);
}

}  // namespace quorvex::emitter
