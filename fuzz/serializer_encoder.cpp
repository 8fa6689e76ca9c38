// The encoder as a message worker drives it, against the general paths: the
// input is a run of records separated by NUL bytes, read by one encoder with
// keys and one without (each kept from record to record, as a worker keeps
// its own) and by Parse. Aborts unless all three give the same records, topics,
// keys, dropped counts and errors, and every record's JSON text is the one the
// general JSON writer gives for it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "serializer/serializer.h"

namespace {

using quorvex::serializer::Encoder;
using quorvex::serializer::MetricData;

[[noreturn]] void differ(std::string_view what, std::string_view record) {
  std::fprintf(stderr, "encoder and general paths differ (%.*s) on a record of %zu bytes\n",
               static_cast<int>(what.size()), what.data(), record.size());
  std::abort();
}

void check(std::string_view record, Encoder& keyed, Encoder& keyless) {
  const auto want = quorvex::serializer::Parse(quorvex::platform::Background(), record);
  std::vector<std::string> jsons;
  for (const MetricData& w : want.Records) {
    jsons.push_back(quorvex::serializer::ExportJsonGeneral(w));
    if (w.String() != jsons.back()) differ("record's JSON", record);
  }
  for (Encoder* e : {&keyed, &keyless}) {
    const Encoder::Result got = e->Parse(record);
    if (got.Dropped != want.Dropped) differ("dropped", record);
    if ((got.Err == nullptr) != (want.Err == nullptr)) differ("error or none", record);
    if (want.Err && (got.Err->Msg != want.Err->Msg || got.Err->CodeName != want.Err->CodeName || got.Err->Status != want.Err->Status)) differ("error", record);
    if (got.Records.size() != want.Records.size()) differ("record count", record);
    for (std::size_t i = 0; i < want.Records.size(); i++) {
      const MetricData& w = want.Records[i];
      const auto& g = got.Records[i];
      if (g.Topic != w.GetTopic()) differ("topic", record);
      if (g.Key != (e == &keyed ? w.GetKey() : std::string_view())) differ("key", record);
      if (g.JSON != jsons[i]) differ("encoder's JSON", record);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Encoder keyed(quorvex::config::KafkaTopic());
  Encoder keyless(quorvex::config::KafkaTopic(), /*keys=*/false);
  while (true) {
    const std::size_t end = in.find('\0');
    check(in.substr(0, end), keyed, keyless);
    if (end == std::string_view::npos) break;
    in.remove_prefix(end + 1);
  }
  return 0;
}
