// The counter under a job object: started suspended, put into a job that
// kills every process in it when its last handle closes, then let go. A
// time-out or a stop ends the whole job, and RunChild returns only when
// nothing of it runs any more; should the bridge itself be ended, the job's
// handle closes with it and takes the counter along.
#include <windows.h>

#include <string>
#include <vector>

#include "tools/bridge/cgi_bridge.h"
#include "tools/bridge/child_process.h"
#include "tools/bridge/std_handles-win32.h"

namespace cgi {

namespace {

constexpr DWORD kEndWaitMs = 5000;  // for a job that was told to end
constexpr std::size_t kMaxCommandLine = 32767;

volatile LONG g_stop = 0;
HANDLE g_stopEvent = nullptr;

// Ctrl+C, Ctrl+Break, and the console's close: recorded, never obeyed at
// once, so that the counter is ended before the bridge goes.
BOOL WINAPI OnConsoleEvent(DWORD) {
  ::InterlockedExchange(&g_stop, 1);
  if (g_stopEvent) ::SetEvent(g_stopEvent);
  return TRUE;
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() {
    if (h_) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HANDLE h_;
};

HANDLE OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileA("NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// The bridge's standard error, for the counter to inherit: the server's log,
// unless it is the response itself.
HANDLE InheritableStdErr() {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  HANDLE copy = nullptr;
  if (err == nullptr || err == INVALID_HANDLE_VALUE || StdErrIsResponse() ||
      !::DuplicateHandle(::GetCurrentProcess(), err, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return OpenNul(GENERIC_WRITE);
  return copy;
}

// Ends what is left in the job and waits, with a bound, until none of it runs.
void EndJob(HANDLE job, HANDLE process) {
  ::TerminateJobObject(job, 1);
  ::WaitForSingleObject(process, kEndWaitMs);
  const ULONGLONG deadline = ::GetTickCount64() + kEndWaitMs;
  for (;;) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr) ||
        info.ActiveProcesses == 0 || ::GetTickCount64() >= deadline)
      return;
    ::Sleep(10);
  }
}

}  // namespace

void InstallStopHandlers() {
  if (g_stopEvent == nullptr) g_stopEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StopRequested() { return g_stop != 0; }

ChildResult RunChild(const std::string& program, const std::vector<std::string>& args, long timeoutMs) {
  ChildResult result;
  if (StopRequested()) {
    result.end = ChildEnd::stopped;
    return result;
  }
  std::string line = WindowsCommandLine(args);
  if (line.size() >= kMaxCommandLine) {
    result.error = ERROR_FILENAME_EXCED_RANGE;
    result.call = "CreateProcessA";
    return result;
  }

  Handle job(::CreateJobObjectA(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job || !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    result.error = static_cast<int>(::GetLastError());
    result.call = job ? "SetInformationJobObject" : "CreateJobObjectA";
    return result;
  }

  // Its standard output is not the response: only the output file is.
  Handle in(OpenNul(GENERIC_READ)), out(OpenNul(GENERIC_WRITE)), err(InheritableStdErr());
  if (!in || !out || !err) {
    result.error = static_cast<int>(::GetLastError());
    result.call = "CreateFileA";
    return result;
  }
  // Only these three are handed down, whatever else the bridge holds.
  HANDLE inherited[] = {in.get(), out.get(), err.get()};
  SIZE_T attributesSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributesSize);
  std::vector<char> attributesBytes(attributesSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributesBytes.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributesSize)) {
    result.error = static_cast<int>(::GetLastError());
    result.call = "InitializeProcThreadAttributeList";
    return result;
  }
  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                              nullptr);

  STARTUPINFOEXA si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  // The program is named apart from the line, so that nothing in the line
  // can choose another one.
  const BOOL started = ::CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        nullptr, &si.StartupInfo, &pi);
  const DWORD startError = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) {
    result.error = static_cast<int>(startError);
    result.call = "CreateProcessA";
    return result;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    result.error = static_cast<int>(::GetLastError());
    result.call = "AssignProcessToJobObject";
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), kEndWaitMs);
    return result;
  }
  ::ResumeThread(thread.get());

  HANDLE waitFor[] = {process.get(), g_stopEvent};
  const DWORD count = g_stopEvent ? 2 : 1;
  const DWORD woke = ::WaitForMultipleObjects(count, waitFor, FALSE, static_cast<DWORD>(timeoutMs));
  if (woke == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    result.end = ChildEnd::exited;
    result.exitCode = static_cast<int>(code);
  } else if (woke == WAIT_OBJECT_0 + 1) {
    result.end = ChildEnd::stopped;
  } else {
    // WAIT_FAILED too: the counter can't be waited for, so it is ended.
    result.end = ChildEnd::timedOut;
  }
  // Whatever it started goes with it, on every path.
  EndJob(job.get(), process.get());
  return result;
}

}  // namespace cgi
