#pragma once
// The settings editor's save: the values of section CLIENT written into the settings file in
// one piece.  Every other section, key and comment of the file stays as it was; the new content
// goes to a temporary file beside it that replaces the file only once it is whole on the disk,
// so a failure or a crash leaves the old file, never half of one.

#include <string>
#include <utility>
#include <vector>

namespace till::tillparams {

// Writes (key, value) of section CLIENT into the file at path, in order, creating the file
// when it is missing.  Throws plat::EIniFileError for a value that cannot be stored (a line
// break) and plat::EOSError when the file cannot be written; the file is then unchanged.
void SaveClientSettings(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& writes);

}  // namespace till::tillparams
