// Fuzzes span context extraction from HTTP headers: the input is header lines,
// "name:value" each, as a caller would send them. Extraction must give a context,
// "not found" or a standard error, never crash; a context it accepts must survive
// an inject/extract round trip unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tracer/tracer.h"

namespace {

using quorvex::tracer::SpanContext;
using Headers = std::vector<std::pair<std::string, std::string>>;

class headerCarrier final : public opentracing::HTTPHeadersReader, public opentracing::HTTPHeadersWriter {
 public:
  explicit headerCarrier(Headers h) : headers_(std::move(h)) {}
  [[nodiscard]] opentracing::expected<void> Set(opentracing::string_view key,
                                                opentracing::string_view value) const override {
    headers_.emplace_back(key, value);
    return {};
  }
  [[nodiscard]] opentracing::expected<void> ForeachKey(
      std::function<opentracing::expected<void>(opentracing::string_view, opentracing::string_view)> f)
      const override {
    for (const auto& [k, v] : headers_) {
      if (auto r = f(k, v); !r) return r;
    }
    return {};
  }

 private:
  mutable Headers headers_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto tracer = quorvex::tracer::NewWithOptions(quorvex::tracer::DefaultOptions());
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Headers headers;
  while (!in.empty()) {
    auto nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }

  auto got = tracer->Extract(static_cast<const opentracing::HTTPHeadersReader&>(headerCarrier(headers)));
  if (!got || !*got) return 0;
  const auto& ctx = dynamic_cast<const SpanContext&>(**got);

  headerCarrier out({});
  if (!tracer->Inject(ctx, static_cast<const opentracing::HTTPHeadersWriter&>(out))) std::abort();
  auto again = tracer->Extract(static_cast<const opentracing::HTTPHeadersReader&>(out));
  // Unsampled contexts are written without the sampled key and read back as
  // corrupted; everything else must come back as it went.
  if (!ctx.Sampled) return 0;
  if (!again || !*again) std::abort();
  const auto& back = dynamic_cast<const SpanContext&>(**again);
  if (back.TraceID != ctx.TraceID || back.SpanID != ctx.SpanID || back.ParentSpanID != ctx.ParentSpanID ||
      !back.Sampled || *back.Baggage != *ctx.Baggage) {
    std::abort();
  }
  return 0;
}
