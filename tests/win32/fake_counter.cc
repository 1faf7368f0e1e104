// lumeno_fake_counter: stands in for the counter behind the Windows bridge
// and does what its last argument (the query string) asks:
//   show        writes into its output file what it was given: its argv as
//               its C run-time split it, its command line, who may open its
//               directory, and the data and content files
//   hang        starts a copy of itself that hangs too, then hangs
//   end-bridge  starts a copy of itself that hangs, ends the process that
//               started it (the bridge, as a server's own time limit would)
//               and hangs
//   no-output   leaves no output file
//   anything else, as "show"
// Run by the tests themselves:
//   --temp      prints the directory for temporary files, GetTempPathA
//   --count     prints how many other copies of itself are running
#include <windows.h>
#include <aclapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string ReadAll(const char* path) {
  std::string bytes;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return "<can't read>";
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

std::vector<BYTE> TokenUser() {
  HANDLE token = nullptr;
  std::vector<BYTE> bytes;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return bytes;
  DWORD size = 0;
  ::GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
  bytes.resize(size);
  if (size == 0 || !::GetTokenInformation(token, ::TokenUser, bytes.data(), size, &size)) bytes.clear();
  ::CloseHandle(token);
  return bytes;
}

// "user=1 world=0": whether an entry of the DACL grants anything to this
// process's user, and whether one grants anything to everyone.
std::string WhoMayOpen(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
    return "<no security information>";
  const std::vector<BYTE> user = TokenUser();
  const PSID self = user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
  SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
  PSID world = nullptr;
  ::AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &world);
  bool forUser = false, forWorld = false;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (allowed->Mask == 0) continue;
    if (self && ::EqualSid(sid, self)) forUser = true;
    if (world && ::EqualSid(sid, world)) forWorld = true;
  }
  if (world) ::FreeSid(world);
  ::LocalFree(sd);
  return std::string("user=") + (forUser ? "1" : "0") + " world=" + (forWorld ? "1" : "0");
}

int CountOthers() {
  char self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
  std::string name(self, n);
  name.erase(0, name.find_last_of("\\/") + 1);
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = ::Process32First(snapshot, &entry); more; more = ::Process32Next(snapshot, &entry)) {
    if (_stricmp(entry.szExeFile, name.c_str()) == 0 && entry.th32ProcessID != ::GetCurrentProcessId()) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}

void StartCopy(const char* mode) {
  char self[MAX_PATH];
  ::GetModuleFileNameA(nullptr, self, sizeof self);
  std::string line = std::string("\"") + self + "\" " + mode;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (::CreateProcessA(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
}

void EndParent() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = ::Process32First(snapshot, &entry); more; more = ::Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID == ::GetCurrentProcessId()) parent = entry.th32ParentProcessID;
  }
  ::CloseHandle(snapshot);
  const HANDLE h = parent ? ::OpenProcess(PROCESS_TERMINATE, FALSE, parent) : nullptr;
  if (h) {
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[argc - 1] : "";
  if (mode == "--temp") {
    char path[MAX_PATH + 1];
    const DWORD n = ::GetTempPathA(sizeof path, path);
    std::fwrite(path, 1, n, stdout);
    return 0;
  }
  if (mode == "--count") {
    std::printf("%d", CountOthers());
    return 0;
  }
  if (mode == "hang" || mode == "hang-child" || mode == "end-bridge") {
    if (mode != "hang-child") StartCopy("hang-child");
    if (mode == "end-bridge") EndParent();
    ::Sleep(INFINITE);
  }
  if (mode == "no-output" || argc < 4) return 0;

  std::string out = "Content-Type: text/plain\n\n";
  out += "ARGC=" + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) out += std::string("ARG=") + argv[i] + "\n";
  out += std::string("CMDLINE=") + ::GetCommandLineA() + "\n";
  std::string dir = argv[1];
  if (const std::size_t at = dir.find_last_of('\\'); at != std::string::npos) dir.erase(at);
  out += "DIRECTORY=" + WhoMayOpen(dir) + "\n";
  out += "DATA<<" + ReadAll(argv[1]) + ">>\n";
  out += "CONTENT<<" + ReadAll(argv[2]) + ">>\n";
  std::FILE* f = std::fopen(argv[3], "wb");
  if (f == nullptr) return 1;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  return 0;
}
