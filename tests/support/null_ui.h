#pragma once

// A front end that does nothing: tests and benchmarks derive from it and override only
// what they watch.

#include <cstdint>
#include <string>

#include "common/app_intf.h"

namespace veltra::test {

class TNullUI : public IUI {
 public:
  void Run() override {}
  void DoTerminate() override {}
  void DoMessage(const std::string&) override {}
  void ShowMessage(const std::string&, TProc) override {}
  void ShowException(const std::string&, TProc) override {}
  void ShowWarning(const std::string&, TProc) override {}
  void DoSynchronize(uint64_t, uint64_t) override {}
  void DataChange() override {}
  void DoConnectionFailed(const std::string&) override {}
};

}  // namespace veltra::test
