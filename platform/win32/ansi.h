// The programs' "A" strings are in the ANSI code page; the stand-in takes
// it as Latin-1 (the only byte above 0x7F the programs use is 0xAE, "®").
// The registry keeps UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

std::string ansiToUtf8(std::string_view ansi);
// Characters outside Latin-1 become '?'.
std::string utf8ToAnsi(std::string_view utf8);
std::string upperAscii(std::string text);

}  // namespace win32
