/*
 * Feeds hand-built messages to Server::MessageHandler and checks what comes out: records at the
 * emitter, the received and dropped counters, and the log text. The fixture swaps in an emitter
 * that records and a logger that writes to memory. MessageHandler calls the emitter before it
 * returns, so sent can be read straight away; log text is read after closing the logger, so that
 * queued lines have been written. Counts add up in the server's telemetry across the messages of
 * one test.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "config/config.h"
#include "logger/logger.h"
#include "platform/base64.h"
#include "server/server.h"

namespace quorvex::server {
namespace {

using namespace std::chrono_literals;

class RecordingEmitter : public Emitter {
 public:
  [[nodiscard]] error Close() override { return nullptr; }
  void SendMetric(const platform::Ctx&, const serializer::EncodedRecord& r) override {
    std::lock_guard lock(mu);
    // Copies topic and JSON, because the worker that encoded them is gone once MessageHandler
    // returns. The single space between the two is what the topic checks below rely on.
    sent.push_back(std::string(r.Topic) + " " + std::string(r.JSON));
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

// Collects every line the logger writes.
class MemorySink : public logger::Sink {
 public:
  logger::WriteResult Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text.append(data);
    return {data.size(), nullptr};
  }
  [[nodiscard]] error Close() override { return nullptr; }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  // Guards text, so the logger may write from a thread of its own while a test reads.
  std::mutex mu;
  std::string text;
};

class MessageHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Set("vantorel/service/quorvex/stats/file", "");
    config::Set("vantorel/service/quorvex/ruvo/workers", "0");
    config::Set("vantorel/service/quorvex/kafka/security_protocol", "plaintext");
    config::Set("vantorel/service/quorvex/kafka/addr", "127.0.0.1");
    config::Set("vantorel/service/quorvex/kafka/port", "1");
    config::Set("vantorel/service/quorvex/kafka/log_error", "false");
    config::Set("vantorel/service/quorvex/server/address", "127.0.0.1:0");
    sink_ = std::make_shared<MemorySink>();
    log_ = logger::Log::New(logger::Log::Options{logger::DEBUG, "quorvex", sink_, 1024, 1});
    srv_ = *Server::New(log_);
    emt_ = std::make_shared<RecordingEmitter>();
    // Each MessageHandler call starts with a new worker that fetches the server's components
    // afresh, so the emitter set here is used from the first message on.
    srv_->SetEmitter(emt_);
  }
  void TearDown() override {
    srv_->Close();
    // Some tests have closed the logger already, so a second Close must also return null.
    EXPECT_EQ(log_->Close(), nullptr);
    config::ResetForTesting();
  }
  // Builds the name from the same parts as the message worker: "received" goes with "ruvo",
  // "dropped" with "parse". A statistic that does not exist or is not an unsigned integer reads as
  // 0.
  std::uint64_t counter(const char* metric, const char* op) {
    auto tel = srv_->Tel();
    auto v = tel->Stats().Get(tel->Metric(platform::Background(), metric, "message", op, "operations"));
    if (!v) return 0;
    const auto* n = std::get_if<std::uint64_t>(&*v);
    return n ? *n : 0;
  }
  // The message lives on this stack frame, which is enough because MessageHandler finishes with it
  // before returning.
  void handle(std::string payload, platform::Ctx ctx = platform::Background()) {
    ruvoproto::Message m;
    m.Payload = std::move(payload);
    srv_->MessageHandler(ctx, &m);
  }

  std::shared_ptr<MemorySink> sink_;
  std::shared_ptr<logger::Log> log_;
  std::shared_ptr<Server> srv_;
  std::shared_ptr<RecordingEmitter> emt_;
};

const char* kCheck = "a`b`x_17_y::z`8e4a2b6c-0a1b-4c2d-9e8f-0123456789ab";

// Gives six tab-separated fields, with kCheck third, name fourth and value last. There is no line
// feed at the end; a test adds one where it matters.
std::string mRecord(const std::string& name, const std::string& value) {
  return std::string("M\t1700000000.123\t") + kCheck + "\t" + name + "\tn\t" + value;
}

TEST_F(MessageHandlerTest, ThreeRecordsReachTheEmitterInOrder) {
  // The line feed must not produce an extra, empty record: the count expected below is 3.
  handle(mRecord("a", "1") + "\n");
  handle(mRecord("b", "2"));
  handle(mRecord("c|MT{__kestrava:dev}", "3"));
  ASSERT_EQ(emt_->sent.size(), 3u);
  // rfind with position 0 is a starts-with test. The space and brace after the name show that the
  // topic is exactly "kestrava", with no suffix.
  EXPECT_EQ(emt_->sent[0].rfind("kestrava {", 0), 0u) << emt_->sent[0];
  EXPECT_NE(emt_->sent[1].find("\"metric\":\"b\""), std::string::npos) << emt_->sent[1];
  EXPECT_EQ(emt_->sent[2].rfind("kestrava_dev ", 0), 0u) << emt_->sent[2];
  EXPECT_EQ(counter("received", "ruvo"), 3u);
  EXPECT_EQ(counter("dropped", "parse"), 0u);
}

TEST_F(MessageHandlerTest, H1IsCountedAsReceivedAndDroppedWithoutError) {
  handle("H1\tsomething");
  EXPECT_TRUE(emt_->sent.empty());
  // Received is the sum of parsed and dropped records, here 0 + 1, so a skipped record appears in
  // both counters.
  EXPECT_EQ(counter("received", "ruvo"), 1u);
  EXPECT_EQ(counter("dropped", "parse"), 1u);
  EXPECT_EQ(log_->Close(), nullptr);
  // No entry about the record: an error would carry its payload.
  EXPECT_EQ(sink_->Text().find("H1"), std::string::npos) << sink_->Text();
}

TEST_F(MessageHandlerTest, UnknownRecordTypeIsLoggedWithThePayload) {
  handle("Q\tnot a record");
  EXPECT_TRUE(emt_->sent.empty());
  EXPECT_EQ(counter("received", "ruvo"), 1u);
  EXPECT_EQ(counter("dropped", "parse"), 1u);
  EXPECT_EQ(log_->Close(), nullptr);
  std::string text = sink_->Text();
  EXPECT_NE(text.find("[WARN ]"), std::string::npos) << text;  // InvalidValue is a 400
  // The fields are logged as JSON, so the tab in the payload appears as a backslash and a t.
  EXPECT_NE(text.find("\"message\":\"Q\\tnot a record\""), std::string::npos) << text;
}

TEST_F(MessageHandlerTest, AHugeBadRecordIsQuotedByItsFirstKilobyteOnly) {
  // 2 bytes of prefix and 4 x 1048576 of filler make 4194306 bytes, the length the last check
  // looks for.
  const std::string payload = "Q\t" + std::string(4u << 20, 'x');
  handle(payload);
  EXPECT_EQ(counter("dropped", "parse"), 1u);
  EXPECT_EQ(log_->Close(), nullptr);
  std::string text = sink_->Text();
  // The message, the error text and the "message" field each quote 1 KiB and the length.
  EXPECT_LT(text.size(), 8u << 10) << text.substr(0, 200);
  // The first KiB holds the 2-byte prefix and up to 1022 filler characters; asking for 1000 leaves
  // room for where exactly the cut falls.
  EXPECT_NE(text.find(std::string(1000, 'x') + "... (4194306 bytes)"), std::string::npos);
}

TEST_F(MessageHandlerTest, PassedDeadlineSkipsTheRecordsAndCountsThemDropped) {
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  cancel();
  // The context has ended before the call, so the check stops at record 0. Parsing has already
  // counted 1 received, and the 1 - 0 records left are added to dropped.
  handle(mRecord("a", "1"), ctx);
  EXPECT_TRUE(emt_->sent.empty());
  EXPECT_EQ(counter("received", "ruvo"), 1u);
  EXPECT_EQ(counter("dropped", "parse"), 1u);
  EXPECT_EQ(log_->Close(), nullptr);
  EXPECT_NE(sink_->Text().find("context terminated"), std::string::npos) << sink_->Text();
}

TEST_F(MessageHandlerTest, WithoutEmitterEachRecordIsDropped) {
  // The worker then logs and drops records one by one instead of stopping at the first.
  srv_->SetEmitter(nullptr);
  handle(mRecord("a", "1"));
  EXPECT_EQ(counter("dropped", "parse"), 1u);
  EXPECT_EQ(log_->Close(), nullptr);
  EXPECT_NE(sink_->Text().find("unable to send metric: emitter not initialized"), std::string::npos);
}

TEST_F(MessageHandlerTest, OtherEmitterSettingFailsNew) {
  config::Set("vantorel/service/quorvex/emitter", "Kafka");
  // A second server, separate from srv_, which SetUp made before the setting changed and TearDown
  // still closes.
  auto s = Server::New(nullptr);
  // Must be an ASSERT, since error() may not be called on a result that holds a value.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error()->CodeName, "Configuration");
  EXPECT_EQ(s.error()->Msg, "unable to create server, no emitter has been configured");
}

}  // namespace
}  // namespace quorvex::server
