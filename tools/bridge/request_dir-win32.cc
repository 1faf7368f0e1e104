// The private directory on Windows: made under GetTempPath with a DACL that
// names the process's user alone, protected from what the parent would hand
// down, and removed entry by entry without following a link.
#include <windows.h>
#include <bcrypt.h>

#include <string>
#include <vector>

#include "tools/bridge/request_dir.h"

namespace cgi {

namespace {

constexpr std::size_t kMaxRoot = 200;  // + "\lumeno-cgi.XXXXXXXX\output.html" stays below 256
constexpr int kAttempts = 100;

bool Fits(const std::string& root) {
  if (root.empty() || root.size() > kMaxRoot) return false;
  // The counter takes its data file's path as the first run of non-blank
  // characters of its command line.
  for (char c : root) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) return false;
  }
  return true;
}

std::string WithoutTrailingSeparators(std::string path) {
  // "C:\" keeps its separator: "C:" would name the current directory there.
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// The user of the process's token, the only one given access.
std::vector<BYTE> TokenUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
  std::vector<BYTE> bytes(size);
  if (size == 0 || !::GetTokenInformation(token, ::TokenUser, bytes.data(), size, &size)) bytes.clear();
  ::CloseHandle(token);
  return bytes;
}

std::string RandomName() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";  // names ignore letter case
  unsigned char bytes[8];
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return "";
  std::string name = "lumeno-cgi.";
  for (unsigned char b : bytes) name += kLetters[b % 36];
  return name;
}

// Removes path and all below it; links inside are removed, never followed.
void RemoveTree(const std::string& path) {
  WIN32_FIND_DATAA entry;
  const HANDLE find = ::FindFirstFileA((path + "\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = entry.cFileName;
      if (name == "." || name == "..") continue;
      const std::string inner = path + "\\" + name;
      const DWORD attributes = entry.dwFileAttributes;
      if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesA(inner.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        ::DeleteFileA(inner.c_str());
      else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        ::RemoveDirectoryA(inner.c_str());
      else
        RemoveTree(inner);
    } while (::FindNextFileA(find, &entry));
    ::FindClose(find);
  }
  ::RemoveDirectoryA(path.c_str());
}

}  // namespace

std::string RequestDirectory::RootFor(const Environment&) {
  char buffer[MAX_PATH + 1];
  const DWORD n = ::GetTempPathA(sizeof buffer, buffer);
  if (n == 0 || n > sizeof buffer) return "";
  const std::string root = WithoutTrailingSeparators(std::string(buffer, n));
  if (Fits(root)) return root;
  char shortPath[MAX_PATH + 1];
  const DWORD m = ::GetShortPathNameA(root.c_str(), shortPath, sizeof shortPath);
  const std::string shorter = m > 0 && m < sizeof shortPath ? WithoutTrailingSeparators(shortPath) : "";
  // The long form where no form fits: Create says why it can't be used.
  return Fits(shorter) ? shorter : root;
}

RequestDirectory::~RequestDirectory() { Remove(); }

bool RequestDirectory::Create(const std::string& root) {
  auto fail = [this](const char* call) {
    error_ = static_cast<int>(::GetLastError());
    call_ = call;
    return false;
  };
  if (!Fits(root)) {
    // Neither GetTempPath's text nor its short form can stand on the
    // counter's command line.
    error_ = root.empty() ? static_cast<int>(::GetLastError()) : ERROR_INVALID_NAME;
    call_ = root.empty() ? "GetTempPathA" : "GetShortPathNameA";
    return false;
  }
  const std::vector<BYTE> user = TokenUser();
  if (user.empty()) return fail("GetTokenInformation");
  PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;

  // One entry: the user, with full access, handed down to what is made
  // inside; protected, so that nothing is inherited from the parent.
  const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
  std::vector<BYTE> aclBytes(aclSize);
  auto* acl = reinterpret_cast<PACL>(aclBytes.data());
  SECURITY_DESCRIPTOR sd;
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, sid) ||
      !::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorOwner(&sd, sid, FALSE) || !::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    return fail("InitializeSecurityDescriptor");
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string name = RandomName();
    if (name.empty()) {
      error_ = ERROR_GEN_FAILURE;
      call_ = "BCryptGenRandom";
      return false;
    }
    const std::string path = root + (root.back() == '\\' ? "" : "\\") + name;
    if (::CreateDirectoryA(path.c_str(), &sa)) {
      path_ = path;
      return true;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return fail("CreateDirectoryA");
  }
  return fail("CreateDirectoryA");
}

std::string RequestDirectory::File(const char* name) const { return path_ + "\\" + name; }


void RequestDirectory::Remove() {
  if (path_.empty()) return;
  RemoveTree(path_);
  path_.clear();
}

}  // namespace cgi
