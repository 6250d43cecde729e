#pragma once

// Calls TWebCore::DoRequest as the server does, with a fake node core in AppCore.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fake_app_core.h"
#include "http/web_core.h"

namespace veltra::test {

class WebCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FCore = std::make_shared<TFakeAppCore>();
    SetAppCore(FCore);
  }
  void TearDown() override { SetAppCore(nullptr); }

  // target: path with query; the request head goes through the real parser.
  TResponse Call(const std::string& Method, const std::string& Target, const std::string& Body = "") {
    TRequest request;
    request.Assign(Method + " " + Target + " HTTP/1.1\r\nHost: localhost");
    request.Content.assign(Body.begin(), Body.end());
    TResponse response;
    response.ToDefault();
    FWeb.DoRequest(request, response);
    return response;
  }

  static std::string BodyOf(const TResponse& r) { return std::string(r.Content.begin(), r.Content.end()); }
  static nlohmann::json JsonOf(const TResponse& r) { return nlohmann::json::parse(BodyOf(r)); }

  std::shared_ptr<TFakeAppCore> FCore;
  TWebCore FWeb;
};

}  // namespace veltra::test
