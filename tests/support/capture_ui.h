#pragma once

// A front end that only collects the lines the log hands to it, for tests that read them.

#include <mutex>
#include <string>
#include <vector>

#include "support/null_ui.h"

namespace veltra::test {

class TCaptureUI : public TNullUI {
 public:
  void DoMessage(const std::string& AMessage) override {
    std::lock_guard lock(FMutex);
    FLines.push_back(AMessage);
  }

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
