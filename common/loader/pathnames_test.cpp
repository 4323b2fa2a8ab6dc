/*
 * Runs one table of names through CheckRelativeName and compares both the verdict and the parts.
 * Accepted rows show how separators, empty parts and "." parts are resolved, and that near misses
 * such as "console.exe" stay ordinary files. Refused rows cover device names, other spellings of a
 * file, ways out of the folder, bad bytes and empty names.
 */
#include "common/loader/pathnames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace till {
namespace {

using Parts = std::vector<std::string>;

struct TNameCase {
  const char* what;
  // A std::string rather than a char pointer, so that the row with a NUL inside keeps all three of
  // its bytes.
  std::string name;
  TNameVerdict verdict;
  Parts parts;  // when it passes
};

// Where a name breaks two rules, the row pins down which one wins: "a\.. \x" has a part that ends
// in a blank but expects kDotsOnly. In a new row, a \x escape must not be followed directly by a
// character that is a hex digit, as the compiler would take it into the escape.
const TNameCase kCases[] = {
    {"plain file", "tillprep.exe", TNameVerdict::kOk, {"tillprep.exe"}},
    {"both separators", "sub\\a/b.dll", TNameVerdict::kOk, {"sub", "a", "b.dll"}},
    {"empty and dot parts dropped", "sub\\\\.\\x", TNameVerdict::kOk, {"sub", "x"}},
    {"dots inside and at the start of a part",
     "a..b\\.c\\x...y",
     TNameVerdict::kOk,
     {"a..b", ".c", "x...y"}},
    {"device names only as a prefix", "console.exe", TNameVerdict::kOk, {"console.exe"}},
    {"COM with two digits is a file", "com10.dat", TNameVerdict::kOk, {"com10.dat"}},
    {"station code page bytes", "relat\xF3rio.txt", TNameVerdict::kOk, {"relat\xF3rio.txt"}},
    // Devices: a serial port, a printer, the null device, in any case, with any extension.
    {"a partial download beside a serial port", "COM1.~tmp", TNameVerdict::kDeviceName, {}},
    {"a printer port", "sub\\lpt1", TNameVerdict::kDeviceName, {}},
    {"lower case with extension", "nul.txt", TNameVerdict::kDeviceName, {}},
    {"blank before the extension", "CON .txt", TNameVerdict::kDeviceName, {}},
    {"a device folder", "aux\\x.dll", TNameVerdict::kDeviceName, {}},
    {"COM0", "COM0", TNameVerdict::kDeviceName, {}},
    {"superscript digit", "COM\xB9.dat", TNameVerdict::kDeviceName, {}},
    {"console input", "CONIN$", TNameVerdict::kDeviceName, {}},
    {"PRN", "prn.log", TNameVerdict::kDeviceName, {}},
    // Another spelling of the same file on Windows.
    {"trailing dot", "tillprep.exe.", TNameVerdict::kTrailingDotOrSpace, {}},
    {"trailing blank", "tillprep.exe ", TNameVerdict::kTrailingDotOrSpace, {}},
    {"folder with a trailing dot", "sub.\\x.dll", TNameVerdict::kTrailingDotOrSpace, {}},
    // Leaving the folder.
    {"parent folder", "..\\x", TNameVerdict::kParentFolder, {}},
    {"parent folder inside", "sub\\..\\..\\x", TNameVerdict::kParentFolder, {}},
    {"dots and blanks", "a\\.. \\x", TNameVerdict::kDotsOnly, {}},
    {"three dots", "...", TNameVerdict::kDotsOnly, {}},
    {"drive", "C:\\x.dll", TNameVerdict::kDriveOrStream, {}},
    {"stream", "x.exe:s", TNameVerdict::kDriveOrStream, {}},
    {"root", "\\x.dll", TNameVerdict::kAbsolute, {}},
    {"network path", "\\\\srv\\x", TNameVerdict::kAbsolute, {}},
    {"POSIX root", "/etc/passwd", TNameVerdict::kAbsolute, {}},
    {"control byte", "a\x01z", TNameVerdict::kBadCharacter, {}},
    {"NUL byte", std::string("a\0z", 3), TNameVerdict::kBadCharacter, {}},
    {"wildcard", "*.dll", TNameVerdict::kBadCharacter, {}},
    {"a folder", "sub\\", TNameVerdict::kFolder, {}},
    {"empty", "", TNameVerdict::kEmpty, {}},
    {"only a dot", ".", TNameVerdict::kEmpty, {}},
};

TEST(PathNamesTest, NamesPassOnlyWhenTheyStayBelowAndNameAnOrdinaryFile) {
  for (const TNameCase& c : kCases) {
    // Adds the row's description to a failure message, since all rows share the same lines.
    SCOPED_TRACE(c.what);
    const TRelativeName r = CheckRelativeName(c.name);
    EXPECT_EQ(r.verdict, c.verdict) << NameVerdictText(r.verdict);
    // Compared for refused rows as well: their empty list checks that parts gathered before the
    // refusal, such as "sub" in "sub\lpt1", are not handed out.
    EXPECT_EQ(r.parts, c.parts);
  }
}

}  // namespace
}  // namespace till
