// The message pipeline: one broker message in, export records out to the emitter.
#include "config/config.h"
#include "platform/text.h"
#include "request/request.h"
#include "serializer/serializer.h"
#include "server/server.h"
#include "stats/telemetry.h"

namespace quorvex::server {
namespace {

// The payload and record a log line is about, each cut to its first KiB: a record
// can be megabytes long.
logger::Fields messageFields(const ruvoproto::Message& msg, const serializer::EncodedRecord* record) {
  logger::Fields f = logger::Fields::object();
  f["message"] = platform::Excerpt(msg.Payload);
  if (record) f["metric"] = platform::Excerpt(record->JSON);
  return f;
}

}  // namespace

// What one subscription client's messages go through, kept from one message to
// the next: the encoder and its buffers, the default topic, the components with
// their counters, and the handling context (the client's context with the
// service name). A message thus allocates nothing beyond what the producer
// copies, and takes no lock: the components are read again only when the
// server's change count moved. Its deadline is a time, not a context.
// Thread-safety: one message at a time.
class Server::MessageWorker {
 public:
  // Kafka gets no keys: the encoder leaves them out.
  MessageWorker() : encoder_(config::KafkaTopic(), /*keys=*/false) {}

  void Handle(Server& srv, const platform::Ctx& parent, const ruvoproto::Message& msg) {
    const auto start = platform::Clock::now();
    const auto deadline = start + srv.message_timeout_;
    refresh(srv, parent);

    serializer::Encoder::Result parsed = encoder_.Parse(msg.Payload);
    if (parsed.Err) {
      auto fields = messageFields(msg, nullptr);
      pipe_.log->Write(ctx_, logger::ERROR, parsed.Err, &fields, parsed.Err->Msg);
    }
    received_.Add(parsed.Records.size() + parsed.Dropped);
    if (parsed.Dropped != 0) dropped_.Add(parsed.Dropped);

    for (std::size_t i = 0; i < parsed.Records.size(); ++i) {
      const serializer::EncodedRecord& record = parsed.Records[i];
      // The first record needs no second look at the clock: parsing does not wait.
      error ended = parent ? parent->Err() : nullptr;
      if (!ended && (i == 0 ? start : platform::Clock::now()) >= deadline) ended = platform::DeadlineExceeded();
      if (ended) {
        auto fields = messageFields(msg, &record);
        pipe_.log->Write(ctx_, logger::WARN, errors::ContextEnded(ended), &fields, "context terminated");
        // Received, never sent: counted, so that the counts still add up.
        dropped_.Add(parsed.Records.size() - i);
        return;
      }
      if (pipe_.emt) {
        pipe_.emt->SendMetric(ctx_, record);
      } else {
        auto fields = messageFields(msg, &record);
        pipe_.log->Write(ctx_, logger::ERROR, nullptr, &fields, "unable to send metric: emitter not initialized");
        dropped_.Increment();
      }
    }
  }

 private:
  void refresh(Server& srv, const platform::Ctx& parent) {
    if (parent.get() != parent_) {
      ctx_ = request::WithValue(parent, request::ContextKey::Service, srv.service_name_);
      parent_ = parent.get();  // ctx_ holds it, so the address stays its own
    }
    if (srv.pipe_changes_.load(std::memory_order_acquire) == changes_) return;
    const stats::Telemetry* counted = pipe_.tel.get();
    std::tie(pipe_, changes_) = srv.pipeline();
    if (pipe_.tel.get() != counted) {
      received_ = dropped_ = {};
      if (pipe_.tel) {
        received_ = pipe_.tel->Stats().NewCounter(pipe_.tel->Metric(ctx_, "received", "message", "ruvo", "operations"));
        dropped_ = pipe_.tel->Stats().NewCounter(pipe_.tel->Metric(ctx_, "dropped", "message", "parse", "operations"));
      }
    }
  }

  serializer::Encoder encoder_;
  platform::Ctx ctx_;
  const platform::Context* parent_ = nullptr;
  Pipeline pipe_;
  std::uint64_t changes_ = ~std::uint64_t{0};
  stats::Counter received_, dropped_;  // count nothing without telemetry
};

std::function<void(const platform::Ctx&, const ruvoproto::Message&)> Server::newMessageHandler(
    const std::shared_ptr<Server>& srv) {
  return [weak = std::weak_ptr<Server>(srv), worker = std::make_shared<MessageWorker>()](
             const platform::Ctx& ctx, const ruvoproto::Message& m) {
    if (auto s = weak.lock()) worker->Handle(*s, ctx, m);
  };
}

void Server::MessageHandler(const platform::Ctx& ctx, const ruvoproto::Message* msg) {
  if (msg) MessageWorker().Handle(*this, ctx, *msg);
}

void Server::countRefused() {
  auto tel = pipeline().first.tel;
  if (!tel) return;
  auto ctx = request::WithValue(platform::Background(), request::ContextKey::Service, service_name_);
  tel->Stats().Increment(tel->Metric(ctx, "received", "message", "ruvo", "operations"));
  tel->Stats().Increment(tel->Metric(ctx, "dropped", "message", "parse", "operations"));
}

}  // namespace quorvex::server
