// The JSON API reads its parameters from outside input: the request target's query and the
// JSON body. Whatever they hold, the dispatch answers with a status and a JSON body and
// never raises; the endpoints reach a stand-in node core that records its calls.
//
// Input: the first line is the request line without its protocol ("POST /coins/transfer"),
// the rest is the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "../tests/unit/http/fake_app_core.h"
#include "http/http_server.h"
#include "http/web_core.h"

namespace {

using namespace veltra;

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TWebCore web;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string line = input.substr(0, newline);
  const std::string body = newline == std::string::npos ? std::string() : input.substr(newline + 1);

  TRequest request;
  try {
    request.Assign(line + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json");
  } catch (const EHTTPError&) {
    return 0;  // the request reader refuses it (fuzzed on its own)
  }
  request.Content.assign(body.begin(), body.end());

  auto core = std::make_shared<test::TFakeAppCore>();
  core->Records = static_cast<int64_t>(size);
  SetAppCore(core);
  TResponse response;
  response.ToDefault();
  web.DoRequest(request, response);
  SetAppCore(nullptr);

  Check(response.ResultCode >= 200 && response.ResultCode < 600);
  const std::string content(response.Content.begin(), response.Content.end());
  Check(content.empty() || nlohmann::json::accept(content));
  (void)response.ToBytes();
  return 0;
}
