/*
 * Encodes an in-memory model of interface entries and puts the resulting files on disk.
 * BuildLibraryFiles drives the encoding: each entry's header and definition part become one body,
 * the body goes to the library or to its group's body file, and the offset where it starts goes
 * into the index, which is written last. Fields pass through temporary TVEKSymbolDef objects,
 * whose SaveRecord knows the record layout. The format version travels down through these steps
 * and decides what is written. WriteLibraryFile encodes everything before it opens an output, so a
 * model that cannot be encoded leaves the disk unchanged.
 */
#include "common/intf/vekIntfWriter.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "common/base/coding.h"
#include "common/base/rtlstream.h"
#include "common/data/vekSymbolDefs.h"
#include "common/intf/vekIntfIndex.h"
#include "common/transport/fastlzw.h"
#include "platform/file.h"
#include "platform/fileops.h"

namespace till {
namespace {

// The largest value of the 16-bit counts in the file.
constexpr std::size_t kMaxCount = 0xFFFF;
// The bounds below are inclusive: a "First" version already has the field, and a "Last" version
// still has it.
constexpr int kLastFormatWithFullName = 2;
constexpr int kFirstFormatWithKind = 3;
constexpr int kFirstFormatWithTypeId = 6;
constexpr int kFirstFormatWithByte1 = 7;
constexpr int kFirstFormatWithShortTexts = 8;
constexpr int kFirstFormatWithByte2 = 10;
constexpr int kFirstFormatWithByte3 = 11;
constexpr int kLastFormatWithByte3 = 16;
constexpr int kFirstFormatWithText2 = 20;
constexpr int kFirstFormatWithByte4 = 21;
constexpr int kFirstFormatWithCaption = 30;
// Records in interface files are written in full mode with nesting.
constexpr int kRecordLevel = 2;

// Each public encoder calls this itself, since each can be called on its own.
void CheckFormat(int format_version) {
  if (format_version < kOldestFormat || format_version > kNewLibraryFormatVersion) {
    throw EvekIntfWriteError(kErrWriteFormat + std::to_string(format_version));
  }
}

std::string Bytes(TMemoryStream& s) {
  return std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<std::size_t>(s.Size()));
}

// Throws instead of letting the cast wrap: 65536 fields would be written as a count of 0. The
// entry serves the message alone.
std::uint16_t Count16(std::size_t n, const TVekEntryModel& entry) {
  if (n > kMaxCount) throw EvekIntfWriteError(kErrWriteTooManyFields + entry.name);
  return static_cast<std::uint16_t>(n);
}

// A free definition carrying the field (and its nested record), ready for SaveRecord.
std::unique_ptr<TVEKSymbolDef> MakeDef(const TVekFieldModel& f, std::uint8_t group_kind,
                                       int format_version);

// FillRecord and MakeDef call each other, one level of nesting per round, until a record has no
// field with a nested record.
void FillRecord(TVEKSymbolDefs& defs, const TVekRecordModel& r, int format_version) {
  defs.SetLibraryName(r.LibraryName);
  defs.SetFullName(r.FullName);
  defs.SetTypeId(r.TypeId);
  defs.SetKind(r.Kind);
  // A record's own version wins and is passed on to the records inside it. In a format 37 file, a
  // record with 0 is filled as 37; one with 35 is filled as 35, and so are its nested records that
  // have 0.
  const int version = r.FormatVersion != 0 ? r.FormatVersion : format_version;
  defs.SetFormatVersion(static_cast<std::uint16_t>(version));
  for (const TVekFieldModel& f : r.fields) {
    // Owned definitions name their group through the collection's groups.
    defs.Add(MakeDef(f, r.Kind, version)).SetGroupName(f.GroupName);
  }
}

std::unique_ptr<TVEKSymbolDef> MakeDef(const TVekFieldModel& f, std::uint8_t group_kind,
                                       int format_version) {
  // The null owner makes it a free definition, which carries its group's name itself.
  auto d = std::make_unique<TVEKSymbolDef>(nullptr, group_kind);
  d->SetName(f.name);
  d->SetTypeLetter(f.TypeLetter);
  d->SetSize(f.Size);
  d->SetFlags(f.Flags);
  d->SetDecimals(f.Decimals);
  d->SetConstraint(f.Constraint);
  d->SetGroupName(f.GroupName);
  d->SetLookupSource(f.LookupSource);
  d->SetLookupParam1(f.LookupParam1);
  d->SetLookupParam2(f.LookupParam2);
  d->SetLookupParam3(f.LookupParam3);
  d->SetRecordTypeName(f.RecordTypeName);
  d->SetDisplayOrder(f.DisplayOrder);
  d->SetAttrText1(f.AttrText1);
  d->SetAttrText2(f.AttrText2);
  d->SetAttrText3(f.AttrText3);
  d->SetAttrText4(f.AttrText4);
  d->SetAttrText5(f.AttrText5);
  d->SetAttrText6(f.AttrText6);
  d->SetAttrText7(f.AttrText7);
  d->SetAttrText8(f.AttrText8);
  d->SetAttrByte1(f.AttrByte1);
  d->SetAttrByte2(f.AttrByte2);
  d->SetAttrByte3(f.AttrByte3);
  d->SetExpression(f.Expression);
  d->SetExtensionOrigin(f.ExtensionOrigin);
  if (f.nested) {
    if (f.TypeLetter != 'R' || !f.RecordTypeName.empty()) {
      throw EvekIntfWriteError(kErrWriteNested + f.name);
    }
    FillRecord(d->NestedDefs(), *f.nested, format_version);
  }
  return d;
}

// The group index written for f, whose groups are side_groups, numbered from first.
std::uint16_t GroupIndex(const TVekFieldModel& f, const std::vector<TVekGroupModel>& side_groups,
                         std::size_t first, const TVekEntryModel& entry) {
  // An explicit index skips the lookup by name, so a number that matches no group record can be
  // written.
  if (f.group_index >= 0) return static_cast<std::uint16_t>(f.group_index);
  if (f.GroupName.empty()) return kNoGroupIndex;
  for (std::size_t i = 0; i < side_groups.size(); ++i) {
    if (SameTextAscii(side_groups[i].name, f.GroupName)) {
      // Result groups are numbered before parameter groups. With two result groups, first is 2 for
      // a parameter field, so the second parameter group gets 2 + 1 = 3. Of groups with equal
      // names the first one is taken.
      return static_cast<std::uint16_t>(first + i);
    }
  }
  throw EvekIntfWriteError(kErrWriteNoGroup + f.GroupName + kErrWriteNoGroupIn + f.name +
                           " in " + entry.name);
}

void SaveGroup(TStream& s, const TVekGroupModel& g, int format_version) {
  TVEKGroupDef def;
  def.name = g.name;
  def.order = g.order;
  def.group_attr = g.GroupAttr;
  def.kind = g.kind;
  def.attr_byte = g.byte_attr;
  def.attr_text1 = g.text1;
  def.attr_text2 = g.text2;
  def.SaveRecord(s, static_cast<std::uint16_t>(format_version));
}

}  // namespace

