#include "serializer/serializer.h"

#include "platform/text.h"
#include "serializer/bundle.h"
#include "serializer/record_fields.h"

namespace quorvex::serializer {
namespace {

[[nodiscard]] ParseResult invalid(std::string_view what, std::string_view record) {
  return Failed(errors::New(errors::ErrInvalidValue, WithRecord(what, record)));
}

// The readers return the dropped count and the error; the records go to the sink.
[[nodiscard]] ParseResult parseM(std::string_view record, ConfiguredTopic& topic, RecordSink& sink) {
  std::string_view f[6];
  if (SplitN(record, '\t', f) < 6) return invalid("invalid metric data M record: ", record);

  auto id = ReadCheckID(f[2]);
  if (!id) return Failed(errors::New(errors::ErrInvalidValue, CheckIDMessage(id.error(), "M", record)));

  if (error err = sink.Begin(topic, *id, f[3], f[1])) {
    return Failed(errors::Wrap(err, errors::ErrParser, "unable to parse metric tags"));
  }

  if (f[4].empty()) return invalid("invalid metric value type: ", record);
  switch (KindOf(f[4][0])) {
    case MetricKind::Numeric:
      break;
    case MetricKind::Dropped:
      sink.Discard();
      return {{}, 1, nullptr};
    case MetricKind::Unknown:
      return invalid("invalid metric value type: ", record);
  }

  auto v = ReadValue(f[5]);
  if (!v) {
    return Failed(errors::Wrap(v.error(), errors::ErrInvalidValue, WithRecord("invalid metric value data: ", record)));
  }
  sink.Keep(*v);
  return {};
}

ParseResult parse(std::string_view record, ConfiguredTopic& topic, RecordSink& sink, BundleReader& bundles) {
  std::string_view kind = record.substr(0, record.find('\t'));
  if (kind == "M") return parseM(record, topic, sink);
  if (kind == "B2") return ParseB2(record, topic, sink, bundles);
  if (kind == "H1") return {{}, 1, nullptr};
  return invalid("unknown metric data record type: ", record);
}

ParseResult parseData(std::string_view record, ConfiguredTopic& topic) {
  std::vector<MetricData> records;
  MetricDataSink sink(records);
  BundleReader bundles;
  ParseResult r = parse(record, topic, sink, bundles);
  if (!r.Err) r.Records = std::move(records);  // a failed record yields none
  return r;
}

}  // namespace

ParseResult Parse(const platform::Ctx&, std::string_view record) {
  ConfiguredTopic topic;  // one read of the configuration serves the whole record
  return parseData(record, topic);
}

ParseResult Parser::Parse(std::string_view record) const {
  ConfiguredTopic topic(topic_);
  return parseData(record, topic);
}

// Keeps the records as texts, one after the other in one buffer: topic, key,
// JSON. Views into the buffer are made only once the record is complete, since
// the buffer may move as it grows. The default topic is not copied: such a
// record's topic views the encoder's own.
class Encoder::Sink final : public RecordSink {
 public:
  explicit Sink(bool keys) : keys_(keys) {}

  struct Offsets {
    std::size_t topic, key, json, end;
    bool default_topic;
  };

  error Begin(ConfiguredTopic& topic, const CheckID& id, std::string_view name, std::string_view timestamp) override {
    if (error err = name_.Read(name)) return err;
    topic_ = ChooseTopic(name_.Name().MeasurementTags, topic);
    id_ = id;
    raw_name_ = name;
    timestamp_ = timestamp;
    // The name, its stream tags' categories and values are made of the bytes of
    // the record's name: when that is plain, so are they (the UUID and the
    // timestamp are slices of the record). One check instead of one per text.
    plain_ = PlainJsonText({id.CheckUUID, name, timestamp});
    return nullptr;
  }

  void Keep(std::optional<double> value) override {
    Offsets o{};
    o.topic = text.size();
    o.default_topic = topic_.data() == default_topic.data() && topic_.size() == default_topic.size();
    if (!o.default_topic) text.append(topic_);
    o.key = text.size();
    if (keys_) text.append(id_.CheckUUID).append("`").append(raw_name_);
    o.json = text.size();
    const metricname::MetricNameView& name = name_.Name();
    AppendExportJson(text, {id_.AccountID, id_.CheckUUID, name.Name, name.StreamTags, timestamp_, value, plain_});
    o.end = text.size();
    kept.push_back(o);
  }

  void Discard() override {}

  std::string text;
  std::vector<Offsets> kept;
  std::string_view default_topic;  // the encoder's, as ConfiguredTopic gives it
  BundleReader bundles;            // kept with the buffers: its room is reused too

 private:
  const bool keys_;
  metricname::NameReader name_;  // the metric begun last; reused
  std::string_view topic_;       // views name_ or the default topic
  CheckID id_;
  std::string_view raw_name_;
  std::string_view timestamp_;
  bool plain_ = false;  // every text of the record needs no escaping
};

Encoder::Encoder(std::string default_topic, bool keys)
    : topic_(std::move(default_topic)), sink_(std::make_unique<Sink>(keys)) {}

Encoder::~Encoder() = default;

Encoder::Result Encoder::Parse(std::string_view record) {
  // A rare huge bundle does not keep its room for good.
  constexpr std::size_t kKeep = 1 << 20;
  if (sink_->text.capacity() > kKeep) sink_->text = std::string();
  sink_->text.clear();
  sink_->kept.clear();
  records_.clear();

  ConfiguredTopic topic(topic_);
  sink_->default_topic = topic.Get();
  ParseResult r = parse(record, topic, *sink_, sink_->bundles);
  if (!r.Err) {
    const std::string_view text = sink_->text;
    for (const auto& o : sink_->kept) {
      records_.push_back({o.default_topic ? sink_->default_topic : text.substr(o.topic, o.key - o.topic),
                          text.substr(o.key, o.json - o.key), text.substr(o.json, o.end - o.json)});
    }
  }
  return {records_, r.Dropped, std::move(r.Err)};
}

}  // namespace quorvex::serializer
