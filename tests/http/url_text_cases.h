// Cases of the proxy rules: url_text_test.cpp checks the shared code
// against them on both systems; url_text_posix_test.cpp checks that libcurl
// reads a proxy setting alike, and that the libcurl client takes the route
// the NO_PROXY rule decides (the WinHTTP client: http_client_win32_test.cpp).
#pragma once

#include <optional>
#include <string>

namespace quillon::testing {

struct NoProxyCase {
  const char* no_proxy;
  const char* host;  // as the URL writes it
  bool direct;
};

inline constexpr NoProxyCase kNoProxyCases[] = {
    // The whole value "*" matches every host; "*" among others is a name.
    {"*", "api.example", true},
    {"*", "[::1]", true},
    {"*", "127.0.0.1", true},
    {"other.example,*", "api.example", false},
    {" *", "api.example", false},
    // A name matches itself and every name below it, with or without a
    // leading dot, ignoring case and final dots.
    {"api.example", "api.example", true},
    {"API.Example", "api.EXAMPLE", true},
    {"api.example.", "api.example", true},
    {"api.example", "api.example.", true},
    {".example", "api.example", true},
    {"example", "api.example", true},
    {"example", "deep.api.example", true},
    {"xample", "api.example", false},
    {"api.example", "example", false},
    {"api.example", "api.example.org", false},
    {"..example", "api.example", false},
    {".", "api.example", false},
    // An entry with a port matches no host, not even on that port.
    {"api.example:8443", "api.example", false},
    {"127.0.0.1:8443", "127.0.0.1", false},
    // Lists: commas, blanks or both; empty entries are skipped.
    {"other.example,api.example", "api.example", true},
    {"other.example api.example", "api.example", true},
    {"other.example\tapi.example", "api.example", true},
    {" other.example , , api.example ", "api.example", true},
    {",,,", "api.example", false},
    {"other.example;api.example", "api.example", false},
    // IPv4 hosts match the same address or a network, never a suffix.
    {"127.0.0.1", "127.0.0.1", true},
    {"0.0.1", "127.0.0.1", false},
    {"127.0.0.0/8", "127.0.0.1", true},
    {"127.0.0.1/32", "127.0.0.1", true},
    {"127.0.0.2/31", "127.0.0.1", false},
    {"127.0.0.0/33", "127.0.0.1", false},
    {"0.0.0.0/0", "127.0.0.1", false},
    {"127.000.0.1", "127.0.0.1", false},
    {"127.1", "127.0.0.1", false},
    {".127.0.0.1", "127.0.0.1", false},
    {"localhost", "127.0.0.1", false},
    {"10.0.0.0/8,127.0.0.1", "127.0.0.1", true},
    // An IPv4 address with a final dot is a name.
    {"127.0.0.1", "127.0.0.1.", true},
    // IPv6 hosts match the same address or a network, with or without
    // brackets, whatever the case or the way zeros are written.
    {"::1", "[::1]", true},
    {"[::1]", "[::1]", true},
    {"0:0:0:0:0:0:0:1", "[::1]", true},
    {"::1/128", "[::1]", true},
    {"[::1]/128", "[::1]", true},
    {"::/8", "[::1]", true},
    {"::1", "[::2]", false},
    {"::2/127", "[::1]", false},
    {"::/0", "[::1]", false},
    {"::1/129", "[::1]", false},
    {"fd00::/8", "[fd00::1]", true},
    {"FD00::/8", "[fd12:3456::abcd]", true},
    {"fd00::/8", "[fe80::1]", false},
    {"fd00::/8", "[FD00::1]", true},
    {"[fd00::1]", "[fd00::1]", true},
    {"[FD00:0::1]", "[fd00::1]", true},
    {"[fd00::]/8", "[fdff::1]", true},
    {"2001:db8::/32", "[2001:db8:0:1::53]", true},
    {"2001:db8::/32", "[2001:db9::53]", false},
    {"2001:DB8::/32,fd00::/8", "[fd00::53]", true},
    {"2001:db8::1 ::1", "[::1]", true},
    {"::ffff:127.0.0.1", "[::ffff:7f00:1]", true},
    // With a port, or written as something else, an entry matches nothing.
    {"[::1]:443", "[::1]", false},
    {"[fd00::1]:8443", "[fd00::1]", false},
    {"::1", "127.0.0.1", false},
    {"127.0.0.1", "[::ffff:127.0.0.1]", false},
    {"localhost", "[::1]", false},
    {"1", "[fd00::1]", false},
    {"fd00::1::2", "[fd00::1]", false},
    {"[fd00::1", "[fd00::1]", false},
};

struct ProxyCase {
  const char* text;
  // Empty error: the parts the text names.
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  int port;
  const char* error;  // the whole error text, or empty
};

inline constexpr ProxyCase kProxyCases[] = {
    {"http://proxy.example:3128", "http", "", "", "proxy.example", 3128, ""},
    {"proxy.example:3128", "http", "", "", "proxy.example", 3128, ""},
    // libcurl's default proxy port.
    {"proxy.example", "http", "", "", "proxy.example", 1080, ""},
    {"http://proxy.example:", "http", "", "", "proxy.example", 1080, ""},
    {"https://proxy.example", "https", "", "", "proxy.example", 443, ""},
    {"HTTP://Proxy.Example:3128/", "http", "", "", "Proxy.Example", 3128, ""},
    {"socks5://proxy.example:1081", "socks5", "", "", "proxy.example", 1081, ""},
    {"http://proxy.example:3128/path?q#f", "http", "", "", "proxy.example", 3128, ""},
    {"http://[::1]:3128", "http", "", "", "[::1]", 3128, ""},
    {"http://h_x~y.example:3128", "http", "", "", "h_x~y.example", 3128, ""},
    // User information: up to the first "@", percent-decoded.
    {"http://user:secret@proxy:3128", "http", "user", "secret", "proxy", 3128, ""},
    {"http://user:p%40ss@proxy:3128", "http", "user", "p@ss", "proxy", 3128, ""},
    {"http://us%3Aer:p%25w%2Fd:x@proxy:3128", "http", "us:er", "p%w/d:x", "proxy", 3128, ""},
    {"http://user:p%zz@proxy:3128", "http", "user", "p%zz", "proxy", 3128, ""},
    {"http://user@proxy:3128", "http", "user", "", "proxy", 3128, ""},
    {"http://:secret@proxy:3128", "http", "", "secret", "proxy", 3128, ""},
    {"user:secret@proxy:3128", "http", "user", "secret", "proxy", 3128, ""},
    // What does not parse; the texts hold nothing of the user information.
    {"http://user:p@ss@proxy:3128", "", "", "", "", 0,
     "proxy host name is not valid (write \"@\" as %40 and \"/\" as %2F in a user name or password)"},
    {"http://user:p/ss@proxy:3128", "", "", "", "", 0,
     "proxy address is not valid (write \"@\" as %40 and \"/\" as %2F in a user name or password)"},
    {"", "", "", "", "", 0, "proxy address has no host"},
    {"http://", "", "", "", "", 0, "proxy address has no host"},
    {"http://:3128", "", "", "", "", 0, "proxy address has no host"},
    {"http://user:secret@", "", "", "", "", 0,
     "proxy address has no host (write \"@\" as %40 and \"/\" as %2F in a user name or password)"},
    {"http://proxy:abc", "", "", "", "", 0, "proxy port is not a number"},
    {"http://proxy:+80", "", "", "", "", 0, "proxy port is not a number"},
    {"http://proxy:70000", "", "", "", "", 0, "proxy port is out of range"},
    {"http://ho st:3128", "", "", "", "", 0, "proxy host name is not valid"},
    {"http://[::1", "", "", "", "", 0, "proxy address has an unclosed \"[\""},
    {"http://[zz]:3128", "", "", "", "", 0, "proxy host is not a valid IPv6 address"},
    {"http://[::1]x", "", "", "", "", 0, "proxy host is not a valid IPv6 address"},
};

}  // namespace quillon::testing