// "a.b.c" gives the group "a.b" and Method gives "c". A name without a dot has an empty group and
// is all method.
std::string TVekEntryModel::Group() const {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(0, dot);
}

std::string TVekEntryModel::Method() const {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

std::string FormatTag(int format_version, bool split_bodies) {
  CheckFormat(format_version);
  std::string tag(kFormatTagLetters);
  if (split_bodies) tag[0] = kSplitBodiesMark;
  // Two digits in every case: 37 gives "37" and 6 gives "06". CheckFormat has kept the version
  // within two digits.
  tag += static_cast<char>('0' + format_version / 10);
  tag += static_cast<char>('0' + format_version % 10);
  // The zero byte is part of the string, so size() is 6 and callers write it along with the rest.
  tag += '\0';
  return tag;
}

// The fields follow each other without any marks, so their order and version conditions are the
// format itself; a change to either makes files that a reader of the layout misreads. Format 12,
// for example, has both header bytes and the skip flag but no header_text2, while format 18 has
// the two bytes alone.
std::string EncodeEntryHeader(const TVekEntryModel& entry, int v) {
  CheckFormat(v);
  const TVekTextWidth w1 = v < kFirstFormatWithShortTexts ? TVekTextWidth::kWide
                                                          : TVekTextWidth::kShort;
  const TVekTextWidth w2 = v < kFirstFormatWithShortTexts ? TVekTextWidth::kWide
                                                          : TVekTextWidth::kLong;
  TMemoryStream s;
  if (v <= kLastFormatWithFullName) {
    WriteU8(s, 0);
    WriteVekText(s, w1, entry.name);
  }
  WriteVekText(s, w1, entry.Group());
  WriteVekText(s, w1, entry.Method());
  WriteVekText(s, TVekTextWidth::kWide, "");
  WriteVekText(s, w1, entry.header_text1);
  WriteU16(s, Count16(entry.result.size(), entry));
  WriteU16(s, Count16(entry.params.size(), entry));
  // Has to agree with EncodeDefinitionPart, which writes no group records in these old formats.
  // Groups in the model are then not counted, as a reader would look for records that are not
  // there.
  const std::size_t groups = v >= kFirstFormatWithGroupRecords
                                 ? entry.result_groups.size() + entry.param_groups.size()
                                 : 0;
  WriteU16(s, Count16(groups, entry));
  if (v >= kFirstFormatWithKind) WriteU8(s, entry.kind);
  if (v >= kFirstFormatWithTypeId) WriteU16(s, entry.TypeId);
  if (v >= kFirstFormatWithByte1) WriteU8(s, entry.header_byte1);
  if (v >= kFirstFormatWithByte2) WriteU8(s, entry.header_byte2);
  if (v >= kFirstFormatWithByte3 && v <= kLastFormatWithByte3) WriteU8(s, entry.skip_flag);
  if (v >= kFirstFormatWithText2) WriteVekText(s, w2, entry.header_text2);
  if (v >= kFirstFormatWithByte4) WriteU8(s, entry.header_byte4);
  if (v >= kFirstFormatWithCaption) WriteVekText(s, w2, entry.Caption);
  return Bytes(s);
}

std::string EncodeDefinitionPart(const TVekEntryModel& entry, int v) {
  CheckFormat(v);
  const auto version = static_cast<std::uint16_t>(v);
  TMemoryStream s;
  const bool group_records = v >= kFirstFormatWithGroupRecords;
  if (group_records) {
    // Called for its check alone, as this function can be used without EncodeEntryHeader. At most
    // 65535 groups pass, so the highest index is 65534 and cannot be mistaken for 0xFFFF, which
    // means no group.
    Count16(entry.result_groups.size() + entry.param_groups.size(), entry);
    // Result groups before parameter groups: the indexes worked out below count on this order.
    for (const TVekGroupModel& g : entry.result_groups) SaveGroup(s, g, v);
    for (const TVekGroupModel& g : entry.param_groups) SaveGroup(s, g, v);
  }
  for (const TVekFieldModel& f : entry.result) {
    const std::uint16_t group =
        group_records ? GroupIndex(f, entry.result_groups, 0, entry) : kNoGroupIndex;
    MakeDef(f, kKindResult, v)->SaveRecord(s, version, kModeFull, kRecordLevel, group);
  }
  for (const TVekFieldModel& f : entry.params) {
    // The size of result_groups is the number of the first parameter group.
    const std::uint16_t group =
        group_records ? GroupIndex(f, entry.param_groups, entry.result_groups.size(), entry)
                      : kNoGroupIndex;
    MakeDef(f, kKindRecord, v)->SaveRecord(s, version, kModeFull, kRecordLevel, group);
  }
  return Bytes(s);
}

// Empty input gives just the closing zero length. Input one byte longer than kMaxBlockInput gives
// two chunks, the second made from a single byte.
std::string EncodeChunkSequence(std::string_view bytes) {
  std::string out;
  std::vector<std::uint8_t> block(kMaxBlockOutput);
  std::vector<std::uint16_t> table(kHashTableSize);
  for (std::size_t at = 0; at < bytes.size(); at += kMaxBlockInput) {
    const std::size_t n = std::min(kMaxBlockInput, bytes.size() - at);
    const std::uint16_t len =
        CompressBlock(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), n, block.data(),
                      table.data());
    // The length comes first because the block does not tell where it ends.
    std::uint8_t prefix[2];
    EncodeFixed16(prefix, len);
    out.append(reinterpret_cast<const char*>(prefix), 2);
    out.append(reinterpret_cast<const char*>(block.data()), len);
  }
  // A reader stops at the first zero length, so this ends the sequence, and what follows can be a
  // sequence of its own.
  out.append(2, '\0');
  return out;
}

