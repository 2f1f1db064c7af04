// The generated context: what the rest of the program relies on, rather than its constants
// written out again.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>

#include "config/context.h"
#include "lib.h"
#include "updater.h"
#include "util/semver.h"
#include "util/url.h"

namespace {

std::optional<std::string> source_of(const config::Policy& policy, std::string_view name) {
  for (const auto& d : policy)
    if (d.name == name) return d.sources;
  return std::nullopt;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool names_are_unique(const config::Policy& policy) {
  std::set<std::string> seen;
  for (const auto& d : policy)
    if (!seen.insert(d.name).second) return false;
  return true;
}

}  // namespace

// One version everywhere: the build's, which the program reports and the installer reads.
TEST(Config, OneVersionEverywhere) {
  auto ctx = lib::build_context(nullptr);
  EXPECT_EQ(ctx.config.version, config::settings::version);
  ASSERT_TRUE(semver::parse(ctx.config.version));
  EXPECT_EQ(ctx.package.version.to_string(), ctx.config.version);
  ASSERT_TRUE(ctx.icon);
}

// A capability for each window whose pages may call commands, and for no other.
TEST(Config, CapabilitiesAreTheCallingWindows) {
  auto ctx = lib::build_context(nullptr);
  std::set<std::string> windows;
  for (const auto& c : lib::commands())
    if (auto label = config::window_label(c.window); !label.empty()) windows.emplace(label);
  const auto& caps = ctx.config.capabilities;
  EXPECT_EQ(std::set<std::string>(caps.begin(), caps.end()), windows);
  EXPECT_EQ(caps.size(), windows.size()) << "a capability is listed twice";
}

// Each check fails when the directive it looks at is missing.
TEST(Config, Policies) {
  const auto builtin = config::builtin_policy();
  const auto dev = config::dev_policy();
  EXPECT_TRUE(names_are_unique(builtin));
  EXPECT_TRUE(names_are_unique(dev));

  // Our pages cannot be framed, post forms, move their base or load plugins.
  for (const char* d : {"frame-ancestors", "form-action", "base-uri", "object-src"}) {
    EXPECT_EQ(source_of(builtin, d), "'none'") << d;
  }
  // They run only the scripts they were shipped with.
  const auto script = source_of(builtin, "script-src");
  ASSERT_TRUE(script);
  EXPECT_EQ(words(*script), std::vector<std::string>{"'self'"});
  EXPECT_EQ(source_of(builtin, "default-src"), "'self'");
  // Inline styles are allowed and kept as written when hashes are added.
  EXPECT_EQ(source_of(builtin, "style-src"), "'self' 'unsafe-inline'");
  EXPECT_EQ(config::build_context(nullptr, {}, {}).config.csp_exempt, std::vector<std::string>{"style-src"});
  // Frames come from the content host only; calls go to the command transport and the service.
  EXPECT_EQ(source_of(builtin, "frame-src"), config::content_origin());
  EXPECT_EQ(source_of(builtin, "child-src"), config::content_origin());
  const auto connect = source_of(builtin, "connect-src");
  ASSERT_TRUE(connect);
  const auto connect_to = words(*connect);
  for (const std::string& s : {std::string("ipc:"), config::web_app_origin()}) {
    EXPECT_NE(std::find(connect_to.begin(), connect_to.end(), s), connect_to.end()) << s;
  }

  // A development run loads from the development server and frames nothing; the directives it
  // leaves out fall back to default-src.
  EXPECT_EQ(source_of(dev, "frame-src"), "'none'");
  EXPECT_EQ(source_of(dev, "default-src"), "'self'");
  for (const char* d : {"frame-ancestors", "form-action", "base-uri", "child-src", "media-src", "worker-src"}) {
    EXPECT_FALSE(source_of(dev, d)) << d;
  }
}

// What the updater and the link handler are given: the feed on the main host over HTTPS with the
// target still to fill in, a key the updater can verify with, signed versions required, and the
// scheme of the app's links.
TEST(Config, PluginSettings) {
  auto ctx = lib::build_context(nullptr);
  const auto& p = ctx.config.plugins;
  ASSERT_TRUE(p.contains("deep-link") && p.contains("updater"));
  EXPECT_EQ(p["deep-link"]["desktop"]["schemes"], nlohmann::ordered_json::array({config::deep_link_scheme}));

  const auto& endpoints = p["updater"]["endpoints"];
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string endpoint = endpoints[0];
  auto feed = url::parse(endpoint);
  ASSERT_TRUE(feed) << endpoint;
  EXPECT_EQ(feed->scheme, "https");
  EXPECT_EQ(feed->host, std::string(config::settings::main_host));
  const std::size_t target = endpoint.find("{{target}}");
  ASSERT_NE(target, std::string::npos);
  EXPECT_EQ(endpoint.find("{{target}}", target + 1), std::string::npos);
  EXPECT_TRUE(endpoint.ends_with("/latest.json"));

  EXPECT_TRUE(updater::MinisignKey::parse(p["updater"]["pubkey"].get<std::string>()));
  EXPECT_EQ(p["updater"]["requireSignedVersion"], true);
}
