/*
 * Checks both index layouts by writing entries to a memory stream, comparing the raw bytes with
 * hand-built ones and reading them back. WriteIndexAfter and ReadAll form the round trip that most
 * tests use; the bytes put in front of the index show that the stored positions count from the
 * start of the file. A table of damaged files then pins the error for each broken field, some
 * raised by ReadIndex and others only by GetEntry. A last test alters bytes and lengths in bulk
 * and accepts only the expected exception types.
 */
#include "common/intf/vekIntfIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/base/coding.h"
#include "common/base/rtlstream.h"
#include "common/data/vekSymbolDefs.h"
#include "tests/support/expect_throw.h"
#include "tests/support/testdata.h"

namespace till {
namespace {

// Copies the whole stream whatever its current position, so it can follow a write directly.
std::string Contents(TMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<std::size_t>(s.Size()));
}

// The size is reset first so that a shorter file leaves no tail of the previous one. The index is
// located from the end of the stream, so leftover bytes would be taken for its position.
void Load(TMemoryStream& s, const std::string& bytes) {
  s.SetSize(0);
  s.WriteBuffer(bytes.data(), static_cast<std::int32_t>(bytes.size()));
  s.SetPosition(0);
}

// The defaults equal those of TIndexInfo, so a short call describes an entry without target, mode
// or skip flag.
TIndexInfo Info(std::string name, std::uint8_t kind, std::uint32_t offset,
                std::string target = "", std::uint16_t type_id = kNoTypeId,
                std::uint8_t mode = 0, std::uint8_t skip = 0) {
  TIndexInfo i;
  i.name = std::move(name);
  i.kind = kind;
  i.offset = offset;
  i.ext_target = std::move(target);
  i.TypeId = type_id;
  i.ext_mode = mode;
  i.skip_flag = skip;
  return i;
}

// Writes the entries as an index of version after `prefix` bytes of body.
std::string WriteIndexAfter(int version, const std::string& prefix,
                            const std::vector<TIndexInfo>& entries) {
  // The index gets its final size here, because SetEntry does not grow it.
  auto index = NewIntfIndex(version, static_cast<std::int32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    index->SetEntry(static_cast<std::int32_t>(i), entries[i]);
  }
  TMemoryStream s;
  s.WriteBuffer(prefix.data(), static_cast<std::int32_t>(prefix.size()));
  index->WriteIndex(s);
  return Contents(s);
}

// Starts from an empty index, since ReadIndex takes the count from the stream. GetEntry replaces
// each element as a whole, so the results can be compared with the written entries directly.
std::vector<TIndexInfo> ReadAll(int version, const std::string& bytes) {
  TMemoryStream s;
  Load(s, bytes);
  auto index = NewIntfIndex(version, 0);
  index->ReadIndex(s);
  std::vector<TIndexInfo> out(static_cast<std::size_t>(index->Count()));
  for (std::int32_t i = 0; i < index->Count(); ++i) index->GetEntry(i, out[i]);
  return out;
}

// Takes a callable so that the throwing expression runs inside the macro.
void ExpectInterfaceError(const std::function<void()>& f, const std::string& message) {
  EXPECT_THROW_MESSAGE(f(), TVEKInterfaceError, message);
}

TEST(IntfIndexTest, VersionOneLayoutAndPosition) {
  const std::string body(100, 'b');
  const std::vector<TIndexInfo> entries = {Info("eventos.lista_vendas", 6, 8),
                                           Info("filiais.lista_simples", 6, 40),
                                           Info("g.m", 10, 70, "", kNoTypeId, 0, 1)};
  const std::string file = WriteIndexAfter(1, body, entries);
  // (3 x 68 + 4) bytes after the last body, and the last 4 bytes point at the first entry.
  ASSERT_EQ(file.size(), body.size() + 3 * 68 + 4);
  // The body fills bytes 0 to 99, so the first entry stands at 100, the body's size.
  EXPECT_EQ(DecodeFixed32(reinterpret_cast<const std::uint8_t*>(file.data()) + file.size() - 4),
            body.size());
  // The third entry byte by byte: name, skip flag, kind, three reserved zeros, offset.
  const std::string third = file.substr(body.size() + 2 * 68, 68);
  // The name field is 59 bytes: the length byte, three characters and 55 zeros. The explicit
  // lengths keep the embedded zeros in the strings, and 0x46 is the offset 70 with its lowest byte
  // first.
  std::string expected("\x03g.m", 4);
  expected.append(55, '\0');
  expected += std::string("\x01\x0A\0\0\0\x46\0\0\0", 9);
  EXPECT_EQ(third, expected);
  EXPECT_EQ(ReadAll(1, file), entries);
}

// The target, the TypeId 0x1234 and the mode 2 are dropped without an error when writing, and
// reading fills in the defaults.
TEST(IntfIndexTest, VersionOneHasNoTargetModeOrTypeId) {
  const std::string file =
      WriteIndexAfter(1, "xx", {Info("a.b", 1, 2, "lib.a.c", 0x1234, 2)});
  const std::vector<TIndexInfo> got = ReadAll(1, file);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Info("a.b", 1, 2));
}