std::string EncodeEntryBody(const TVekEntryModel& entry, int v) {
  const std::string header = EncodeEntryHeader(entry, v);
  const std::string defs = EncodeDefinitionPart(entry, v);
  // The older formats have no separator: the definitions start where the last header field ends.
  if (v < kFirstChunkedVersion) return header + defs;
  // Compressed apart, each with its own closing length, so the header can be expanded without the
  // definitions.
  return EncodeChunkSequence(header) + EncodeChunkSequence(defs);
}

TVekLibraryFiles BuildLibraryFiles(const TVekLibraryModel& model) {
  const int v = model.format_version;
  CheckFormat(v);
  const std::size_t n = model.entries.size();
  // Checked before n is cast to the 16-bit count and used to size the index.
  if (n > kMaxCount) throw EvekIntfWriteError(kErrWriteTooManyEntries + std::to_string(n));

  TVekLibraryFiles files;
  TMemoryStream lib;
  const std::string tag = FormatTag(v, model.split_bodies);
  lib.WriteBuffer(tag.data(), static_cast<std::int32_t>(tag.size()));
  WriteU16(lib, static_cast<std::uint16_t>(n));

  std::unique_ptr<TVEKIntfIndex> index =
      NewIntfIndex(IndexVersionForFormat(v), static_cast<std::int32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const TVekEntryModel& e = model.entries[i];
    const std::string body = EncodeEntryBody(e, v);
    std::size_t offset;
    if (!model.split_bodies) {
      // Taken before the body is written, so it is where the body starts. The first one is at 8,
      // after the 6-byte tag and the 2-byte count.
      offset = static_cast<std::size_t>(lib.Position());
      lib.WriteBuffer(body.data(), static_cast<std::int32_t>(body.size()));
    } else {
      const std::string group = e.Group();
      // Spellings that differ only in case share one body file, named by the first. The list stays
      // in order of first use.
      auto it = std::find_if(files.bodies.begin(), files.bodies.end(),
                             [&](const auto& b) { return SameTextAscii(b.first, group); });
      // Inserting may move the vector's elements, so the iterator returned by insert is the one to
      // go on with.
      if (it == files.bodies.end()) it = files.bodies.insert(files.bodies.end(), {group, ""});
      // Counts from the start of the group's own file: 0 for its first entry, then the total size
      // of the bodies before.
      offset = it->second.size();
      it->second += body;
    }
    // Has to come before the cast below, which would cut a larger offset without notice.
    if (offset > UINT32_MAX) throw EvekIntfWriteError(kErrWriteTooLarge);
    TIndexInfo info;
    info.name = e.name;
    info.skip_flag = e.skip_flag;
    info.kind = e.kind;
    info.offset = static_cast<std::uint32_t>(offset);
    info.ext_target = e.ext_target;
    info.TypeId = e.TypeId;
    info.ext_mode = e.ext_mode;
    // Index slot i belongs to body i, so the index keeps the order of the entries.
    index->SetEntry(static_cast<std::int32_t>(i), info);
  }
  // This is where the index will start, after the last body.
  if (lib.Position() > UINT32_MAX) throw EvekIntfWriteError(kErrWriteTooLarge);
  index->WriteIndex(lib);
  files.library = Bytes(lib);
  return files;
}

