#pragma once
// The argument text with which the loader starts the station program.

#include <string>
#include <vector>

namespace till::tillboot {

// The text passed to the program named by args[1], from the loader's own arguments (args[0]
// is the loader itself).  Starting at args[1], the first argument that does not begin with
// "-" is found (args[1] when every one does); each argument after it is added as a double
// quote, the argument, a double quote and one blank.  Fewer than two arguments, or none after
// the one found, give an empty text.
//
// A double quote inside an argument is written as \" and the backslashes in front of a double
// quote (the closing one included) are doubled, so that the started program's command-line
// parser gives every argument back unchanged (platform/cmdline.h SplitCommandLine); any other
// argument stands between the quotes exactly as it came.
std::string BuildArgumentText(const std::vector<std::string>& args);

}  // namespace till::tillboot