TEST(IntfIndexTest, VersionTwoLayoutStringTableAndPositions) {
  const std::string body = "HEADER01";
  const std::vector<TIndexInfo> entries = {Info("a.none", 6, 8, "", 0x0102, 0),
                                           Info("a.ext1", 1, 0x11223344, "base.x.y", 7, 2),
                                           Info("a.ext2", 2, 9, "base.x.y", 8, 0, 1)};
  const std::string file = WriteIndexAfter(2, body, entries);
  // Two slots (equal targets are not shared), S, three entries, P.
  ASSERT_EQ(file.size(), body.size() + 2 * 256 + 4 + 3 * 139 + 4);
  const auto* b = reinterpret_cast<const std::uint8_t*>(file.data());
  // The slots start at 8 and take 512 bytes, then S takes 4, so the entries start at 524. S is
  // therefore found at 520 and holds 8, while P closes the file and holds 524.
  const std::size_t slots_at = body.size();
  const std::size_t entries_at = slots_at + 2 * 256 + 4;
  EXPECT_EQ(DecodeFixed32(b + entries_at - 4), slots_at);
  EXPECT_EQ(DecodeFixed32(b + file.size() - 4), entries_at);
  // The literal is split after the length byte because 'b' is a hex digit and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(file.substr(slots_at, 9), "\x08" "base.x.y");
  EXPECT_EQ(file.substr(slots_at + 256, 9), "\x08" "base.x.y");

  const std::string first = file.substr(entries_at, 139);
  EXPECT_EQ(first.substr(0, 7), "\x06" "a.none");
  // The name field has 128 bytes, and 7 of them are used by the length byte and "a.none".
  EXPECT_EQ(first.substr(7, 121), std::string(121, '\0'));
  // mode, skip, kind, offset, slot 0xFFFF, TypeId.
  EXPECT_EQ(first.substr(128), std::string("\x00\x00\x06\x08\x00\x00\x00\xFF\xFF\x02\x01", 11));
  const std::string second = file.substr(entries_at + 139, 139);
  // The last 11 bytes of the record: mode 2, skip 0, kind 1, the offset 0x11223344 with its lowest
  // byte first, slot 0 and TypeId 7.
  EXPECT_EQ(second.substr(128),
            std::string("\x02\x00\x01\x44\x33\x22\x11\x00\x00\x07\x00", 11));
  const std::string third = file.substr(entries_at + 2 * 139, 139);
  // The same target text as in the second entry, yet slot 1: each entry with a target gets a slot
  // of its own.
  EXPECT_EQ(third.substr(128), std::string("\x00\x01\x02\x09\x00\x00\x00\x01\x00\x08\x00", 11));

  EXPECT_EQ(ReadAll(2, file), entries);
}

