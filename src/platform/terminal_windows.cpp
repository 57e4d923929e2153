/*
 * Answers the terminal questions through the C runtime, and reads a secret from the console with
 * echo off, restoring the saved mode before the text is converted to UTF-8.
 */
#include "platform/terminal.h"

#include <windows.h>

#include <io.h>

#include <cstdio>

namespace picserver {

bool StandardErrorIsTerminal() { return ::_isatty(::_fileno(stderr)) != 0; }
bool StandardInputIsTerminal() { return ::_isatty(::_fileno(stdin)) != 0; }

std::optional<std::string> ReadHiddenLine(std::string_view prompt) {
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  // GetConsoleMode fails for a pipe or a file, so this also refuses input that is no console.
  if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &saved)) return std::nullopt;
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  ::SetConsoleMode(input, (saved | ENABLE_LINE_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  // UTF-16 from the console, so that a password of any script reads as typed.
  std::wstring line;
  bool ended = false;
  wchar_t c;
  DWORD got = 0;
  while (::ReadConsoleW(input, &c, 1, &got, nullptr) && got == 1) {
    if (c == L'\n') {
      ended = true;
      break;
    }
    // Enter arrives as CR and LF: the CR is dropped here and the LF ends the loop.
    if (c != L'\r') line.push_back(c);
  }
  ::SetConsoleMode(input, saved);
  std::fputs("\n", stderr);
  if (!ended && line.empty()) return std::nullopt;
  // The first call only measures: "é" is one UTF-16 unit but needs two bytes.
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace picserver
