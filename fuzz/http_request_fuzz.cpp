// Request bytes arrive from any HTTP client: the request reader must complete requests or
// refuse them with EHTTPError, never read outside its input, never buffer more than its
// limits allow, and read the same requests whatever the chunking.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "http/http_server.h"

namespace {

using namespace veltra;

void Check(bool condition) {
  if (!condition) std::abort();
}

struct TOutcome {
  std::vector<TRequest> Requests;
  int Refusal = 0;
};

// Feeds the bytes in chunks of the given size and collects every completed request.
TOutcome Read(std::span<const uint8_t> data, size_t chunk) {
  TOutcome out;
  THTTPStream stream;
  try {
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
      bool completed = stream.Write(data.subspan(pos, std::min(chunk, data.size() - pos)));
      while (completed) {
        const TRequest& r = stream.Request();
        Check(r.Content.size() <= MAX_HTTP_BODY_SIZE);
        Check(r.Header.size() <= MAX_HTTP_HEADER_COUNT);
        out.Requests.push_back(r);
        completed = stream.Next();
      }
      Check(stream.Buffered() <= MAX_HTTP_BUFFERED_SIZE + chunk);
    }
  } catch (const EHTTPError& e) {
    Check(e.Code() >= 400 && e.Code() < 600);
    out.Refusal = e.Code();
  }
  return out;
}

bool Same(const TRequest& a, const TRequest& b) {
  return a.Source == b.Source && a.Method == b.Method && a.Protocol == b.Protocol && a.Query == b.Query &&
         a.Params == b.Params && a.Header == b.Header && a.Content == b.Content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks a chunk size for the second reading.
  const size_t chunk = 1 + data[0] % 16;
  const std::span<const uint8_t> input(data + 1, size - 1);
  const TOutcome whole = Read(input, input.size() + 1);
  const TOutcome pieces = Read(input, chunk);
  Check(whole.Refusal == pieces.Refusal);
  Check(whole.Requests.size() == pieces.Requests.size());
  for (size_t i = 0; i < whole.Requests.size(); ++i) Check(Same(whole.Requests[i], pieces.Requests[i]));
  // A completed request always makes a well-formed response.
  if (!whole.Requests.empty()) {
    TResponse response;
    response.ToDefault();
    response.SetJsonContent(whole.Requests[0].Content);
    (void)response.ToBytes();
  }
  return 0;
}