// Names and targets that are too long are shortened silently, each to its own limit: 58 and 127
// characters for names, 255 for targets.
TEST(IntfIndexTest, NamesAndTargetsAreCutToTheirFields) {
  const std::string long_name(200, 'n');
  const std::string long_target(300, 't');
  EXPECT_EQ(ReadAll(1, WriteIndexAfter(1, "", {Info(long_name, 0, 0)}))[0].name,
            long_name.substr(0, 58));
  const TIndexInfo got = ReadAll(2, WriteIndexAfter(2, "", {Info(long_name, 0, 0, long_target,
                                                                 1)}))[0];
  EXPECT_EQ(got.name, long_name.substr(0, 127));
  EXPECT_EQ(got.ext_target, long_target.substr(0, 255));
}

TEST(IntfIndexTest, ManyTargetsGrowTheStringTable) {
  // Of the 120 entries, the 40 whose number is divisible by 3 have no target, so 80 slots are
  // used. That passes the first growth step of 50 and makes the table grow a second time.
  std::vector<TIndexInfo> entries;
  for (int i = 0; i < 120; ++i) {
    entries.push_back(Info("g.m" + std::to_string(i), 6, static_cast<std::uint32_t>(i),
                           i % 3 == 0 ? "" : "t" + std::to_string(i), static_cast<std::uint16_t>(i)));
  }
  const std::string file = WriteIndexAfter(2, "", entries);
  EXPECT_EQ(ReadAll(2, file), entries);
  // Created as the concrete class because SlotCount is not part of the base class.
  auto index = std::make_unique<TVEKIntfIndexV2>(0);
  TMemoryStream s;
  Load(s, file);
  index->ReadIndex(s);
  // The reader derives this count: with no body S is 0 and P is 80 * 256 + 4 = 20484, so k = 20480
  // / 256 = 80. The 20 spare slots of the writer's table are not in the file.
  EXPECT_EQ(index->SlotCount(), 80);
}

// For the four zero bytes at the end of the test, the size is 4 and both the end and P are 0,
// which leaves no room for an entry. Version 2 would refuse them, as nothing precedes P to hold S.
TEST(IntfIndexTest, AStreamEndingRightAfterThePositionHoldsNoEntries) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    const std::string file = WriteIndexAfter(version, "NYR37\0\0\0", {});
    EXPECT_TRUE(ReadAll(version, file).empty());
  }
  // Version 1: P alone, pointing at itself.
  EXPECT_TRUE(ReadAll(1, std::string("\x00\x00\x00\x00", 4)).empty());
}

TEST(IntfIndexTest, FactoryAndVersions) {
  EXPECT_EQ(IndexVersionForFormat(1), 1);
  // 35 and 36 lie on either side of the change of layout.
  EXPECT_EQ(IndexVersionForFormat(35), 1);
  EXPECT_EQ(IndexVersionForFormat(36), 2);
  EXPECT_EQ(IndexVersionForFormat(37), 2);
  EXPECT_EQ(NewIntfIndex(1, 3)->IndexVersion(), 1);
  EXPECT_EQ(NewIntfIndex(2, 3)->IndexVersion(), 2);
  EXPECT_EQ(NewIntfIndex(1, 3)->BufferSize(), 3u * 68 + 4);
  EXPECT_EQ(NewIntfIndex(2, 3)->BufferSize(), 3u * 139 + 4);
  ExpectInterfaceError([] { NewIntfIndex(3, 1); }, kErrIndexVersion);
}

