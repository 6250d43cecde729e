#pragma once

// A front end that records what the node shows, for the node's unit tests.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/app_intf.h"

namespace veltra::test {

class TRecordingUI : public IUI {
 public:
  void Run() override {}
  void DoTerminate() override { ++Terminates; }
  void DoMessage(const std::string& AMessage) override {
    std::lock_guard lock(FMutex);
    FLines.push_back(AMessage);
  }
  void ShowMessage(const std::string& AMessage, TProc OnCloseProc) override { Show(AMessage, OnCloseProc); }
  void ShowException(const std::string& Reason, TProc OnCloseProc) override { Show(Reason, OnCloseProc); }
  void ShowWarning(const std::string& Reason, TProc OnCloseProc) override { Show(Reason, OnCloseProc); }
  void DoSynchronize(uint64_t, uint64_t) override {}
  void DataChange() override { ++DataChanges; }
  void DoConnectionFailed(const std::string&) override {}

  // Returns a copy made under the lock, so a test can read it while other threads keep appending.
  std::vector<std::string> Lines() {
    std::lock_guard lock(FMutex);
    return FLines;
  }

  std::atomic<int> Terminates{0};
  std::atomic<int> DataChanges{0};

 private:
  void Show(const std::string& text, const TProc& proc) {
    DoMessage(text);
    // The callback runs after the line is recorded, on the caller's thread.
    if (proc) proc();
  }
  std::mutex FMutex;
  std::vector<std::string> FLines;
};

}  // namespace veltra::test
