#include "common/app_intf.h"

#include <atomic>

namespace veltra {

namespace {
std::atomic<std::shared_ptr<IUI>> gUI;
std::atomic<std::shared_ptr<IAppCore>> gAppCore;
}  // namespace

std::shared_ptr<IUI> UI() { return gUI.load(); }
std::shared_ptr<IAppCore> AppCore() { return gAppCore.load(); }
void SetUI(std::shared_ptr<IUI> ui) { gUI.store(std::move(ui)); }
void SetAppCore(std::shared_ptr<IAppCore> core) { gAppCore.store(std::move(core)); }

void ReleaseAppInterfaces() {
  // Empty the variable first, then drop the reference, so that the core's destructor
  // already sees an empty AppCore.
  { auto core = gAppCore.exchange(nullptr); }
  { auto ui = gUI.exchange(nullptr); }
}

}  // namespace veltra