TEST(IntfIndexTest, EntryNumbersOutsideTheIndexAreRefused) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    // Two entries make 0 and 1 the valid numbers, so 2 is the first one past the end.
    auto index = NewIntfIndex(version, 2);
    TIndexInfo info;
    ExpectInterfaceError([&] { index->GetEntry(2, info); },
                         std::string(kErrIndexEntryNumber) + "2");
    ExpectInterfaceError([&] { index->GetEntry(-1, info); },
                         std::string(kErrIndexEntryNumber) + "-1");
    ExpectInterfaceError([&] { index->SetEntry(2, info); },
                         std::string(kErrIndexEntryNumber) + "2");
    // An equal count passes; only a higher one is refused.
    index->RequireEntries(2);
    ExpectInterfaceError([&] { index->RequireEntries(3); }, kErrIndexEntryCount);
  }
}

// A damaged end of file: each case edits a valid file with two entries.
struct TDamage {
  // Becomes the name of the test case, so it must be unique and made of letters and digits.
  const char* what;
  // Used both to write the valid file and to read the edited one.
  int version;
  // Receives the whole file and may change bytes or replace it altogether.
  std::function<void(std::string&)> edit;
  const char* read_error;  // nullptr: the read succeeds
  const char* get_error;   // error of GetEntry(1) after a successful read
};

// Overwrites four bytes in place; at + 4 must not exceed the size of s.
void PutU32At(std::string& s, std::size_t at, std::uint32_t v) {
  EncodeFixed32(reinterpret_cast<std::uint8_t*>(&s[at]), v);
}

class IntfIndexDamageTest : public ::testing::TestWithParam<TDamage> {};

TEST_P(IntfIndexDamageTest, GivesAClearError) {
  const TDamage& d = GetParam();
  // In version 2 only the second entry has a target, so the file holds exactly one slot.
  // kV2Entries depends on this.
  std::string file = WriteIndexAfter(
      d.version, std::string(8, 'h'),
      {Info("a.b", 6, 8, "", 1), Info("a.c", 6, 8, d.version == 2 ? "x.a.b" : "", 2, 2)});
  d.edit(file);
  TMemoryStream s;
  Load(s, file);
  auto index = NewIntfIndex(d.version, 0);
  if (d.read_error != nullptr) {
    ExpectInterfaceError([&] { index->ReadIndex(s); }, d.read_error);
    // A failed read must also leave no entries, even when they had been read before the error.
    EXPECT_EQ(index->Count(), 0);
    return;
  }
  index->ReadIndex(s);
  TIndexInfo info;
  // The edits that survive ReadIndex are made in the second entry, so that is the one decoded.
  ExpectInterfaceError([&] { index->GetEntry(1, info); }, d.get_error);
}

// Eight bytes of body, one string slot and the position S: 268.
const std::size_t kV2Entries = 8 + 256 + 4;  // where the entries start in the version-2 case

// Worked values: the version-1 file has 148 bytes, so a P of 148 lies past the end at 144. In
// version 2, S may be at most 268 - 4 = 264, so 268 is refused. The six-byte file has P = 2, which
// is a valid position but leaves no four bytes for S. The slot edit writes 1 at 268 + 139 + 135,
// where only slot 0 exists. The name lengths 59 and 200 exceed 58 and 127.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntfIndexDamageTest,
    ::testing::Values(
        TDamage{"ShorterThanAPosition", 1, [](std::string& f) { f = "abc"; }, kErrIndexTooShort,
                nullptr},
        TDamage{"PositionBeyondTheEnd", 1,
                [](std::string& f) { PutU32At(f, f.size() - 4, static_cast<std::uint32_t>(f.size())); },
                kErrIndexPosition, nullptr},
        TDamage{"PositionHuge", 2,
                [](std::string& f) { PutU32At(f, f.size() - 4, 0xFFFFFFFF); }, kErrIndexPosition,
                nullptr},
        TDamage{"StringTablePositionBehindTheEntries", 2,
                [](std::string& f) { PutU32At(f, kV2Entries - 4, kV2Entries); },
                kErrIndexStringTable, nullptr},
        TDamage{"StringTablePositionHuge", 2,
                [](std::string& f) { PutU32At(f, kV2Entries - 4, 0xFFFFFFF0); },
                kErrIndexStringTable, nullptr},
        TDamage{"VersionTwoPositionLeavesNoRoomForS", 2,
                [](std::string& f) { f = std::string("xx\x02\x00\x00\x00", 6); },
                kErrIndexStringTable, nullptr},
        TDamage{"SlotBeyondTheTable", 2,
                [](std::string& f) { PutU32At(f, kV2Entries + 139 + 135, 0x00000001); },
                nullptr, kErrIndexSlot},
        TDamage{"NameLongerThanItsFieldV1", 1,
                [](std::string& f) { f[8 + 68] = static_cast<char>(59); }, nullptr,
                kErrIndexName},
        TDamage{"NameLongerThanItsFieldV2", 2,
                [](std::string& f) { f[kV2Entries + 139] = static_cast<char>(200); }, nullptr,
                kErrIndexName}),
    [](const auto& info) { return std::string(info.param.what); });

