/*
 * Covers ParseOptions from four sides: the defaults, a command line that sets the options, help,
 * and command lines that must fail. A last test searches the help text for the option and fault
 * names. In the success tests an empty result is asserted before the fields are read, because
 * after an error the options object still holds its defaults.
 */
#include "tools/tillserver/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace till::tillserver {
namespace {

// Shorthand for brace lists of arguments. The result is an error text or nothing, so ASSERT_FALSE
// on it means that the command line was accepted. The arguments are string literals, which outlive
// the views made of them.
std::optional<std::string> Parse(std::vector<std::string_view> args, TServerOptions& out) {
  return ParseOptions(args, out);
}

TEST(OptionsTest, DefaultsNeedOnlyARoot) {
  TServerOptions o;
  ASSERT_FALSE(Parse({"--root", "/srv/till"}, o));
  EXPECT_EQ(o.root, "/srv/till");
  EXPECT_EQ(o.methods, "");
  EXPECT_EQ(o.port, kDefaultPort);
  EXPECT_EQ(o.listen, "127.0.0.1");
  EXPECT_EQ(o.announce, "");
  // Unset, not empty: only an unset broadcast lets the server pick one from the listen address.
  EXPECT_FALSE(o.broadcast);
  // These limits are written as plain numbers, so changing a default in options.h fails here until
  // the test is changed too.
  EXPECT_EQ(o.max_connections, 64);
  EXPECT_EQ(o.idle_timeout_ms, 60000);
  EXPECT_EQ(o.io_timeout_ms, 30000);
  EXPECT_EQ(o.max_per_address, 16);
  EXPECT_EQ(o.request_timeout_ms, 120000);
  EXPECT_EQ(o.max_sections, 256);
  EXPECT_EQ(o.max_request_bytes, 512 * 1024 * 1024);
  EXPECT_FALSE(o.generate_upd);
  EXPECT_FALSE(o.locator_timeout_ms);
  EXPECT_EQ(o.keepalives, 0);
  EXPECT_TRUE(o.faults.empty());
  EXPECT_FALSE(o.verbose);
}

// Mixes values after '=' with values in the next argument on one line, which also shows that a
// consumed value is not read as an option. Only --fault appears in both spellings.
TEST(OptionsTest, EveryOptionInBothSpellings) {
  TServerOptions o;
  ASSERT_FALSE(Parse({"--root=/r",
                      "--methods",
                      "/m",
                      "--port",
                      "0",
                      "--listen=0.0.0.0",
                      "--announce",
                      "srv:7000",
                      "--broadcast=",
                      "--max-connections",
                      "3",
                      "--idle-timeout=250",
                      "--io-timeout",
                      "900",
                      "--max-per-address=2",
                      "--request-timeout",
                      "5000",
                      "--max-sections",
                      "7",
                      "--max-request-bytes=2147483647",
                      "--generate-upd",
                      "--locator-timeout",
                      "60000",
                      "--keepalives=3",
                      "--keepalive-interval",
                      "10",
                      "--fault",
                      "cut:apps\\x:10:1",
                      "--fault=delay:@call:5",
                      "--no-udp",
                      "-v"},
                     o));
  EXPECT_EQ(o.root, "/r");
  EXPECT_EQ(o.methods, "/m");
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.listen, "0.0.0.0");
  EXPECT_EQ(o.announce, "srv:7000");
  // An unset optional does not equal "", so this checks that "--broadcast=" was stored as a given
  // but empty value.
  EXPECT_EQ(o.broadcast, "");
  EXPECT_EQ(o.max_connections, 3);
  EXPECT_EQ(o.idle_timeout_ms, 250);
  EXPECT_EQ(o.io_timeout_ms, 900);
  EXPECT_EQ(o.max_per_address, 2);
  EXPECT_EQ(o.request_timeout_ms, 5000);
  EXPECT_EQ(o.max_sections, 7);
  // The largest value accepted; one more is refused in the table of bad command lines.
  EXPECT_EQ(o.max_request_bytes, 2147483647);
  EXPECT_TRUE(o.generate_upd);
  EXPECT_EQ(o.locator_timeout_ms, 60000);
  EXPECT_EQ(o.keepalives, 3);
  EXPECT_EQ(o.keepalive_interval_ms, 10);
  // Repeated faults must stay in command-line order with their text unchanged.
  EXPECT_EQ(o.faults, (std::vector<std::string>{"cut:apps\\x:10:1", "delay:@call:5"}));
  EXPECT_TRUE(o.no_udp);
  EXPECT_TRUE(o.verbose);
}

