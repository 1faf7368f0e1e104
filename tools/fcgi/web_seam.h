// What the responder takes from the bridge's answers until they live in a
// library of their own (tools/web/): the crawler list, the visitor's
// address as the settings keep it, the data file's text, the bridge's
// status answers and log lines. One include to change when they move.
#pragma once

#include "tools/bridge/bridge_io.h"
#include "tools/bridge/cgi_bridge.h"

namespace web {

using cgi::Addresses;
using cgi::CrawlerList;
using cgi::CrawlerResponse;
using cgi::DataFileFields;
using cgi::DataFileText;
using cgi::InstalledCrawlerList;
using cgi::IsAbsolutePath;
using cgi::IsNoSuchFile;
using cgi::kCounterHeader;
using cgi::LogLine;
using cgi::LogLineText;
using cgi::OsErrorText;
using cgi::ParseAddresses;
using cgi::ParseByteLimit;
using cgi::ParseContentLength;
using cgi::ParseTimeoutSeconds;
using cgi::ProblemResponse;
using cgi::ReadSmallFile;

}  // namespace web
