#include "platform/resource.h"

#include <gtest/gtest.h>

#include <string>

namespace plat {
namespace {

// The test program carries (CMakeLists.txt, till_builtin_files): type VEKFILE with ALLBYTES
// (testdata/builtin/allbytes.bin, the bytes 0 to 255), COPIED (the same bytes, copied into the
// build tree by a build step) and EMPTY (an empty file made by a build step).

void ExpectAllBytes(const std::string& name) {
  auto file = FindBuiltinFile("VEKFILE", name);
  ASSERT_TRUE(file.has_value()) << name;
  ASSERT_EQ(file->size(), 256u) << name;
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ((*file)[i], i) << name << " byte " << i;
}

TEST(BuiltinFileTest, FoundByTypeAndNameWithItsBytes) {
  ExpectAllBytes("ALLBYTES");
  ExpectAllBytes("COPIED");
}

TEST(BuiltinFileTest, AnEmptyFileIsFoundEmpty) {
  auto file = FindBuiltinFile("VEKFILE", "EMPTY");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), 0u);
}

TEST(BuiltinFileTest, TypeAndNameIgnoreCase) {
  ExpectAllBytes("allbytes");
  auto file = FindBuiltinFile("vekFile", "Copied");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), 256u);
}

TEST(BuiltinFileTest, NotFound) {
  const struct {
    const char* type;
    const char* name;
  } cases[] = {
      {"VEKFILE", "MISSING"},    // no such name
      {"OTHER", "ALLBYTES"},     // the name under another type
      {"VEKFILE", "ALLBYTE"},    // a prefix of a name
      {"VEKFILE", "ALLBYTESX"},  // a name that starts like one
      {"VEKFILE", ""},           // no name
      {"", "ALLBYTES"},          // no type
      {"VEKFILE", "#1"},         // not read as a resource number
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(FindBuiltinFile(c.type, c.name).has_value()) << c.type << " " << c.name;
  }
}

}  // namespace
}  // namespace plat
