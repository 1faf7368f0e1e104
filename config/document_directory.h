// The site's document directory, from the web server's registry settings,
// its multi-homing tables and the program's own URL path.
#pragma once

#include "platform/win_types.h"
#include "request/request_context.h"

constexpr unsigned kDocDirSize = 512;

// What the lookup found on its way, for the administrators' checker.
struct DocumentDirectoryTrace {
  LONG serverRootResult = -1;
  char szServerRoot[256] = "";
  LONG docMapResult = -1;
  char szDocMap[256] = "";        // the text step 3 worked on
  bool hostNameKeyOpened = false;
  bool matched = false;
  char szMatchedValue[256] = "";  // name of the HostName value whose data matched
  LONG urlPrefixResult = -1;
  char szUrlPrefix[256] = "";
  bool truncated = false;         // the composition didn't fit the buffer
  bool noServerRoot = false;      // abandoned: no ServerRoot, and DocMap didn't replace it
};

// Copies a registry value's text into out (at least 256 bytes). On failure
// out is left exactly as it was; returns 0 or the registry's error code.
LONG ReadRegistryString(const char* keyPath, const char* valueName, char* out);

// Fills szDocDir (kDocDirSize bytes) and returns true. What can't be read
// leaves its part out, with one exception: without a ServerRoot that can be
// read, and no DocMap text with a drive letter to replace it, the directory
// would start from the URL path alone, a path of the visitor's choosing.
// szDocDir is then the empty text and the result false: the request must
// open no file of any directory. A composition that doesn't fit is cut at
// 511 characters, which leaves no room for the file names, so the request
// then counts nothing.
bool ResolveDocumentDirectory(const RequestContext& context, char* szDocDir, DocumentDirectoryTrace* trace = nullptr);
