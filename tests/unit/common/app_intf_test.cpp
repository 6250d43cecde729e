#include "common/app_intf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/null_ui.h"

namespace veltra {
namespace {

TEST(AppInterfacesTest, ViewsOwnNothingAndReleaseEmptiesThem) {
  auto ui = std::make_shared<test::TNullUI>();
  IUI* const raw = ui.get();
  SetUI(std::move(ui));
  const auto view = UI();
  EXPECT_EQ(view.get(), raw);
  EXPECT_EQ(view.use_count(), 0);
  EXPECT_EQ(UIRaw(), raw);
  ReleaseAppInterfaces();
  EXPECT_EQ(UI(), nullptr);
  EXPECT_EQ(UIRaw(), nullptr);
  EXPECT_EQ(AppCore(), nullptr);
}

// Another thread reads the views while the main thread assigns and releases them, as the
// node's socket threads do while it shuts down: a reader sees either nothing or the object
// assigned at that moment (the thread sanitizer build checks the accesses themselves).
TEST(AppInterfacesTest, ReadersOnOtherThreadsSeeEitherNothingOrTheAssignedObject) {
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::atomic<IUI*> current{nullptr};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto view = UI();
      if (view && view.use_count() != 0) mismatches.fetch_add(1);
      (void)UIRaw();
      (void)AppCore();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    auto ui = std::make_shared<test::TNullUI>();
    current.store(ui.get());
    SetUI(std::move(ui));
    EXPECT_EQ(UI().get(), current.load());
    ReleaseAppInterfaces();
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(UI(), nullptr);
}

}  // namespace
}  // namespace veltra
