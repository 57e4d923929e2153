#include "platform/process.h"

#include <windows.h>
// After windows.h, which they need.
#include <tlhelp32.h>

#include <atomic>
#include <utility>

#include "common/paths.h"
#include "common/text.h"
#include "platform/windows_handle.h"
#include "platform/windows_service.h"

namespace picserver {

namespace {

std::string Utf8(const std::wstring& wide) { return Utf8FromPath(std::filesystem::path(wide)); }

// A stop request reaches a server process through an event named after its pid: Ctrl+C,
// the console closing, the Service Control Manager's stop and TerminateProcessById all
// set it, and TStopSignals::Wait takes it.
std::wstring StopEventName(std::uint32_t pid) { return L"Local\\picserver-stop-" + std::to_wstring(pid); }

HANDLE OwnStopEvent() {
  // Auto-reset: each request is taken once, like a signal by sigtimedwait.
  static const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, StopEventName(::GetCurrentProcessId()).c_str());
  return event;
}

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::SetEvent(OwnStopEvent());
      return TRUE;
    default:
      return FALSE;
  }
}

// One argument as CommandLineToArgvW and the C runtime read it back.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != argument.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == argument.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

}  // namespace

std::string LocalHostName() {
  wchar_t name[256] = {};
  DWORD size = 255;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return "localhost";
  return Utf8(std::wstring(name, size));
}

std::string GetProcessImagePath(std::uint32_t pid) {
  TOwnedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return {};
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!::QueryFullProcessImageNameW(process.Get(), 0, buffer.data(), &size)) return {};
  buffer.resize(size);
  return Utf8(buffer);
}

std::filesystem::path OwnExecutablePath() {
  std::wstring buffer(32768, L'\0');
  const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (size == 0 || size >= buffer.size()) return {};
  buffer.resize(size);
  return std::filesystem::path(buffer);
}

bool FindOtherInstance(const std::string& exePath, std::uint32_t& ioProcessId) {
  const std::string wanted = UpperAscii(exePath);
  TOwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more; more = ::Process32NextW(snapshot.Get(), &entry)) {
    const std::uint32_t pid = entry.th32ProcessID;
    if (pid == 0 || pid == ioProcessId) continue;
    const std::string path = GetProcessImagePath(pid);
    if (!path.empty() && UpperAscii(path) == wanted) {
      ioProcessId = pid;
      return true;
    }
  }
  return false;
}

bool TerminateProcessById(std::uint32_t pid) {
  if (pid == 0) return false;
  // A server of ours stops safely on its stop event; any other process is ended.
  TOwnedHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, StopEventName(pid).c_str()));
  if (event) return ::SetEvent(event.Get()) != 0;
  TOwnedHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  return process && ::TerminateProcess(process.Get(), 1) != 0;
}

void ReExecuteProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                      std::string& oError, int keep) {
  // A service's successor is started by the Service Control Manager, which alone can
  // (the failure actions InstallService sets); the lock goes with this process.
  EndServiceForRestart();
  // Windows has no exec: the successor is started with only the kept handle and the
  // standard ones inherited, and this process ends once it runs.
  std::wstring line;
  AppendQuoted(line, program.wstring());
  for (const auto& argument : arguments) AppendQuoted(line, PathFromUtf8(argument).wstring());
  std::vector<HANDLE> inherited;
  if (keep >= 0) inherited.push_back(HandleOfDescriptor(keep));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  const DWORD standard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE* targets[] = {&startup.StartupInfo.hStdInput, &startup.StartupInfo.hStdOutput, &startup.StartupInfo.hStdError};
  for (int i = 0; i < 3; ++i) {
    const HANDLE handle = ::GetStdHandle(standard[i]);
    *targets[i] = handle;
    if (handle && handle != INVALID_HANDLE_VALUE &&
        ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      inherited.push_back(handle);
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attributes(size);
  startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size)) {
    oError = LastWindowsError().message();
    return;
  }
  if (!inherited.empty())
    ::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  PROCESS_INFORMATION started{};
  const BOOL ok = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE,
                                   EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &started);
  const std::error_code error = ok ? std::error_code() : LastWindowsError();
  ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!ok) {
    oError = error.message();
    return;
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  ::ExitProcess(0);
}

TStopSignals::TStopSignals(bool aReload) : FReload(aReload) {
  OwnStopEvent();
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

TStopSignals::~TStopSignals() { ::SetConsoleCtrlHandler(OnConsoleControl, FALSE); }

bool TStopSignals::Wait(std::chrono::milliseconds timeout) {
  const auto wait =
      static_cast<DWORD>(std::max<std::int64_t>(0, std::min<std::int64_t>(timeout.count(), INFINITE - 1)));
  return ::WaitForSingleObject(OwnStopEvent(), wait) == WAIT_OBJECT_0;
}

// There is no reload request on Windows (no SIGHUP); a restart of the service re-reads.
bool TStopSignals::TakeReload() { return std::exchange(FReloadRequested, false); }

void TStopSignals::Raise() { ::SetEvent(OwnStopEvent()); }

}  // namespace picserver
