// The visitor's address as the hit log gets it (LUMENO_CGI_ADDRESSES), for
// every program that serves the counter: the bridge and the responder.
#pragma once

#include <string>
#include <string_view>

namespace web {

// What the counter learns of the visitor's address.
enum class Addresses {
  token,   // the default: the day's visitor token (visitor_token.h), no host name
  masked,  // "masked": the address cut to its network (MaskAddress), no host name
  full,    // "full": address and host name as the server gave them
};
// Never fails: anything but "masked" or "full" gives tokens.
Addresses ParseAddresses(const char* text);

// The data file's Remote Address and Remote Host for the visitor; the
// counter logs and shows the host, or the address when the host is empty.
struct LoggedVisitor {
  std::string address;
  std::string host;
  const std::string& logged() const { return host.empty() ? address : host; }
};
// token is used in Addresses::token. Null texts are empty. Never fails.
LoggedVisitor VisitorFor(Addresses addresses, const char* remoteAddress, const char* remoteHost,
                         const std::string& token);

// The visitor's network without the visitor: an IPv4 address keeps its
// first three bytes (198.51.100.7 gives 198.51.100.0), an IPv6 address its
// first 48 bits (2001:db8:85a3::8a2e:370:7334 gives 2001:db8:85a3::), an
// IPv4 address inside IPv6 (::ffff:198.51.100.7) the IPv4 rule. Anything
// else gives the empty text: what can't be read can't be kept safely.
std::string MaskAddress(std::string_view address);

}  // namespace web
