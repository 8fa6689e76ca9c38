#include "serializer/serializer.h"

#include "platform/text.h"
#include "serializer/bundle.h"
#include "serializer/record_fields.h"

namespace quorvex::serializer {
namespace {

[[nodiscard]] ParseResult fail(errors::ErrorPtr err, std::size_t dropped = 1) { return {{}, dropped, std::move(err)}; }

[[nodiscard]] ParseResult invalid(std::string_view what, std::string_view record) {
  std::string msg(what);
  platform::AppendExcerpt(msg, record);
  return fail(errors::New(errors::ErrInvalidValue, std::move(msg)));
}

[[nodiscard]] ParseResult parseM(std::string_view record) {
  std::string_view f[6];
  if (SplitN(record, '\t', f) < 6) return invalid("invalid metric data M record: ", record);

  auto id = ReadCheckID(f[2]);
  if (!id) return fail(errors::New(errors::ErrInvalidValue, CheckIDMessage(id.error(), "M", record)));

  ConfiguredTopic topic;
  auto r = NewRecord(topic, *id, f[3], f[1]);
  if (!r) return fail(errors::Wrap(r.error(), errors::ErrParser, "unable to parse metric tags"));

  if (f[4].empty()) return invalid("invalid metric value type: ", record);
  switch (f[4][0]) {
    case 'i':
    case 'I':
    case 'l':
    case 'L':
    case 'n':
      break;
    case 's':  // text
    case 'h':  // histograms
    case 'H':
    case '0':
    case '\0':
      return {{}, 1, nullptr};
    default:
      return invalid("invalid metric value type: ", record);
  }

  auto v = ReadValue(f[5]);
  if (!v) {
    std::string msg("invalid metric value data: ");
    platform::AppendExcerpt(msg, record);
    return fail(errors::Wrap(v.error(), errors::ErrInvalidValue, std::move(msg)));
  }
  r->Value = *v;
  ParseResult out;
  out.Records.push_back(std::move(*r));
  return out;
}

}  // namespace

ParseResult Parse(const platform::Ctx&, std::string_view record) {
  std::string_view kind = record.substr(0, record.find('\t'));
  if (kind == "M") return parseM(record);
  if (kind == "B2") return ParseB2(record);
  if (kind == "H1") return {{}, 1, nullptr};
  return invalid("unknown metric data record type: ", record);
}

}  // namespace quorvex::serializer