std::string BodyFilePath(const std::string& library_path, const std::string& group) {
  const std::size_t sep = library_path.find_last_of("/\\");
  const std::size_t dot = library_path.rfind('.');
  const std::size_t cut =
      dot != std::string::npos && (sep == std::string::npos || dot > sep) ? dot
                                                                         : library_path.size();
  return library_path.substr(0, cut) + "." + group + kBodyExt;
}

namespace {

// The new content of path, written to a temporary beside it; Commit puts it in place.
std::unique_ptr<plat::TFileReplacement> WriteReplacement(const std::string& path,
                                                         const std::string& bytes) {
  auto out = std::make_unique<plat::TFileReplacement>(path);
  for (std::size_t at = 0; at < bytes.size();) {
    // Write takes a 32-bit count, so the content goes out in pieces of at most 1 MiB. 3,000,000
    // bytes take two full pieces and one of 902,848. Empty content skips the loop.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size() - at, 1 << 20));
    out->Output().Write(bytes.data() + at, n);
    at += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

void WriteLibraryFile(const TVekLibraryModel& model, const std::string& path) {
  const TVekLibraryFiles files = BuildLibraryFiles(model);
  // Every spelling of a group gets the file: on a file system that tells case apart, the
  // library looks for the body file under the spelling of each entry's own group.
  // Every file is written beside its place first, and only when all are written do they take
  // their places, the library last: a failure leaves the old files and no temporaries.
  std::vector<std::string> written;
  std::vector<std::unique_ptr<plat::TFileReplacement>> outputs;
  for (const TVekEntryModel& e : model.entries) {
    if (!model.split_bodies) break;
    const std::string group = e.Group();
    // Compared exactly, unlike the search below: entries in "Eventos" and "eventos" get two files
    // with the same shared bytes.
    if (std::find(written.begin(), written.end(), group) != written.end()) continue;
    written.push_back(group);
    // Finds a match for every group, since BuildLibraryFiles made a body for each entry of this
    // same model; that is why the result is used without a check.
    const auto body = std::find_if(files.bodies.begin(), files.bodies.end(),
                                   [&](const auto& b) { return SameTextAscii(b.first, group); });
    outputs.push_back(WriteReplacement(BodyFilePath(path, group), body->second));
  }
  outputs.push_back(WriteReplacement(path, files.library));
  for (const auto& out : outputs) out->Commit();
}

// Repeats the walk of WriteLibraryFile without encoding anything, so the two have to change
// together: the same exact comparison of spellings and the same order, with the library last.
std::vector<std::string> LibraryFilePaths(const TVekLibraryModel& model, const std::string& path) {
  std::vector<std::string> paths;
  if (model.split_bodies) {
    std::vector<std::string> groups;
    for (const TVekEntryModel& e : model.entries) {
      const std::string group = e.Group();
      if (std::find(groups.begin(), groups.end(), group) != groups.end()) continue;
      groups.push_back(group);
      paths.push_back(BodyFilePath(path, group));
    }
  }
  paths.push_back(path);
  return paths;
}

}  // namespace till
