/*
 * Runs the program under the Windows Service Control Manager and registers or removes it there.
 * RunAsService stores the body's address and gives its thread to the dispatcher, which has
 * ServiceMain run the body on another thread; OnControl passes a stop request on through
 * TStopSignals, and the body's return leads to the stopped report and the result. State changes
 * from the server, the control handler and ServiceMain meet in SetStatus, which fills one status
 * record under a lock. Until ServiceMain has registered the handler, state reports do nothing.
 */
#include <windows.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "common/paths.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/windows_handle.h"
#include "platform/windows_service.h"

namespace picserver {

namespace {

const std::wstring kWideServiceName = L"picserverd";
constexpr const wchar_t* kDisplayName = L"picserver picture server";
constexpr const wchar_t* kDescription =
    L"Receives pictures over the upload port, files them in the catalogue and serves them over HTTP.";
// How long the manager waits between the reports of a starting or stopping service.
constexpr DWORD kWaitHintMs = 30'000;

// Closes a manager or service handle at the end of its scope, also when the install or removal
// below throws. The service's handle is declared after the manager's and so is closed first.
class TServiceHandle {
 public:
  explicit TServiceHandle(SC_HANDLE handle) : FHandle(handle) {}
  ~TServiceHandle() {
    if (FHandle) ::CloseServiceHandle(FHandle);
  }
  TServiceHandle(const TServiceHandle&) = delete;
  TServiceHandle& operator=(const TServiceHandle&) = delete;
  explicit operator bool() const { return FHandle != nullptr; }
  SC_HANDLE Get() const { return FHandle; }

 private:
  SC_HANDLE FHandle;
};

// Reads the thread's last error, so it must follow the failed call before another call can replace
// that error.
std::runtime_error ManagerError(const std::string& what) {
  return std::runtime_error(what + ": " + LastWindowsError().message());
}

// One argument as CommandLineToArgvW reads it back.
std::wstring Quoted(const std::wstring& argument) {
  // An empty argument is quoted too, since without quotes it would vanish from the line.
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    if (c == L'"') out += L'\\';
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// What RunAsService shares with the manager's threads.
std::mutex GStatusLock;
SERVICE_STATUS_HANDLE GStatusHandle = nullptr;  // guarded by GStatusLock
SERVICE_STATUS GStatus{};                       // guarded by GStatusLock
std::atomic<bool> GRunning{false};
// Points at the caller's function, not at a copy; RunAsService waits in the dispatcher while
// ServiceMain uses it.
const std::function<int()>* GBody = nullptr;
int GResult = 0;

void SetStatus(DWORD state, DWORD exitCode = NO_ERROR, DWORD serviceCode = 0) {
  std::lock_guard lock(GStatusLock);
  if (!GStatusHandle) return;
  GStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  GStatus.dwCurrentState = state;
  // Stop and shutdown are accepted only while running, so the manager sends neither during a start
  // or a stop.
  GStatus.dwControlsAccepted = state == SERVICE_RUNNING ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
  // A nonzero serviceCode takes the place of exitCode: with 1 the manager gets
  // ERROR_SERVICE_SPECIFIC_ERROR and the code 1.
  GStatus.dwWin32ExitCode = serviceCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : exitCode;
  GStatus.dwServiceSpecificExitCode = serviceCode;
  GStatus.dwWaitHint = (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ? kWaitHintMs : 0;
  // Each pending report raises the checkpoint, which shows the manager that work goes on: two in a
  // row from 0 give 1 and 2.
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
    ++GStatus.dwCheckPoint;
  else
    GStatus.dwCheckPoint = 0;
  ::SetServiceStatus(GStatusHandle, &GStatus);
}

DWORD WINAPI OnControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // The same safe stop as Ctrl+C or SIGTERM: the body's TStopSignals::Wait returns.
      SetStatus(SERVICE_STOP_PENDING);
      // Raised after the pending report, so that the stopped report of a body woken by it cannot
      // be overtaken.
      TStopSignals::Raise();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  {
    // Held across the registration, so that a control arriving at once waits in SetStatus until
    // GStatusHandle is stored.
    std::lock_guard lock(GStatusLock);
    GStatusHandle = ::RegisterServiceCtrlHandlerExW(kWideServiceName.c_str(), OnControl, nullptr);
    if (!GStatusHandle) return;
  }
  GRunning = true;
  SetStatus(SERVICE_START_PENDING);
  // An exception must not leave a function called by the system; it is logged and becomes the
  // result 1.
  try {
    GResult = (*GBody)();
  } catch (const std::exception& e) {
    ReportStartFailure(e.what());
    GResult = 1;
  }
  // Comes after GResult is written, because the dispatcher may return once the service is stopped.
  // A result of 3 is reported as a failure with code 3; 0 is a normal end, after which the manager
  // does not restart the service.
  SetStatus(SERVICE_STOPPED, GResult == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR,
            GResult == 0 ? 0 : static_cast<DWORD>(GResult));
}

}  // namespace

void InstallService(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = Quoted(program.wstring());
  for (const auto& argument : arguments) line += L" " + Quoted(PathFromUtf8(argument).wstring());
  TServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) throw ManagerError("cannot open the Service Control Manager (run as an administrator)");
  TServiceHandle service(::CreateServiceW(manager.Get(), kWideServiceName.c_str(), kDisplayName, SERVICE_ALL_ACCESS,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                          line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) throw ManagerError("cannot create the service picserverd");
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
  ::ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_DESCRIPTION, &description);
  // Started again 5 s after any failure, an exit with an error code included (the daily
  // restart ends the process with one); the count of failures resets after a day.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
  // The last action repeats, so the third failure and later ones within the reset period wait 60
  // s.
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!::ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
    throw ManagerError("cannot set the service's restart on failure");
  // Without this flag the manager would act only on a process that ends without reporting
  // SERVICE_STOPPED, and both ServiceMain and EndServiceForRestart report it.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  ::ChangeServiceConfig2W(service.Get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
  // The event log's source, so that the viewer files the start failures under its name.
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\picserverd",
                        0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
    ::RegCloseKey(key);
  }
}

