// The node program: creates the console front end and the node core, runs the node until it
// is told to stop, and frees both (the core first).

#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "common/app_intf.h"
#include "node/app_core.h"
#include "node/console.h"
#include "net/net_socket_a.h"

int main() {
  using namespace veltra;
  // Writes to a closed pipe fail with an error instead of ending the process; the stop
  // signals are blocked before any thread exists, so only the console's own thread takes them.
  ::signal(SIGPIPE, SIG_IGN);
  TConsoleCore::BlockStopSignals();
  // Every peer and HTTP connection takes a descriptor: use all the system grants.
  RaiseDescriptorLimit();

  int exitCode = 0;
  try {
    SetUI(std::make_shared<TConsoleCore>());
    SetAppCore(std::make_shared<TAppCore>());
    UI()->Run();
  } catch (const std::exception& e) {
    const std::string text = TConsoleCore::SafeText(e.what()) + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    exitCode = 1;
  } catch (...) {
    std::fputs("Unknown exception\n", stderr);
    exitCode = 1;
  }
  ReleaseAppInterfaces();
  return exitCode;
}
