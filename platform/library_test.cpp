/*
 * Loads the linkpool library by its bare name, looks up its exports and compares the executable's
 * path with its folder.
 */
#include "platform/library.h"

#include <gtest/gtest.h>

namespace plat {
namespace {

TEST(Library, LoadsByBareNameBesideTheExecutable) {
  LibraryHandle lib = LoadLibraryByName("linkpool");
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(BindExport(lib, "UseConn"), nullptr);
  EXPECT_EQ(BindExport(lib, "NoSuchExport"), nullptr);
  FreeLibraryHandle(lib);
}

TEST(Library, MissingLibraryGivesNull) {
  EXPECT_EQ(LoadLibraryByName("no_such_library_here"), nullptr);
}

TEST(Library, ExecutableDirIsThePathsFolder) {
  const std::string path = ExecutablePath();
  const std::string dir = ExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(path.compare(0, dir.size(), dir), 0);
  // The search starts after the folder part, so a folder itself called platform_test cannot
  // satisfy the check.
  EXPECT_NE(path.find("platform_test", dir.size()), std::string::npos);
}

}  // namespace
}  // namespace plat
