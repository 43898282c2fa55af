// How a program's command line becomes its arguments: the C runtime's rule
// that every program of the platform starts with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace win32 {

// Splits `commandLine` into arguments: blanks (space, tab) separate them
// outside quotes; a double quote starts or ends a quoted run and is
// dropped; inside a quoted run a doubled quote gives one quote; 2n
// backslashes before a quote give n backslashes (the quote then acts as a
// quote), 2n+1 give n backslashes and a literal quote; other backslashes
// are literal.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

}  // namespace win32
