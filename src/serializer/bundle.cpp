#include "serializer/bundle.h"

#include <array>
#include <climits>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <google/protobuf/arena.h>

#include "platform/base64.h"
#include "platform/text.h"
#include "serializer/pb/bundle.pb.h"
#include "serializer/record_fields.h"

namespace quorvex::serializer {
namespace {

[[nodiscard]] ParseResult fail(errors::ErrorPtr err, std::size_t dropped = 1) { return {{}, dropped, std::move(err)}; }

constexpr std::array<std::uint8_t, 256> kBase64 = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); i++) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

// Decodes the base64 text of a bundle. Bundle texts are nearly always whole
// groups of four alphabet characters on one line, which this loop decodes
// several times faster than the general decoder; anything else (line breaks,
// bytes outside the alphabet, misplaced padding) is left to the general
// decoder, which also words the errors.
[[nodiscard]] error decodeBase64(std::string_view text, std::string& out) {
  const std::size_t n = text.size();
  if (n % 4 != 0) return platform::Base64Decode(text, &out);
  std::size_t pad = 0;
  if (n > 0 && text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  out.resize(n / 4 * 3);
  auto at = [&](std::size_t i) { return std::uint32_t{kBase64[static_cast<unsigned char>(text[i])]}; };
  char* o = out.data();
  const std::size_t whole = n - (pad ? 4 : 0);
  for (std::size_t i = 0; i < whole; i += 4) {
    std::uint32_t a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    if ((a | b | c | d) & 0x80) return platform::Base64Decode(text, &out);
    std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  if (pad) {
    std::uint32_t a = at(whole), b = at(whole + 1), c = pad == 1 ? at(whole + 2) : 0;
    if ((a | b | c) & 0x80) return platform::Base64Decode(text, &out);
    std::uint32_t v = a << 18 | b << 12 | c << 6;
    *o++ = static_cast<char>(v >> 16);
    if (pad == 1) *o++ = static_cast<char>(v >> 8);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return nullptr;
}

std::string withRecord(std::string_view what, std::string_view record) {
  std::string msg(what);
  platform::AppendExcerpt(msg, record);
  return msg;
}

// Decodes a serialized bundle. Required fields are checked here rather than by
// ParseFromArray, which would also log every bad bundle to standard error.
[[nodiscard]] error decodeBundle(const std::string& bytes, pb::Bundle& bundle) {
  if (bytes.size() > INT_MAX || !bundle.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return NewError("proto: cannot parse invalid wire-format data");
  }
  if (!bundle.IsInitialized()) {
    return NewError("proto: required field not set: " + bundle.InitializationErrorString());
  }
  return nullptr;
}

}  // namespace

ParseResult ParseB2(std::string_view record) {
  std::string_view f[9];
  if (SplitN(record, '\t', f) < 9) {
    return fail(errors::New(errors::ErrInvalidValue, withRecord("invalid metric data B2 record: ", record)));
  }
  auto id = ReadCheckID(f[3]);
  if (!id) return fail(errors::New(errors::ErrInvalidValue, CheckIDMessage(id.error(), "B2", record)));

  std::string bytes;
  if (error err = decodeBase64(f[8], bytes)) {
    return fail(errors::Wrap(err, errors::ErrInvalidValue, withRecord("unable to decode base64 string data: ", record)));
  }

  // The bundle lives on an arena that starts on the stack: its metrics and names
  // need no allocations of their own in the usual case.
  alignas(std::max_align_t) char block[8192];
  google::protobuf::ArenaOptions options;
  options.initial_block = block;
  options.initial_block_size = sizeof block;
  google::protobuf::Arena arena(options);
  auto* bundle = google::protobuf::Arena::CreateMessage<pb::Bundle>(&arena);
  if (error err = decodeBundle(bytes, *bundle)) {
    return fail(errors::Wrap(err, errors::ErrInvalidValue, withRecord("unable to deserialize B2 record data: ", record)));
  }

  const std::size_t total = static_cast<std::size_t>(bundle->metrics_size());
  ParseResult out;
  out.Records.reserve(total);
  ConfiguredTopic topic;  // one read of the configuration serves the whole bundle
  for (const pb::Metric& m : bundle->metrics()) {
    auto r = NewRecord(topic, *id, m.name(), f[2]);
    if (!r) return fail(errors::Wrap(r.error(), errors::ErrParser, "unable to parse metric stream tags"), total);

    const auto type = static_cast<std::uint8_t>(m.metrictype());
    switch (type) {
      case 'i':
        if (m.has_valuei32()) r->Value = static_cast<double>(m.valuei32());
        break;
      case 'I':
        if (m.has_valueui32()) r->Value = static_cast<double>(m.valueui32());
        break;
      case 'l':
        if (m.has_valuei64()) r->Value = static_cast<double>(m.valuei64());
        break;
      case 'L':
        if (m.has_valueui64()) r->Value = static_cast<double>(m.valueui64());
        break;
      case 'n':
        // JSON cannot carry NaN or infinities; they read like M records' "nan" and "inf".
        if (m.has_valuedbl()) r->Value = Exportable(m.valuedbl());
        break;
      case 's':  // text
      case 'h':  // histograms
      case 'H':
      case '0':
      case 0:
        out.Dropped++;
        continue;
      default:
        return fail(errors::New(errors::ErrInvalidValue, fmt::format("invalid B2 metric value type: {}", unsigned{type})), total);
    }
    out.Records.push_back(std::move(*r));
  }
  return out;
}

}  // namespace quorvex::serializer
