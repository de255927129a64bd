// The installer URL trust rule, and the URL parser under it.

#include <gtest/gtest.h>

#include <string>

#include "transfer/url.h"

namespace halvex {
namespace {

constexpr const char* kServer = "https://updates.halvex.example";

bool trusted(const std::string& url, const char* server = kServer) {
  std::optional<TransferUrl> parsed = transfer_parse_url(url);
  return parsed && transfer_url_trusted(*parsed, server);
}

TEST(TrustRuleTest, FriendlyAndHostileUrls) {
  struct Case {
    const char* url;
    bool trusted;
  };
  const Case cases[] = {
      // The server host over https, whatever the letter case or port.
      {"https://updates.halvex.example/files/setup.exe", true},
      {"HTTPS://UPDATES.HALVEX.EXAMPLE/files/setup.exe", true},
      {"https://updates.halvex.example:8443/files/setup.exe", true},
      {"https://updates.halvex.example", true},
      {"https://updates.halvex.example?x=1", true},
      // ...but never over plain http, nor a look-alike.
      {"http://updates.halvex.example/setup.exe", false},
      {"https://updates.halvex.example.evil.example/setup.exe", false},
      {"https://evil.example/updates.halvex.example/setup.exe", false},
      {"https://xupdates.halvex.example/setup.exe", false},
      {"https://updates.halvex.example./setup.exe", false},
      // User information is refused, whichever side looks trusted.
      {"https://updates.halvex.example@evil.example/setup.exe", false},
      {"https://evil.example@updates.halvex.example/setup.exe", false},
      {"https://user:pw@updates.halvex.example/setup.exe", false},
      {"https://updates.halvex.example:443@evil.example/", false},
      // Private and loopback IPv4 literals, over http or https.
      {"http://192.168.1.20/setup.exe", true},
      {"https://10.0.0.1:8080/setup.exe", true},
      {"http://127.0.0.1:8443/files/setup.exe", true},
      {"http://172.16.0.1/", true},
      {"http://172.31.255.255/", true},
      {"http://192.169.1.20/", false},
      {"http://172.15.0.1/", false},
      {"http://172.32.0.1/", false},
      {"http://8.8.8.8/", false},
      {"http://0.0.0.0/", false},
      // Only a whole dotted quad counts as an address.
      {"https://10.1.evil.example/setup.exe", false},
      {"http://10.1/", false},
      {"http://10.0.0.1.evil.example/", false},
      {"http://10.0.0/", false},
      {"http://10.0.0.256/", false},
      {"http://010.0.0.1/", false},  // octal to a resolver: 8.0.0.1
      {"http://0x7f.0.0.1/", false},
      {"http://2130706433/", false},
      // Not an http(s) URL, or not one that parses without doubt.
      {"updates.halvex.example/setup.exe", false},
      {"ftp://updates.halvex.example/setup.exe", false},
      {"file:///etc/passwd", false},
      {"https:///setup.exe", false},
      {"https://updates.halvex.example:/x", false},
      {"https://updates.halvex.example:0/x", false},
      {"https://updates.halvex.example:65536/x", false},
      {"https://updates.halvex.example:8443:1/x", false},
      {"https://updates.halvex.example\\@evil.example/", false},
      {"https://updates.halvex.example%2eevil.example/", false},
      {"https://updates.halvex.example/set up.exe", false},
      {"https://updates.halvex.example/x\r\nHost: evil", false},
      {"https://[::1]/setup.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(trusted(c.url), c.trusted) << c.url;
}

TEST(TrustRuleTest, TheServerHostComesFromTheBaseUrl) {
  EXPECT_TRUE(trusted("https://LOCALHOST:5000/files/setup.exe", "https://localhost:8443"));
  EXPECT_FALSE(trusted("https://updates.halvex.example/setup.exe", "https://localhost:8443"));
  EXPECT_TRUE(trusted("https://[::1]:8443/setup.exe", "https://[::1]:8443"));
  // Without a usable base only private addresses remain.
  EXPECT_FALSE(trusted("https://updates.halvex.example/setup.exe", ""));
  EXPECT_TRUE(trusted("http://127.0.0.1/setup.exe", ""));
}

TEST(TransferUrlTest, RebuildsWhatItChecked) {
  struct Case {
    const char* url;
    const char* rebuilt;
  };
  const Case cases[] = {
      {"HTTPS://Host.Example:8443/a/b?c=d#frag", "https://Host.Example:8443/a/b?c=d"},
      {"http://host", "http://host/"},
      {"https://host?q", "https://host/?q"},
      {"https://host#top", "https://host/"},
      {"https://host/caf\xc3\xa9", "https://host/caf%C3%A9"},
      {"https://[::1]:9/x", "https://[::1]:9/x"},
  };
  for (const Case& c : cases) {
    std::optional<TransferUrl> parsed = transfer_parse_url(c.url);
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(transfer_url_text(*parsed), c.rebuilt);
  }
}

// Each redirect hop of a download meets the installer rule, and never
// leaves https for http.
TEST(RedirectRuleTest, HopsFollowTheTrustRule) {
  struct Case {
    const char* from;
    const char* target;
    const char* next;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://updates.halvex.example/a", "https://UPDATES.halvex.example:8443/b?x=1#f",
       "https://UPDATES.halvex.example:8443/b?x=1"},
      {"https://updates.halvex.example/a", "https://10.0.0.7/b", "https://10.0.0.7/b"},
      {"http://192.168.1.2/a", "http://127.0.0.1:8080/b", "http://127.0.0.1:8080/b"},
      {"http://192.168.1.2/a", "https://updates.halvex.example/b",
       "https://updates.halvex.example/b"},
      // Off to a host the rule refuses, however it is written.
      {"https://updates.halvex.example/a", "https://evil.example/b", nullptr},
      {"https://updates.halvex.example/a", "https://8.8.8.8/b", nullptr},
      {"https://updates.halvex.example/a", "https://updates.halvex.example@evil.example/b",
       nullptr},
      {"https://updates.halvex.example/a", "https://010.0.0.1/b", nullptr},
      {"https://10.0.0.7/a", "ftp://10.0.0.7/b", nullptr},
      // Downgrades: the server host never over http, a private host not
      // after https.
      {"https://updates.halvex.example/a", "http://updates.halvex.example/b", nullptr},
      {"https://10.0.0.7/a", "http://10.0.0.7/b", nullptr},
      // A request URL that the parser refuses gives no ground to go on.
      {"https://user@10.0.0.7/a", "https://10.0.0.7/b", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> next = transfer_redirect_target(c.from, c.target, kServer);
    EXPECT_EQ(next.value_or("(refused)"), c.next != nullptr ? c.next : "(refused)")
        << c.from << " -> " << c.target;
  }
}

}  // namespace
}  // namespace halvex
