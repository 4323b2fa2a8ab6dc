/*
 * Checks the locator's messages as plain strings, without sockets: the text of replies, the
 * splitting of requests and the choice of what is answered. Expected replies are written out in
 * full instead of being built from the header's constants, so a changed constant shows as a
 * failure.
 */
#include "tools/tillserver/locator.h"

#include <gtest/gtest.h>

#include <string>

namespace till::tillserver {
namespace {

TEST(LocatorTest, RepliesAreByteExact) {
  EXPECT_EQ(FormatLocatorReply("127.0.0.1:6015", std::nullopt),
            "#RESPONSE#SERVER 127.0.0.1:6015#END#");
  EXPECT_EQ(FormatLocatorReply("srv:1", 60000), "#RESPONSE#SERVER srv:1#END##TIMEOUT060000#");
  // A lifetime of 0 still writes the suffix; only nullopt leaves it out.
  EXPECT_EQ(FormatLocatorReply("srv:1", 0), "#RESPONSE#SERVER srv:1#END##TIMEOUT000000#");
  EXPECT_EQ(FormatLocatorReply("srv:1", 999999), "#RESPONSE#SERVER srv:1#END##TIMEOUT999999#");
  // The suffix is exactly the 15 characters a client cuts off.
  const std::string with = FormatLocatorReply("a", 5);
  const std::string without = FormatLocatorReply("a", std::nullopt);
  EXPECT_EQ(with.size() - without.size(), kLocatorSuffixSize);
  // The suffix is 8 characters of mark, 6 digits and the closing '#', 15 in all.
  EXPECT_EQ(with.substr(with.size() - 15, 8), "#TIMEOUT");
}

TEST(LocatorTest, RequestsOverTcpAndUdpAreTakenApart) {
  struct Case {
    const char* text;
    bool framed;
    const char* word;
    const char* library;
    const char* rest;
  };
  // "#COMMAND##END#" frames an empty text and is accepted, while "#COMMAND#END#" is one character
  // short because its marks share a '#'. A space after the query word with nothing behind it gives
  // the same empty library as no space.
  const Case cases[] = {
      {"#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 varanthus 127.0.0.1:6015#END#", true,
       "SERVER_IMPLEMENTS_LIBRARY_3", "varanthus", "127.0.0.1:6015"},
      {"#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 varanthus#END#", true, "SERVER_IMPLEMENTS_LIBRARY_3",
       "varanthus", ""},
      {"#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 #END#", true, "SERVER_IMPLEMENTS_LIBRARY_3", "", ""},
      {"#COMMAND#PING#END#", true, "PING", "", ""},
      {"#COMMAND##END#", true, "", "", ""},
      {"#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 varanthus", false, "", "", ""},
      {"SERVER_IMPLEMENTS_LIBRARY_3 varanthus#END#", false, "", "", ""},
      {"#COMMAND#END#", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = ParseLocatorRequest(c.text);
    ASSERT_EQ(r.has_value(), c.framed);
    // An unframed text has no parts to compare, and reading the empty optional would be undefined.
    if (!r) continue;
    EXPECT_EQ(r->query_word, c.word);
    EXPECT_EQ(r->library, c.library);
    EXPECT_EQ(r->rest, c.rest);
  }
}

TEST(LocatorTest, AnswersEveryLibraryQueryAndNothingElse) {
  const TLocatorService service("10.0.0.5:6015", std::nullopt);
  // One string serves all calls, so a library left over from an earlier answer would show in the
  // unanswered cases.
  std::string library;
  EXPECT_EQ(service.Answer("#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 varanthus 1.2.3.4#END#", library),
            "#RESPONSE#SERVER 10.0.0.5:6015#END#");
  EXPECT_EQ(library, "varanthus");
  EXPECT_EQ(service.Answer("#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 veksystem#END#", library),
            "#RESPONSE#SERVER 10.0.0.5:6015#END#");
  EXPECT_EQ(library, "veksystem");
  // The first has another query word, the second the wrong case, and the last two lack the
  // framing.
  for (const char* unanswered : {"#COMMAND#SERVER_IMPLEMENTS_LIBRARY_2 varanthus#END#",
                                 "#COMMAND#server_implements_library_3 varanthus#END#",
                                 "SERVER_IMPLEMENTS_LIBRARY_3 varanthus", ""}) {
    EXPECT_EQ(service.Answer(unanswered, library), "") << unanswered;
    EXPECT_EQ(library, "");
  }
  const TLocatorService expiring("h:1", 1500);
  EXPECT_EQ(expiring.Answer("#COMMAND#SERVER_IMPLEMENTS_LIBRARY_3 x#END#", library),
            "#RESPONSE#SERVER h:1#END##TIMEOUT001500#");
}

}  // namespace
}  // namespace till::tillserver
