// Reading deliveries off a real socket: through the 64 KiB user-space buffer
// (one recv() serving many fields) against a 16-byte buffer, which costs about
// one recv() per field, the pattern the buffer exists to avoid. Also the cost of
// encoding a published message.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ruvoproto/conn.h"
#include "ruvoproto/frames.h"

namespace {

using namespace quorvex::ruvoproto;

std::string metricPayload() {
  return "M\t1700000000.000\tacct`chk`c_1234_5::http`0e4b4f5c-1d2a-4c3e-9f00-123456789abc\t"
         "duration|ST[env:prod,region:eu]\tn\t12.5";
}

void BM_ReadDelivery(benchmark::State& state) {
  const auto buffer = static_cast<std::size_t>(state.range(0));
  Message m = NewMessage("picker", "check.0e4b4f5c", metricPayload());
  m.Sender = Rk("broker");
  m.Hops = {0x7f000001};
  std::string batch;
  constexpr int kPerBatch = 256;
  for (int i = 0; i < kPerBatch; i++) AppendDelivery(batch, m);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  Conn reader_conn(fds[0], "bench-reader");
  auto writer_conn = std::make_shared<Conn>(fds[1], "bench-writer");
  std::thread writer([&] {
    while (writer_conn->Write(batch) == nullptr) {
    }
  });
  Reader in(reader_conn, buffer);
  Message got;
  for (auto _ : state) {
    for (int i = 0; i < kPerBatch; i++) {
      if (ReadDelivery(in, got)) {
        state.SkipWithError("read failed");
        break;
      }
      benchmark::DoNotOptimize(got.Payload.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kPerBatch);
  writer_conn->Close();
  reader_conn.Close();
  writer.join();
}
BENCHMARK(BM_ReadDelivery)->Arg(16)->Arg(64 * 1024)->UseRealTime();

void BM_AppendPublish(benchmark::State& state) {
  Message m = NewMessage("picker", "check.0e4b4f5c", metricPayload());
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendPublish(out, m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendPublish);

}  // namespace

BENCHMARK_MAIN();
