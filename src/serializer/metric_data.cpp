#include "serializer/metric_data.h"

#include <cmath>
#include <limits>

#include "platform/json.h"

namespace quorvex::serializer {

double Exportable(double v) {
  if (std::isfinite(v)) return v;
  return std::copysign(std::numeric_limits<double>::max(), v);
}

void MetricData::AppendJson(std::string& out) const {
  out.append(R"({"account_id":)");
  platform::AppendJsonInt(out, AccountID);
  out.append(R"(,"check_uuid":)");
  platform::AppendJsonString(out, CheckUUID);
  out.append(R"(,"metric":)");
  platform::AppendJsonString(out, MetricName);
  if (!StreamTags.empty()) {
    out.append(R"(,"stream_tags":[)");
    for (std::size_t i = 0; i < StreamTags.size(); i++) {
      if (i > 0) out.push_back(',');
      out.push_back('[');
      platform::AppendJsonString(out, StreamTags[i].Category);
      out.push_back(',');
      platform::AppendJsonString(out, StreamTags[i].Value);
      out.push_back(']');
    }
    out.push_back(']');
  }
  out.append(R"(,"timestamp":)");
  platform::AppendJsonString(out, Timestamp);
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
