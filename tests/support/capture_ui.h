#pragma once

// A front end that only collects the lines the log hands to it, for tests that read them.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/app_intf.h"

namespace veltra::test {

class TCaptureUI : public IUI {
 public:
  void Run() override {}
  void DoTerminate() override {}
  void DoMessage(const std::string& AMessage) override {
    std::lock_guard lock(FMutex);
    FLines.push_back(AMessage);
  }
  void ShowMessage(const std::string&, TProc) override {}
  void ShowException(const std::string&, TProc) override {}
  void ShowWarning(const std::string&, TProc) override {}
  void DoSynchronize(uint64_t, uint64_t) override {}
  void DataChange() override {}
  void DoConnectionFailed(const std::string&) override {}

  std::vector<std::string> Lines() {
    std::lock_guard lock(FMutex);
    return FLines;
  }
  void Clear() {
    std::lock_guard lock(FMutex);
    FLines.clear();
  }

 private:
  std::mutex FMutex;
  std::vector<std::string> FLines;
};

}  // namespace veltra::test
