#include "common/remote/vekProcessInfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/base/coding.h"
#include "platform/cmdline.h"
#include "platform/fileops.h"
#include "platform/process.h"
#include "platform/sharedmemory.h"
#include "platform/system.h"
#include "tests/support/expect_throw.h"

namespace till {
namespace {

// An id that is no running process's, for blocks of the tests' own.
std::uint32_t TestId() {
  static std::uint32_t next = 4000000000u;
  return next++ - plat::CurrentProcessId() % 1000 * 1000;
}

TEST(ProcessInfoTest, TheAreaIsNamedAfterTheProcessAndExistsBetweenStartAndStop) {
  EXPECT_EQ(ProcessInfoName(1234), "VARANTHUS_GLOBAL_PROCESS_INFO_1234");
  EXPECT_EQ(ProcessInfo(), nullptr);
  StartProcessInfo();
  ASSERT_NE(ProcessInfo(), nullptr);
  const std::string name = ProcessInfoName(plat::CurrentProcessId());
  EXPECT_NE(ProcessInfo()->BlockName().find(name), std::string::npos);
  // Nothing wrote into it: length 0, no text.
  EXPECT_EQ(ProcessInfo()->ContextText(), "");
  EXPECT_EQ(ProcessInfo()->Size(), 8196);
  // Another handle on the name sees what the area holds.
  TProcessInfoStream::Open(plat::CurrentProcessId())->SetContextText("caixa 3");
  EXPECT_EQ(ProcessInfo()->ContextText(), "caixa 3");
  StopProcessInfo();
  EXPECT_EQ(ProcessInfo(), nullptr);
  // Stopped: the block is gone with its name.
  EXPECT_THROW(TProcessInfoStream::Open(plat::CurrentProcessId()), plat::EOSError);
  StopProcessInfo();
}

TEST(ProcessInfoTest, TheContextTextIsALengthAndItsBytes) {
  auto area = TProcessInfoStream::Create(TestId());
  area->SetContextText(std::string("loja\0" "01", 7));
  std::uint8_t head[11];
  area->SetPosition(0);
  area->ReadBuffer(head, sizeof head);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(head), 11),
            std::string("\x07\x00\x00\x00loja\x00" "01", 11));
  EXPECT_EQ(area->ContextText(), std::string("loja\0" "01", 7));
}

// A damaged length is clamped to the block: what the reader gets for each stored length.
struct TLengthCase {
  const char* name;
  std::int32_t stored;
  std::size_t expected;
};

class ProcessInfoLengthTest : public ::testing::TestWithParam<TLengthCase> {};

TEST_P(ProcessInfoLengthTest, ReadsAtMostTheBlock) {
  auto area = TProcessInfoStream::Create(TestId());
  const std::string fill(kProcessInfoMaxText, 'x');
  area->SetContextText(fill);
  std::uint8_t head[4];
  EncodeFixed32(head, static_cast<std::uint32_t>(GetParam().stored));
  area->SetPosition(0);
  area->WriteBuffer(head, 4);
  EXPECT_EQ(area->ContextText(), std::string(GetParam().expected, 'x'));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ProcessInfoLengthTest,
    ::testing::Values(TLengthCase{"Zero", 0, 0}, TLengthCase{"Small", 5, 5},
                      TLengthCase{"WholeBlock", 8192, 8192},
                      TLengthCase{"OneBeyond", 8193, 8192},
                      TLengthCase{"Huge", 0x7fffffff, 8192}, TLengthCase{"Negative", -1, 0},
                      TLengthCase{"MostNegative", INT32_MIN, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessInfoTest, TheStreamNeverLeavesTheBlock) {
  auto area = TProcessInfoStream::Create(TestId());
  EXPECT_EQ(area->Seek(0, TSeekOrigin::soEnd), 8196);
  EXPECT_EQ(area->Seek(100, TSeekOrigin::soCurrent), 8196);
  char buffer[16] = {};
  EXPECT_EQ(area->Read(buffer, 16), 0);
  EXPECT_EQ(area->Write(buffer, 16), 0);
  area->SetPosition(8190);
  EXPECT_EQ(area->Write("0123456789", 10), 6);
  area->SetPosition(8190);
  EXPECT_EQ(area->Read(buffer, 16), 6);
  EXPECT_EQ(std::string(buffer, 6), "012345");
  EXPECT_EQ(area->Seek(-10, TSeekOrigin::soBeginning), 0);
  EXPECT_NO_THROW(area->SetSize(8196));
  EXPECT_THROW_MESSAGE(area->SetSize(9000), EStreamError,
                       "The process information area has a fixed size of 8196 bytes");
  // A text longer than the block holds is cut to what fits.
  area->SetContextText(std::string(9000, 'y'));
  EXPECT_EQ(area->ContextText(), std::string(8192, 'y'));
}

// The writer is another program: procinfo_writer, beside this test, opens the area by its name
// and writes the text; this process reads it back through its own mapping.
TEST(ProcessInfoTest, AnotherProcessWritesTheAreaThisProcessReads) {
  StartProcessInfo();
  const std::string writer = plat::ExtractFilePath(plat::ExecutablePath()) + "procinfo_writer" +
                             (plat::kPathSep == '\\' ? ".exe" : "");
  const std::string text = "PDV 07 / operador Ana / cupom 000123";
  const std::string line = plat::QuoteArgument(writer) + " " +
                           std::to_string(plat::CurrentProcessId()) + " " +
                           plat::QuoteArgument(text);
  plat::TProcess child = plat::TProcess::Create(line, plat::TProcessOptions{});
  ASSERT_EQ(child.Wait(60000), plat::ProcessWait::kSignalled);
  EXPECT_EQ(child.ExitCode(), 0u);
  EXPECT_EQ(ProcessInfo()->ContextText(), text);
  StopProcessInfo();

  // Without the area the writer fails and says so.
  plat::TProcess late = plat::TProcess::Create(line, plat::TProcessOptions{});
  ASSERT_EQ(late.Wait(60000), plat::ProcessWait::kSignalled);
  EXPECT_EQ(late.ExitCode(), 1u);
}

}  // namespace
}  // namespace till
