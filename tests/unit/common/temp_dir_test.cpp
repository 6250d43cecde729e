/*
 * Tests TTempDir: each instance creates a distinct directory, operator/ builds paths inside it,
 * and destruction removes the whole tree, even a subfolder left read- and execute-only. A move
 * leaves the source with an empty Path, so only the target deletes.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace veltra::test {
namespace {

TEST(TempDirTest, CreatesUniqueFoldersAndRemovesThemWithContents) {
  std::filesystem::path kept;
  {
    TTempDir a, b;
    ASSERT_TRUE(std::filesystem::is_directory(a.Path()));
    EXPECT_NE(a.Path(), b.Path());
    std::filesystem::create_directories(a / "sub" / "locked");
    std::ofstream(a / "sub" / "locked" / "f.txt") << "x";
    std::filesystem::permissions(a / "sub" / "locked",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    TTempDir moved = std::move(a);
    kept = moved.Path();
    EXPECT_TRUE(a.Path().empty());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace veltra::test
