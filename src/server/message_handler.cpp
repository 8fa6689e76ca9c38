// The message pipeline: one broker message in, export records out to the emitter.
#include "platform/text.h"
#include "request/request.h"
#include "serializer/serializer.h"
#include "server/server.h"
#include "stats/telemetry.h"

namespace quorvex::server {
namespace {

// The payload and record a log line is about, each cut to its first KiB: a record
// can be megabytes long.
logger::Fields messageFields(const ruvoproto::Message& msg, const serializer::Data* record) {
  logger::Fields f = logger::Fields::object();
  f["message"] = platform::Excerpt(msg.Payload);
  if (record) f["metric"] = platform::Excerpt(record->String());
  return f;
}

}  // namespace

void Server::MessageHandler(const platform::Ctx& parent, const ruvoproto::Message* msg) {
  auto [dctx, cancel] = platform::WithTimeout(parent, message_timeout_);
  auto ctx = request::WithValue(dctx, request::ContextKey::Service, service_name_);
  if (!msg) {
    cancel();
    return;
  }
  auto [log, tel, emt] = pipeline();

  serializer::ParseResult parsed = serializer::Parse(ctx, msg->Payload);
  if (parsed.Err) {
    auto fields = messageFields(*msg, nullptr);
    log->Write(ctx, logger::ERROR, parsed.Err, &fields, parsed.Err->Msg);
  }
  if (tel) {
    tel->Stats().Add(tel->Metric(ctx, "received", "message", "ruvo", "operations"),
                     parsed.Records.size() + parsed.Dropped);
    if (parsed.Dropped != 0) {
      tel->Stats().Add(tel->Metric(ctx, "dropped", "message", "parse", "operations"), parsed.Dropped);
    }
  }

  for (const auto& record : parsed.Records) {
    if (auto err = errors::Context(ctx)) {
      auto fields = messageFields(*msg, &record);
      log->Write(ctx, logger::WARN, err, &fields, "context terminated");
      cancel();
      return;
    }
    if (emt) {
      emt->SendMetric(ctx, record);
    } else {
      auto fields = messageFields(*msg, &record);
      log->Write(ctx, logger::ERROR, nullptr, &fields, "unable to send metric: emitter not initialized");
      if (tel) tel->Stats().Increment(tel->Metric(ctx, "dropped", "message", "parse", "operations"));
    }
  }
  cancel();
}

void Server::countRefused() {
  auto tel = pipeline().tel;
  if (!tel) return;
  auto ctx = request::WithValue(platform::Background(), request::ContextKey::Service, service_name_);
  tel->Stats().Increment(tel->Metric(ctx, "received", "message", "ruvo", "operations"));
  tel->Stats().Increment(tel->Metric(ctx, "dropped", "message", "parse", "operations"));
}

}  // namespace quorvex::server
