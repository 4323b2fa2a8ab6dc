/*
 * Checks which requested file names are turned into path parts below the served root, and which
 * are refused with which verdict. A table drives the first test: ResolveRequestName runs on each
 * row, and both its verdict and its parts are compared. The second test covers how PrintableName
 * masks control bytes.
 */
#include "tools/tillserver/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace till::tillserver {
namespace {

using Parts = std::vector<std::string>;

// One row of the table. The name is a std::string, not a C string, so that a row can hold NUL
// bytes.
struct NameCase {
  const char* what;
  std::string name;
  TNameVerdict verdict;
  Parts parts;  // when served
};

// With the five characters of "apps\" in front, this makes a name of exactly kMaxRequestName
// characters, the longest still served; the "too long" row has one more.
const std::string kLongPart(kMaxRequestName - 5, 'x');

// Near misses belong together here: one leading backslash is dropped but a leading slash is
// refused, and ".." gives kParentFolder while ".." followed by a space gives kDotsOnly.
const NameCase kNameCases[] = {
    // Served.
    {"loader file", "apps\\tillprep.exe", TNameVerdict::kOk, {"apps", "tillprep.exe"}},
    {"slash separates too", "a/b", TNameVerdict::kOk, {"a", "b"}},
    {"one leading backslash is the top of the tree", "\\apps\\x", TNameVerdict::kOk, {"apps", "x"}},
    {"empty and dot parts dropped", "apps\\\\.\\x", TNameVerdict::kOk, {"apps", "x"}},
    {"dots inside a name", "a..b\\x...y.upd", TNameVerdict::kOk, {"a..b", "x...y.upd"}},
    {"station code page bytes",
     "apps\\relat\xF3rio.txt",
     TNameVerdict::kOk,
     {"apps", "relat\xF3rio.txt"}},
    {"device name only as a prefix", "console.exe", TNameVerdict::kOk, {"console.exe"}},
    {"longest name", "apps\\" + kLongPart, TNameVerdict::kOk, {"apps", kLongPart}},
    // Leaving the root.
    {"parent folder", "..\\x", TNameVerdict::kParentFolder, {}},
    {"parent folder after a folder", "apps\\..\\..\\x", TNameVerdict::kParentFolder, {}},
    {"parent folder even when it stays inside", "apps\\..\\x", TNameVerdict::kParentFolder, {}},
    {"parent folder with slashes", "apps/../../etc/passwd", TNameVerdict::kParentFolder, {}},
    {"trailing parent folder", "apps\\..", TNameVerdict::kParentFolder, {}},
    {"dots and spaces that Windows reads as ..", "apps\\.. \\x", TNameVerdict::kDotsOnly, {}},
    {"three dots", "...\\x", TNameVerdict::kDotsOnly, {}},
    {"drive letter", "C:\\x", TNameVerdict::kDriveOrStream, {}},
    {"drive-relative", "c:x", TNameVerdict::kDriveOrStream, {}},
    {"alternate data stream", "apps\\x.exe:secret", TNameVerdict::kDriveOrStream, {}},
    {"network path", "\\\\srv\\x", TNameVerdict::kAbsolute, {}},
    {"mixed leading separators", "\\/srv/x", TNameVerdict::kAbsolute, {}},
    {"POSIX absolute path", "/etc/passwd", TNameVerdict::kAbsolute, {}},
    {"embedded NUL", std::string("apps\\x\0..\\y", 11), TNameVerdict::kBadCharacter, {}},
    {"NUL alone", std::string(1, '\0'), TNameVerdict::kBadCharacter, {}},
    {"control character", "apps\\x\ty", TNameVerdict::kBadCharacter, {}},
    {"wildcard", "apps\\*.exe", TNameVerdict::kBadCharacter, {}},
    {"device name", "apps\\nul.txt", TNameVerdict::kDeviceName, {}},
    {"device name in any case", "Com1", TNameVerdict::kDeviceName, {}},
    {"console device", "CONOUT$", TNameVerdict::kDeviceName, {}},
    {"trailing dot: the same file on Windows",
     "apps\\tillprep.exe.",
     TNameVerdict::kTrailingDotOrSpace,
     {}},
    {"too long", std::string(kMaxRequestName + 1, 'x'), TNameVerdict::kTooLong, {}},
    {"empty", "", TNameVerdict::kEmpty, {}},
    {"only the top", "\\", TNameVerdict::kEmpty, {}},
    {"only a dot", ".", TNameVerdict::kEmpty, {}},
    {"a folder", "apps\\", TNameVerdict::kFolder, {}},
};

TEST(NamesTest, ServesWhatStaysBelowTheRootAndRefusesTheRest) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.what);
    const TResolvedName r = ResolveRequestName(c.name);
    EXPECT_EQ(r.verdict, c.verdict) << VerdictText(r.verdict);
    // The refused rows list no parts, so a refusal must not hand back a half-resolved path.
    EXPECT_EQ(r.parts, c.parts);
  }
}

TEST(NamesTest, PrintableNameMasksControlBytesOnly) {
  // The length 6 is explicit because the second byte is a NUL, which would otherwise end the text.
  // NUL, 0x1F and 0x7F become '?', while 0xE9, above the ASCII range, stays.
  EXPECT_EQ(PrintableName(std::string("a\0b\x1F\x7F\xE9", 6)), "a?b??\xE9");
  EXPECT_EQ(PrintableName("apps\\x.exe"), "apps\\x.exe");
}

}  // namespace
}  // namespace till::tillserver
