#include "request/request_context.h"

#include <cstring>

#include "platform/profile.h"

void ReadRequestContext(const char* szCgiDataFile, RequestContext& context, char* szOutputFile) {
  GetPrivateProfileStringA("CGI", "Server Name", nullptr, context.szServerName, 256, szCgiDataFile);
  // The buffer holds 511 characters, but the server's output paths never
  // exceed 255: the read is sized for that.
  GetPrivateProfileStringA("System", "Output File", nullptr, szOutputFile, 256, szCgiDataFile);
  GetPrivateProfileStringA("CGI", "Executable Path", nullptr, context.szExecutablePath, 512, szCgiDataFile);
  GetPrivateProfileStringA("CGI", "Remote Address", nullptr, context.szRemoteAddress, 128, szCgiDataFile);
  if (GetPrivateProfileStringA("CGI", "Remote Host", nullptr, context.szRemoteHost, 128, szCgiDataFile) == 0)
    std::memcpy(context.szRemoteHost, context.szRemoteAddress, sizeof context.szRemoteHost);
}
