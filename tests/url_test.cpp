#include <gtest/gtest.h>

#include "util/url.h"

namespace {

struct Case {
  const char* input;
  const char* base;  // nullptr: absolute
  const char* href;  // nullptr: not a URL
};

// What a browser's URL parser makes of each address.
const Case kCases[] = {
    // Trimming, tabs and line breaks, scheme case.
    {"http://example.com", nullptr, "http://example.com/"},
    {" \x01http://example.com/ \x1f", nullptr, "http://example.com/"},
    {"ht\ntp://ex\tample.com/p\ra", nullptr, "http://example.com/pa"},
    {"HTTP://EXAMPLE.COM/Path", nullptr, "http://example.com/Path"},
    {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
    {"http:example.com/", nullptr, "http://example.com/"},
    {"http:///example.com", nullptr, "http://example.com/"},
    {"", nullptr, nullptr},
    {"example.com", nullptr, nullptr},
    {"1http://x/", nullptr, nullptr},
    {"://x/", nullptr, nullptr},
    {"http://", nullptr, nullptr},
    {"http:///", nullptr, nullptr},
    // Ports.
    {"https://example.com:443/", nullptr, "https://example.com/"},
    {"https://example.com:0443/", nullptr, "https://example.com/"},
    {"https://example.com:80/", nullptr, "https://example.com:80/"},
    {"http://example.com:/", nullptr, "http://example.com/"},
    {"ws://example.com:80/", nullptr, "ws://example.com/"},
    {"ftp://example.com:21/", nullptr, "ftp://example.com/"},
    {"http://example.com:65535/", nullptr, "http://example.com:65535/"},
    {"http://example.com:65536/", nullptr, nullptr},
    {"http://example.com:99999999999999999999/", nullptr, nullptr},
    {"http://example.com:8a/", nullptr, nullptr},
    {"talvenmir://sign-in:443/", nullptr, "talvenmir://sign-in:443/"},
    // User name and password.
    {"http://user:pa ss@example.com/", nullptr, "http://user:pa%20ss@example.com/"},
    {"http://@example.com/", nullptr, "http://example.com/"},
    {"http://:@example.com/", nullptr, "http://example.com/"},
    {"http://a@b@example.com/", nullptr, "http://a%40b@example.com/"},
    {"http://u:p:q@example.com/", nullptr, "http://u:p%3Aq@example.com/"},
    {"http://user@/", nullptr, nullptr},
    {"http://user@:80/", nullptr, nullptr},
    // Domains: percent-decoding, lower-casing, IDNA, forbidden code points.
    {"http://ex%41mple.COM/", nullptr, "http://example.com/"},
    {"http://M\xC3\xBCnchen.de/", nullptr, "http://xn--mnchen-3ya.de/"},
    {"http://B%C3%BCcher.de", nullptr, "http://xn--bcher-kva.de/"},
    {"http://\xEF\xBC\xA7\xEF\xBC\xAF.com/", nullptr, "http://go.com/"},
    {"http://xn--mnchen-3ya.de/", nullptr, "http://xn--mnchen-3ya.de/"},
    {"http://EXAMPLE.com./", nullptr, "http://example.com./"},
    {"http://a.b..c/", nullptr, "http://a.b..c/"},
    {"http://ex ample.com/", nullptr, nullptr},
    {"http://exa<mple.com/", nullptr, nullptr},
    {"http://exa%25mple.com/", nullptr, nullptr},
    {"http://a%00b/", nullptr, nullptr},
    {"http://a%20b/", nullptr, nullptr},
    {"http://a%7Fb/", nullptr, nullptr},
    {"http://%FF/", nullptr, nullptr},
    {"http://a|b/", nullptr, nullptr},
    {"http://a^b/", nullptr, nullptr},
    // IPv4.
    {"http://192.168.0.1/", nullptr, "http://192.168.0.1/"},
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/"},
    {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
    {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
    {"http://256.0.0.1/", nullptr, nullptr},
    {"http://1.2.3.4.5/", nullptr, nullptr},
    {"http://4294967296/", nullptr, nullptr},
    {"http://foo.09/", nullptr, nullptr},
    {"http://foo.0x/", nullptr, nullptr},
    {"http://1.2.3.09/", nullptr, nullptr},
    // IPv6.
    {"http://[::1]/", nullptr, "http://[::1]/"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
    {"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/"},
    {"http://[1:0:2:0:0:0:3:4]/", nullptr, "http://[1:0:2::3:4]/"},
    {"http://[::127.0.0.1]/", nullptr, "http://[::7f00:1]/"},
    {"http://[ABCD::]/", nullptr, "http://[abcd::]/"},
    {"http://[::1/", nullptr, nullptr},
    {"http://[:::1]/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, nullptr},
    {"http://[1:2:3:4:5:6:7]/", nullptr, nullptr},
    {"http://[::1.2.3.]/", nullptr, nullptr},
    {"http://[::1.2.3.04]/", nullptr, nullptr},
    {"talvenmir://[::1]/", nullptr, "talvenmir://[::1]/"},
    // Paths: dot segments, also percent-encoded; percent-encoding.
    {"http://a/b/c/./../../g", nullptr, "http://a/g"},
    {"http://a/b/%2e/c/%2E%2e/d", nullptr, "http://a/b/d"},
    {"http://a/b/.%2E/c", nullptr, "http://a/c"},
    {"http://a/b/..", nullptr, "http://a/"},
    {"http://a/b/.", nullptr, "http://a/b/"},
    {"http://a/..", nullptr, "http://a/"},
    {"http://a/b/...", nullptr, "http://a/b/..."},
    {"http://a/b/%2e%2f", nullptr, "http://a/b/%2e%2f"},
    {"http://a/{x} y\"", nullptr, "http://a/%7Bx%7D%20y%22"},
    {"http://a/%7Efoo%zz", nullptr, "http://a/%7Efoo%zz"},
    {"http://a/\xC3\xA4?\xC3\xA4#\xC3\xA4", nullptr, "http://a/%C3%A4?%C3%A4#%C3%A4"},
    {"http://a/\xFF", nullptr, "http://a/%EF%BF%BD"},
    // Query and fragment.
    {"http://a/?q='x y'", nullptr, "http://a/?q=%27x%20y%27"},
    {"talvenmir://a/?q='x y'", nullptr, "talvenmir://a/?q='x%20y'"},
    {"http://a/?%zz&a=%41", nullptr, "http://a/?%zz&a=%41"},
    {"http://a/?#", nullptr, "http://a/?#"},
    {"http://a/#f g`<", nullptr, "http://a/#f%20g%60%3C"},
    {"http://a/#a#b?c", nullptr, "http://a/#a#b?c"},
    // Non-special schemes: opaque hosts keep their case and escapes.
    {"TALVENMIR://Sign-In/?x", nullptr, "talvenmir://Sign-In/?x"},
    {"talvenmir://sign%41in", nullptr, "talvenmir://sign%41in"},
    {"talvenmir://\xC3\xA4/", nullptr, "talvenmir://%C3%A4/"},
    {"talvenmir://a b/", nullptr, nullptr},
    {"talvenmir://a<b/", nullptr, nullptr},
    {"talvenmir:///x", nullptr, "talvenmir:///x"},
    {"talvenmir://", nullptr, "talvenmir://"},
    {"talvenmir:/.//p", nullptr, "talvenmir:/.//p"},
    {"talvenmir:/a/..//p", nullptr, "talvenmir:/.//p"},
    {"talvenmir://h\\a\\b", nullptr, nullptr},
    {"talvenmir://h/a\\b", nullptr, "talvenmir://h/a\\b"},
    {"about:blank", nullptr, "about:blank"},
    {"ABOUT:srcdoc#x", nullptr, "about:srcdoc#x"},
    {"mailto:Someone@Example.com", nullptr, "mailto:Someone@Example.com"},
    {"talvenmir:x y?q", nullptr, "talvenmir:x y?q"},
    {"talvenmir:x y ?q", nullptr, "talvenmir:x y%20?q"},
    {"talvenmir:x #f", nullptr, "talvenmir:x%20#f"},
    {"data:text/plain,\x01x", nullptr, "data:text/plain,%01x"},
    // file.
    {"file:///tmp/a b", nullptr, "file:///tmp/a%20b"},
    {"file://localhost/etc", nullptr, "file:///etc"},
    {"file://LOCALHOST/etc", nullptr, "file:///etc"},
    {"file://host/share", nullptr, "file://host/share"},
    {"file:c:\\x", nullptr, "file:///c:/x"},
    {"file://C|/x", nullptr, "file:///C:/x"},
    {"FILE:/x/../../y", nullptr, "file:///y"},
    {"file:///C:/../..", nullptr, "file:///C:/"},
    // Relative to a base.
    {"g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"./g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"g/", "http://a/b/c/d;p?q", "http://a/b/c/g/"},
    {"/g", "http://a/b/c/d;p?q", "http://a/g"},
    {"//g", "http://a/b/c/d;p?q", "http://g/"},
    {"\\\\g", "http://a/b/c/d;p?q", "http://g/"},
    {"?y", "http://a/b/c/d;p?q", "http://a/b/c/d;p?y"},
    {"#s", "http://a/b/c/d;p?q", "http://a/b/c/d;p?q#s"},
    {"../../../g", "http://a/b/c/d;p?q", "http://a/g"},
    {"", "http://a/b/c/d;p?q", "http://a/b/c/d;p?q"},
    {"http:g", "http://a/b/c/d;p?q", "http://a/b/c/g"},
    {"https:g", "http://a/b/c/d;p?q", "https://g/"},
    {"g", "talvenmir://h/a/b", "talvenmir://h/a/g"},
    {"y", "talvenmir:x", nullptr},
    {"#f", "talvenmir:x", "talvenmir:x#f"},
    {"x", "file:///C:/a/b", "file:///C:/a/x"},
    {"/x", "file:///C:/a/b", "file:///C:/x"},
};

TEST(Url, ParsesAndSerializesLikeABrowser) {
  for (const Case& c : kCases) {
    std::optional<url::Url> base;
    if (c.base) {
      base = url::parse(c.base);
      ASSERT_TRUE(base) << c.base;
    }
    auto u = url::parse(c.input, base ? &*base : nullptr);
    if (!c.href) {
      EXPECT_FALSE(u) << "'" << c.input << "' parsed as " << u->href();
      continue;
    }
    ASSERT_TRUE(u) << "'" << c.input << "' did not parse";
    EXPECT_EQ(u->href(), c.href) << c.input;
    // The serialization is a fixed point of the parser.
    auto again = url::parse(u->href());
    ASSERT_TRUE(again) << u->href();
    EXPECT_EQ(again->href(), u->href());
  }
}

TEST(Url, GivesTheComponentsLinkRulesCheck) {
  auto u = url::parse("TalvenMir://Sign-In?state=a%41&code=b#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "talvenmir");
  EXPECT_FALSE(u->is_special());
  ASSERT_TRUE(u->host);
  EXPECT_EQ(*u->host, "Sign-In");
  EXPECT_EQ(u->host_kind, url::HostKind::Opaque);
  EXPECT_EQ(u->pathname(), "");
  EXPECT_TRUE(u->segments.empty());
  EXPECT_EQ(u->query, "state=a%41&code=b");
  EXPECT_EQ(u->fragment, "");
  EXPECT_FALSE(u->port);

  u = url::parse("https://u:p@App.Example.com:8443/m/x/../v/a?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "u");
  EXPECT_EQ(u->password, "p");
  EXPECT_EQ(*u->host, "app.example.com");
  EXPECT_EQ(u->host_kind, url::HostKind::Domain);
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->pathname(), "/m/v/a");
  EXPECT_EQ(u->segments, (std::vector<std::string>{"m", "v", "a"}));
  EXPECT_EQ(u->query, "q");
  EXPECT_EQ(u->fragment, "f");
  EXPECT_EQ(url::serialize(*u, true), "https://u:p@app.example.com:8443/m/v/a?q");

  u = url::parse("about:blank?x");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->opaque_path);
  EXPECT_EQ(u->pathname(), "blank");
  EXPECT_FALSE(u->host);

  u = url::parse("http://[::1]:80");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host_kind, url::HostKind::Ipv6);
  EXPECT_FALSE(u->port);
  EXPECT_EQ(u->pathname(), "/");

  u = url::parse("talvenmir:///");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host_kind, url::HostKind::Empty);
  EXPECT_EQ(u->host, "");
  EXPECT_EQ(u->pathname(), "/");

  // No query at all differs from an empty one.
  u = url::parse("talvenmir://sign-in");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->query);
  EXPECT_FALSE(u->fragment);
}

TEST(Url, EmbeddedNulIsEncodedOrRefused) {
  using namespace std::string_literals;
  auto u = url::parse("http://a/x\0y"s);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->href(), "http://a/x%00y");
  EXPECT_FALSE(url::parse("http://a\0b/"s));
  EXPECT_FALSE(url::parse("talvenmir://a\0b/"s));
}

}  // namespace