void UninstallService() {
  TServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) throw ManagerError("cannot open the Service Control Manager (run as an administrator)");
  TServiceHandle service(::OpenServiceW(manager.Get(), kWideServiceName.c_str(), SERVICE_STOP | DELETE));
  if (!service) {
    if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return;
    throw ManagerError("cannot open the service picserverd");
  }
  // A service that is already stopped refuses the stop, so its result is ignored. The deletion
  // takes effect once the service has stopped and its open handles are closed.
  SERVICE_STATUS status{};
  ::ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
  if (!::DeleteService(service.Get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
    throw ManagerError("cannot remove the service picserverd");
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\picserverd");
}

std::optional<int> RunAsService(const std::function<int()>& body) {
  GBody = &body;
  // The entry of nulls ends the table.
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(kWideServiceName.c_str()), ServiceMain}, {nullptr, nullptr}};
  // Returns when the service has stopped; fails at once in a process the manager did not start.
  if (!::StartServiceCtrlDispatcherW(table)) return std::nullopt;
  return GResult;
}

bool RunningAsService() { return GRunning; }

void ReportStartFailure(std::string_view text) {
  const HANDLE source = ::RegisterEventSourceW(nullptr, kWideServiceName.c_str());
  if (!source) return;
  const std::wstring wide = PathFromUtf8(std::string(text)).wstring();
  const wchar_t* strings[] = {wide.c_str()};
  ::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(source);
}

// Called by the server at its own pace; in a console process GRunning stays false and the call has
// no effect.
void ReportServiceState(TServiceState state) {
  if (!GRunning) return;
  switch (state) {
    case TServiceState::Starting:
      SetStatus(SERVICE_START_PENDING);
      break;
    case TServiceState::Running:
      SetStatus(SERVICE_RUNNING);
      break;
    case TServiceState::Stopping:
      SetStatus(SERVICE_STOP_PENDING);
      break;
  }
}

// The stopped report carries a failure code, so that the manager's restart actions start the
// service anew. The process then ends without returning to the body; outside a service the call
// returns and the caller goes on.
void EndServiceForRestart() {
  if (!GRunning) return;
  SetStatus(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, kDailyRestartExitCode);
  ::ExitProcess(kDailyRestartExitCode);
}

}  // namespace picserver
