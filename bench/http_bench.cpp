// Request reading: a POST with a JSON body arriving in chunks of 1, 16 and 1460 bytes through
// the connection's request reader, beside a baseline that only scans the same bytes once for
// the blank line and copies the body (the least any reader must do). Since each look for the
// blank line starts where the previous one ended, the cost per byte stays flat as chunks
// get smaller instead of growing with the head's length.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <string>

#include "http/http_server.h"

namespace {

using namespace veltra;

std::string MakeRequest() {
  std::string head = "POST /coins/transfer HTTP/1.1\r\nHost: 127.0.0.1:8917\r\nUser-Agent: wallet/1.0\r\n";
  for (int i = 0; i < 20; ++i) head += "X-Header-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  const std::string body = R"({"from":"0x)" + std::string(40, 'a') + R"(","to":"0x)" + std::string(40, 'b') +
                           R"(","amount":100000000,"private_key":")" + std::string(64, 'c') + "\"}";
  return head + "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

const std::string kRequest = MakeRequest();

void BM_Baseline(benchmark::State& state) {
  const TBytes bytes(kRequest.begin(), kRequest.end());
  static constexpr uint8_t Delim[] = {13, 10, 13, 10};
  for (auto _ : state) {
    const auto end = std::search(bytes.begin(), bytes.end(), Delim, Delim + 4);
    TBytes body(end + 4, bytes.end());
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest.size()));
}

void BM_Reader(benchmark::State& state) {
  const TBytes bytes(kRequest.begin(), kRequest.end());
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    THTTPStream stream;
    bool done = false;
    for (size_t pos = 0; pos < bytes.size(); pos += chunk)
      done = stream.Write(std::span<const uint8_t>(bytes).subspan(pos, std::min(chunk, bytes.size() - pos)));
    if (!done) state.SkipWithError("request not completed");
    benchmark::DoNotOptimize(stream.Request().Content.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRequest.size()));
}

BENCHMARK(BM_Baseline);
BENCHMARK(BM_Reader)->Arg(1)->Arg(16)->Arg(1460)->Arg(1 << 16);

}  // namespace

BENCHMARK_MAIN();
