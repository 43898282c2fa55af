// The install helper: takes a keyword, a hardware ID and an INF name from
// its command line, picks the folder of the package from the keyword, and
// installs the package with the package installer. It exits with 0 after
// any install attempt and with -1 for a bad command line.
#pragma once

#include <string>
#include <vector>

inline constexpr int kHelperBadCommandLine = -1;

// "DriverPath" of HKCU, else of HKLM, with its last component replaced by
// "Drivers"; the default folder when there is none that can be used.
std::string GetDriverPath();

// The program's main: `arguments` is its argv (the program path first).
int qzInstallHelperMain(const std::vector<std::string>& arguments);
