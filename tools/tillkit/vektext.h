#pragma once
// The text form of an interface library (docs/vekfiles.md): what "tillkit vek build" compiles
// and "tillkit vek dump" prints.  Both sides share the writer's model (common/intf/vekIntfWriter.h).
//
// The text is UTF-8; its texts become Windows-1252 bytes (a character outside that code page
// is an error), and "\xNN" in a quoted text stands for the byte NN.  PrintVekText writes
// printable Windows-1252 characters as UTF-8 and every other byte as "\xNN", so that printing
// and parsing give back the same bytes.

#include <stdexcept>
#include <string>
#include <string_view>

#include "common/intf/vekIntfWriter.h"

namespace till::tillkit {

// A text that is not a valid library description: "line N: ..." for the syntax,
// "entry NAME: ..." for a description the file format cannot hold.
class EvekTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses and checks source (CheckLibrary) and brings the model into the form a file read back
// gives (NormalizeLibrary); the entries come back in key order (SortEntries).
// Throws EvekTextError.
TVekLibraryModel ParseVekText(std::string_view source);

// The library file at path (any format, single or split) as the interface library loads it
// (common/intf/vekIntf.h: opened by its path, outside any registry, so that no extension is merged
// into its entries), entries in key order.  Throws what the interface library throws.
TVekLibraryModel LoadLibraryModel(const std::string& path);

// The text of model, entries in the model's order, attributes at their default left out.
std::string PrintVekText(const TVekLibraryModel& model);

// Entries in the order of their keys: the name upper-cased (ASCII letters), byte by byte.
void SortEntries(TVekLibraryModel& model);

// What reading a written file does to a field, done beforehand: letter "+" sets flag 0x400,
// flag 0x1000 is set exactly when ExtensionOrigin is not empty, and in format 3 a Constraint
// "NOT NULL" becomes flag 0x10.
void NormalizeLibrary(TVekLibraryModel& model);

// Refuses what would not read back as written: a format outside 1..37; an entry name without
// group or method, longer than the index holds, or used twice (without regard to case); an
// extension target below format 36 or an extension mode above 2; a parameter group of kind 0;
// a field whose group has no group record on its side (format 9 and above); a nested record on
// a field that is not R, has a RecordTypeName, or in a format below 35; a RecordTypeName or
// nested FullName that reading would qualify (QualifyName of vekSymbolDefs.h); an
// ExtensionOrigin below format 24; a text longer than its length prefix holds; more than
// 65535 entries, fields or groups.  Throws EvekTextError.
void CheckLibrary(const TVekLibraryModel& model);

}  // namespace till::tillkit
