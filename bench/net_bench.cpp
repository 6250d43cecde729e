// Peer protocol figures, each beside a baseline measured in the same run:
// - frame reading: a 1 MiB BlockchainData answer arriving in 64 KiB chunks, cut by the frame
//   reader, beside copying the same chunks into one buffer (the least the reader must do);
// - request round trip: a blocking DoRequest answered by a peer over 127.0.0.1 through the
//   socket layer, beside a plain blocking ping-pong of the same frames on a raw socket pair.
// Prints the ratios at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "net/net_custom_handler.h"
#include "net/net_socket_a.h"

namespace {

using namespace veltra;

// The stream is kBody plus a header of H bytes. For any H from 1 to kChunk it is cut into 17
// chunks: 16 full ones and a last one of H bytes.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kBody = 1024 * 1024;

// One whole frame, built once outside the timings: id UnsolicitedId, type BlockchainData, a body
// of 1 MiB of 0x5a.
TBytes SyncAnswerStream() {
  return CreatePacket(UnsolicitedId, TPacketType::BlockchainData, TBytes(kBody, 0x5a));
}

// The reader and the request outlive the loop, and every pass feeds exactly one whole frame.
// ReadRequest is polled after each chunk, as it would be on a socket, so the checks of an
// incomplete frame are part of the figure.
void BM_FrameReader(benchmark::State& state) {
  const TBytes stream = SyncAnswerStream();
  TCustomHandler::TFrameReader reader;
  TCustomHandler::TRequest request;
  for (auto _ : state) {
    size_t packets = 0;
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      reader.Append(std::span<const uint8_t>(stream.data() + at, std::min(kChunk, stream.size() - at)));
      while (reader.ReadRequest(request)) ++packets;
    }
    // Both values go to DoNotOptimize so the count and the body handed out are kept.
    benchmark::DoNotOptimize(packets);
    benchmark::DoNotOptimize(request.Body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// The least the reader must do: gather the chunks by resize and memcpy, then copy the body out
// past the header. `clear` keeps the buffer's capacity, so after the first pass only copying is
// timed.
void BM_BaselineChunkCopy(benchmark::State& state) {
  const TBytes stream = SyncAnswerStream();
  TBytes buffer;
  TBytes body;
  for (auto _ : state) {
    buffer.clear();
    for (size_t at = 0; at < stream.size(); at += kChunk) {
      const size_t n = std::min(kChunk, stream.size() - at);
      const size_t size = buffer.size();
      buffer.resize(size + n);
      std::memcpy(buffer.data() + size, stream.data() + at, n);
    }
    body.assign(buffer.begin() + FrameHeaderSize, buffer.end());  // the body handed on
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

// ---- round trip ------------------------------------------------------------------------------

class TBenchHandler : public TCustomHandler {
 public:
  using TCustomHandler::TCustomHandler;

 protected:
  // Only Response frames go on, with their id and body, to ProcessResponse. Other types are
  // dropped, and the local task is discarded.
  void DoReceived(const TRequest& Request) override {
    TRequestTask task;
    if (Request.PacketType == TPacketType::Response) ProcessResponse(Request.Id, Request.Body, task);
  }
};

void BM_DoRequestRoundTrip(benchmark::State& state) {
  TSocketThreads threads(2);
  threads.Start();
  auto server = std::make_shared<TSocketServer>(threads.Context());
  server->SetBindAddress("127.0.0.1");
  std::mutex lock;
  std::condition_variable cond;
  std::shared_ptr<TServerConnection> peer;
  auto peerReader = std::make_shared<TCustomHandler::TFrameReader>();
  const TBytes count = TCode::BytesOf(int64_t{123456});
  // The accept callback runs on a socket thread. It answers every complete frame with a Response
  // carrying the same id and the coded 123456. The frame reader is captured by shared pointer, so
  // it lives as long as the callback.
  server->SetOnAccept([&](TSocket Socket) {
    auto connection = TServerConnection::Accept(std::move(Socket));
    connection->SetOnReceive([peerReader, count](TConnection& Peer, const TBytes& Bytes) {
      peerReader->Append(Bytes);
      TCustomHandler::TRequest request;
      while (peerReader->ReadRequest(request))
        Peer.Send(CreatePacket(request.Id, TPacketType::Response, count));
    });
    connection->BeginReceive();
    // The peer is stored under the lock and the main thread is woken. Together with the spin on
    // Connected below, connecting stays out of the timed loop.
    std::lock_guard guard(lock);
    peer = connection;
    cond.notify_all();
  });
  server->Start();
  auto client = std::make_shared<TClientConnection>(threads.Context());
  client->SetAddress("127.0.0.1");
  client->SetPort(server->Port());
  auto handler = TCustomHandler::New<TBenchHandler>(client, nullptr);
  client->Connect();
  {
    std::unique_lock guard(lock);
    cond.wait(guard, [&] { return peer != nullptr; });
  }
  while (!client->Connected()) std::this_thread::yield();
  // Each iteration is one blocking BlocksCount request with an empty body, waiting for the peer's
  // answer.
  for (auto _ : state) benchmark::DoNotOptimize(handler->DoRequest(TPacketType::BlocksCount, {}));
  state.SetItemsProcessed(state.iterations());
  // Both ends are disconnected and the server stopped first. The threads stop last, after
  // everything that uses their context is closed or released.
  client->Disconnect();
  peer->Disconnect();
  server->Stop();
  handler.reset();
  threads.Stop();
}

// The same request and answer bytes on a connected socket pair, with blocking asio calls only, so
// the io_context is never run.
void BM_BaselineRawPingPong(benchmark::State& state) {
  asio::io_context context;
  // Port 0 takes a free port. The connect completes against the listen queue before the accept
  // below takes it.
  asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket a(context), b(context);
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
  const TBytes request = CreatePacket(1, TPacketType::BlocksCount, {});
  const TBytes answer = CreatePacket(1, TPacketType::Response, TCode::BytesOf(int64_t{123456}));
  // The echo thread reads exactly one request's bytes and writes one answer. It ends on a short
  // read or an error, which comes once `a` is shut down.
  std::thread echo([&] {
    TBytes in(request.size());
    std::error_code error;
    while (asio::read(b, asio::buffer(in), error) == in.size() && !error)
      asio::write(b, asio::buffer(answer));
  });
  TBytes in(answer.size());
  for (auto _ : state) {
    asio::write(a, asio::buffer(request));
    asio::read(a, asio::buffer(in));
  }
  state.SetItemsProcessed(state.iterations());
  // Shutting down `a` gives the echo thread end of file, so the join below returns.
  a.shutdown(asio::socket_base::shutdown_both);
  a.close();
  echo.join();
}

// With five repetitions only the aggregates are printed. The round trips use real time because the
// client spends most of the step blocked, which CPU time would not count.
BENCHMARK(BM_BaselineChunkCopy)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameReader)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BaselineRawPingPong)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_DoRequestRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only the median row of each benchmark is kept. The frame benchmarks report bytes_per_second
  // and the round trips items_per_second, and each benchmark sets only one of them. The key is the
  // bare function name, such as "BM_FrameReader".
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.aggregate_name != "median") continue;  // the machine may be shared and noisy
      for (const char* counter : {"bytes_per_second", "items_per_second"}) {
        auto it = r.counters.find(counter);
        if (it != r.counters.end()) Rates[r.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A benchmark left out of the run, by a filter for example, reads as 0, and its ratio line is
  // skipped.
  auto rate = [&](const char* name) { return reporter.Rates.count(name) ? reporter.Rates[name] : 0.0; };
  const double reader = rate("BM_FrameReader"), copy = rate("BM_BaselineChunkCopy");
  const double request = rate("BM_DoRequestRoundTrip"), raw = rate("BM_BaselineRawPingPong");
  if (reader > 0 && copy > 0)
    std::printf(
        "median of 5: frame reader %.0f MiB/s; baseline chunk copy %.0f MiB/s; reader/baseline = %.2f\n",
        reader / 1048576, copy / 1048576, reader / copy);
  if (request > 0 && raw > 0)
    std::printf(
        "median of 5: DoRequest %.0f round trips/s; baseline raw ping-pong %.0f round trips/s; "
        "DoRequest/baseline = %.2f\n",
        request, raw, request / raw);
  benchmark::Shutdown();
  return 0;
}
