/*
 * Splits a command line into arguments by the C runtime's quoting rules. It scans one character at
 * a time, and a quoted flag lasts across quote marks inside one argument, so a"b c"d is one
 * argument, ab cd.
 */
#include "platform/win32/command_line.h"

namespace win32 {

std::vector<std::string> splitCommandLine(std::string_view line) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    const std::size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (true) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) break;
        std::string argument;
        bool quoted = false;
        while (i < n && (quoted || !blank(line[i]))) {
            if (line[i] == '\\') {
                std::size_t slashes = 0;
                while (i < n && line[i] == '\\') {
                    ++slashes;
                    ++i;
                }
                // With a quote next, three backslashes give one backslash and a literal quote,
                // which is consumed. Two backslashes give one backslash, and the quote is left for
                // the quote branch below.
                if (i < n && line[i] == '"') {
                    argument.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        argument.push_back('"');
                        ++i;
                    }
                } else {
                    // Backslashes that are not followed by a quote are kept as they are, so a\\b
                    // stays a\\b.
                    argument.append(slashes, '\\');
                }
                continue;
            }
            if (line[i] == '"') {
                // Inside a quoted run, "" gives one quote and the run stays open.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    argument.push_back('"');
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            argument.push_back(line[i]);
            ++i;
        }
        // A bare "" still pushes an argument, which is empty.
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

}  // namespace win32
