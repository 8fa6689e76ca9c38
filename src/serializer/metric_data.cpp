#include "serializer/metric_data.h"

#include <array>
#include <cmath>
#include <limits>

#include "platform/json.h"

namespace quorvex::serializer {
namespace {

// Bytes a JSON string can hold as they are: printable ASCII other than '"',
// '\\' and the HTML characters the service escapes.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// Most texts of a record need no escaping at all: those are copied in one go,
// anything else goes through the full escaper.
void appendString(std::string& out, std::string_view s) {
  for (char c : s) {
    if (!kPlain[static_cast<unsigned char>(c)]) {
      platform::AppendJsonString(out, s);
      return;
    }
  }
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

}  // namespace

double Exportable(double v) {
  if (std::isfinite(v)) return v;
  return std::copysign(std::numeric_limits<double>::max(), v);
}

void MetricData::AppendJson(std::string& out) const {
  out.append(R"({"account_id":)");
  platform::AppendJsonInt(out, AccountID);
  out.append(R"(,"check_uuid":)");
  appendString(out, CheckUUID);
  out.append(R"(,"metric":)");
  appendString(out, MetricName);
  if (!StreamTags.empty()) {
    out.append(R"(,"stream_tags":[)");
    for (std::size_t i = 0; i < StreamTags.size(); i++) {
      if (i > 0) out.push_back(',');
      out.push_back('[');
      appendString(out, StreamTags[i].Category);
      out.push_back(',');
      appendString(out, StreamTags[i].Value);
      out.push_back(']');
    }
    out.push_back(']');
  }
  out.append(R"(,"timestamp":)");
  appendString(out, Timestamp);
  out.append(R"(,"value":)");
  if (Value) {
    platform::AppendJsonNumber(out, Exportable(*Value));
  } else {
    out.append("null");
  }
  out.push_back('}');
}

std::string MetricData::String() const {
  // Room for the member names, the number and a little escaping, so the text is
  // built with a single allocation in the usual case.
  std::size_t size = 96 + CheckUUID.size() + MetricName.size() + Timestamp.size();
  for (const auto& t : StreamTags) size += 8 + t.Category.size() + t.Value.size();
  std::string out;
  out.reserve(size);
  AppendJson(out);
  return out;
}

}  // namespace quorvex::serializer