// The first file has two entries and two slots, the second one entry and no slot, so anything kept
// from the first read would show in either count.
TEST(IntfIndexTest, ReadingAgainReplacesTheEntries) {
  auto index = NewIntfIndex(2, 0);
  TMemoryStream s;
  Load(s, WriteIndexAfter(2, "", {Info("a.b", 1, 0, "t.a.b", 1), Info("a.c", 1, 0, "t.a.c", 2)}));
  index->ReadIndex(s);
  Load(s, WriteIndexAfter(2, "", {Info("z.y", 3, 4)}));
  index->ReadIndex(s);
  ASSERT_EQ(index->Count(), 1);
  TIndexInfo info;
  index->GetEntry(0, info);
  EXPECT_EQ(info, Info("z.y", 3, 4, "", kNoTypeId));
  EXPECT_EQ(static_cast<TVEKIntfIndexV2&>(*index).SlotCount(), 0);
}

// Random damage never crashes and fails only with the index's own errors or a short read.
TEST(IntfIndexTest, RandomDamageGivesErrorsOnly) {
  for (int version : {1, 2}) {
    const std::string good = WriteIndexAfter(
        version, "NYR37\0\0\0body",
        {Info("a.b", 6, 8, "t.a.b", 1, 2), Info("a.c", 6, 8), Info("a.d", 6, 8, "t.q.r", 3)});
    const std::string noise = test::Pattern(4096, static_cast<std::uint32_t>(version));
    for (std::size_t round = 0; round < 400; ++round) {
      std::string file = good;
      // One to four bytes are replaced, depending on the round; a position may be hit twice.
      for (std::size_t k = 0; k < 1 + round % 4; ++k) {
        const auto at = static_cast<unsigned char>(noise[(round * 7 + k * 3) % noise.size()]) *
                        static_cast<std::size_t>(noise[(round + k) % noise.size()] & 7);
        file[at % file.size()] = noise[(round * 13 + k) % noise.size()];
      }
      // Every fifth round also shortens the file. The remainder is smaller than the size, so at
      // least one byte is left; round 0 cuts nothing.
      if (round % 5 == 0) file.resize(file.size() - round % file.size());
      TMemoryStream s;
      Load(s, file);
      auto index = NewIntfIndex(version, 0);
      try {
        index->ReadIndex(s);
        // The buffer is allocated from the damaged positions, so this shows that they cannot make
        // it outgrow the file.
        ASSERT_LE(index->BufferSize(), file.size() + 4);
        TIndexInfo info;
        // Decoding belongs to the check, since damaged name lengths and slot numbers are found
        // only here. An exception of a type not caught below fails the test.
        for (std::int32_t i = 0; i < index->Count(); ++i) index->GetEntry(i, info);
      } catch (const TVEKInterfaceError&) {
      } catch (const EReadError&) {
      }
    }
  }
}

}  // namespace
}  // namespace till
