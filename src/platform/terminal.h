#pragma once
// Whether a standard stream is a terminal, so that a command-line program draws progress
// there and writes plain lines to a pipe or a file; and reading a secret from one.

#include <optional>
#include <string>
#include <string_view>

namespace picserver {

bool StandardErrorIsTerminal();
bool StandardInputIsTerminal();

// Writes prompt to standard error and reads one line from standard input, a terminal,
// without echoing it; the line without its end. Nothing at the end of input, or when
// standard input is no terminal.
std::optional<std::string> ReadHiddenLine(std::string_view prompt);

}  // namespace picserver
