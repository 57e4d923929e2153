#pragma once
// Whether a standard stream is a terminal, so that a command-line program draws progress
// there and writes plain lines to a pipe or a file.

namespace picserver {

bool StandardErrorIsTerminal();

}  // namespace picserver