TEST(OptionsTest, HelpNeedsNothingElse) {
  TServerOptions o;
  // Would fail twice without help, for the port and for the missing root. Help stands last to show
  // that it is looked for before other arguments are checked.
  ASSERT_FALSE(Parse({"--port", "nonsense", "--help"}, o));
  EXPECT_TRUE(o.help);
}

TEST(OptionsTest, BadCommandLinesSayWhatIsWrong) {
  // The reason is only a piece of the expected message, so a row can check just the part that
  // matters to it.
  struct Case {
    std::vector<std::string_view> args;
    const char* reason;
  };
  // Many rows sit one step outside a limit: 65536 for the port, 0 and 1001 for connection counts,
  // 1023 and 2147483648 for request bytes. "-1" is read as a number and fails on the range, while
  // "80x" fails on the leftover letter. Rows about other options give a root, so that the missing
  // root cannot be the error found.
  const Case cases[] = {
      {{}, "--root DIR is required"},
      {{"--port", "1"}, "--root DIR is required"},
      {{"--root"}, "--root needs a value"},
      {{"--root", "/r", "--methods="}, "--methods needs a folder"},
      {{"--root", "/r", "--port", "65536"}, "--port must be a number from 0 to 65535"},
      {{"--root", "/r", "--port", "-1"}, "--port must be a number"},
      {{"--root", "/r", "--port", "80x"}, "not '80x'"},
      {{"--root", "/r", "--listen", "localhost"}, "--listen needs a dotted IPv4 address"},
      {{"--root", "/r", "--listen", "1.2.3"}, "--listen needs a dotted IPv4 address"},
      {{"--root", "/r", "--announce", "a b"}, "--announce needs an address without spaces"},
      {{"--root", "/r", "--max-connections", "0"}, "from 1 to 1000"},
      {{"--root", "/r", "--locator-timeout", "1000000"}, "from 0 to 999999"},
      {{"--root", "/r", "--idle-timeout", "0"}, "--idle-timeout must be a number from 1"},
      {{"--root", "/r", "--max-per-address", "1001"},
       "--max-per-address must be a number from 1 to 1000"},
      {{"--root", "/r", "--request-timeout", "0"}, "--request-timeout must be a number from 1"},
      {{"--root", "/r", "--max-sections", "0"}, "--max-sections must be a number from 1"},
      {{"--root", "/r", "--max-request-bytes", "2147483648"}, "from 1024 to 2147483647"},
      {{"--root", "/r", "--max-request-bytes", "1023"}, "from 1024 to 2147483647"},
      {{"--root", "/r", "--generate-upd=1"}, "--generate-upd takes no value"},
      {{"--root", "/r", "--fault", "cut:x"}, "expected cut:TARGET:BYTES[:COUNT]"},
      {{"--root", "/r", "--frobnicate"}, "unknown option '--frobnicate'"},
  };
  for (const Case& c : cases) {
    TServerOptions o;
    const auto err = Parse(c.args, o);
    // Has to stop the test when a bad line is accepted, since the next line dereferences err.
    ASSERT_TRUE(err) << c.reason;
    EXPECT_NE(err->find(c.reason), std::string::npos) << *err;
  }
}

TEST(OptionsTest, HelpDocumentsEveryOptionAndFault) {
  const std::string help = HelpText();
  // Kept by hand: a new option is covered only once it is added here. A word counts wherever it
  // occurs in the text, so this proves a mention and not a full description.
  for (const char* word : {"--root",
                           "--methods",
                           "M@PARAM=VALUE.rs",
                           "M.err",
                           "--port",
                           "--listen",
                           "--announce",
                           "--broadcast",
                           "--no-udp",
                           "--max-connections",
                           "--idle-timeout",
                           "--io-timeout",
                           "--max-per-address",
                           "--request-timeout",
                           "--max-sections",
                           "--max-request-bytes",
                           "--generate-upd",
                           "--locator-timeout",
                           "--keepalives",
                           "--keepalive-interval",
                           "--fault",
                           "--verbose",
                           "--help",
                           "cut:TARGET:BYTES[:COUNT]",
                           "delay:TARGET:MS[:COUNT]",
                           "refuse:TARGET[:COUNT]",
                           "corrupt:TARGET[:COUNT]",
                           "keepalive-only:TARGET[:COUNT]",
                           "@file",
                           "@call",
                           "@locator",
                           "SIGTERM",
                           "N = 0"}) {
    EXPECT_NE(help.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace till::tillserver
