// From a process command line to the command-line tail that the application
// keeps: the program name and the white space after it are skipped.
#pragma once

namespace framework {

// isLeadByte tells whether a byte starts a double-byte character, so that a
// trail byte inside a quoted program name is never taken for its closing quote.
const char* SkipProgramName(const char* commandLine, bool (*isLeadByte)(unsigned char));

}  // namespace framework
