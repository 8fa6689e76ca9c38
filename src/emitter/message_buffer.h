// MessageBuffer: messages held by the writer on their way to librdkafka, their
// topics, keys and values one after another in one block of memory, so that the
// messages of a batch stay together in memory and holding one costs no
// allocation of its own.
//
// Thread-safety: none; the writer guards each buffer with what it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emitter/kafka_writer.h"

namespace quorvex::emitter {

class MessageBuffer {
 public:
  void Append(const Message& m) {
    entries_.push_back(Entry{bytes_.size(), static_cast<std::uint32_t>(m.Topic.size()),
                             static_cast<std::uint32_t>(m.Key.size()), m.Value.size(), m.Partition});
    bytes_.append(m.Topic).append(m.Key).append(m.Value);
    payload_ += m.Key.size() + m.Value.size();
  }

  // The i-th message; its views stay valid until the buffer changes.
  Message operator[](std::size_t i) const {
    const Entry& e = entries_[i];
    const char* at = bytes_.data() + e.offset;
    return Message{.Topic = std::string_view(at, e.topic),
                   .Partition = e.partition,
                   .Key = std::string_view(at + e.topic, e.key),
                   .Value = std::string_view(at + e.topic + e.key, e.value)};
  }

  std::size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }
  // The bytes of the keys and values, which is what a batch limit counts.
  std::size_t PayloadBytes() const { return payload_; }

  // Empties the buffer. Its memory is kept for the next messages unless it is
  // much more than this round needed, so one burst does not pin it for good.
  void Clear() {
    constexpr std::size_t kKeep = 64 * 1024;
    if (bytes_.capacity() > kKeep && bytes_.capacity() > 2 * bytes_.size()) {
      std::string().swap(bytes_);
      std::vector<Entry>().swap(entries_);
    } else {
      bytes_.clear();
      entries_.clear();
    }
    payload_ = 0;
  }

  void Swap(MessageBuffer& other) noexcept {
    bytes_.swap(other.bytes_);
    entries_.swap(other.entries_);
    std::swap(payload_, other.payload_);
  }

 private:
  struct Entry {
    std::size_t offset;
    std::uint32_t topic;
    std::uint32_t key;
    std::size_t value;
    std::int32_t partition;
  };
  std::string bytes_;
  std::vector<Entry> entries_;
  std::size_t payload_ = 0;
};

}  // namespace quorvex::emitter
