// lumeno-cgi: one standard CGI request served through the counter's Windows
// CGI interface, the same sequence on every system. The counter itself
// reports nothing; the bridge answers with a short plain-text status when
// the counter gave no response, and writes the details to the server's log.
#pragma once

#include "tools/bridge/cgi_bridge.h"
#include "tools/web/served_request.h"

namespace cgi {

// Where the response and the log lines go.
using BridgeOutput = web::Output;

// Serves the request that the CGI variables of env describe, the body read
// from standard input. Returns the bridge's exit code: 0, also when it
// answered with an error status. The private directory is gone when it
// returns, on every path.
int RunBridge(const Environment& env, BridgeOutput& output);

}  // namespace cgi
