// What the Wine runner offers beyond the Runner interface: Windows programs
// of the build other than the counter, run under Wine in the runner's own
// prefix, with the registry that the runner has in use.
#pragma once

#include <string>
#include <vector>

#include "tools/testing/e2e.h"

namespace e2e {

// A whole Windows command line, program name included, for the program (or
// another Windows program of the build).
RunResult RunWindowsCommandLine(const std::string& application, const std::string& commandLine,
                                const RunOptions& options = {});
// A Windows program of the build with plain arguments, run again after a
// start that Wine spoilt.
RunResult RunWindowsProgram(const std::vector<std::string>& argv);
// A Windows program with plain arguments (argv[0] a host path), the extra
// environment and the given standard input, with the registry in use (as
// nobody where options.unprivileged asks it and the tests run as root);
// repeated only after a start that Wine spoilt, which does nothing.
RunResult RunWindowsProgram(const std::vector<std::string>& argv, const RunOptions& options,
                            const std::string& input = "");
// Host path of a file of the Windows build ("app/lumeno.exe").
std::string WindowsBuildFile(const std::string& relative);
// Host path of a path that a Windows program of the runner's prefix gave:
// Z:\tmp\x is /tmp/x, C:\users\... lies inside the prefix.
std::string WindowsHostPath(const std::string& windowsPath);

}  // namespace e2e
