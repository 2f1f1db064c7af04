#include <gtest/gtest.h>

#include <algorithm>

#include "config/context.h"

TEST(Config, IdentityAndVersion) {
  auto ctx = config::build_context(nullptr);
  EXPECT_EQ(ctx.config.product_name, "Talvenmir");
  // One version everywhere: the build's, which the program reports and the installer reads.
  EXPECT_EQ(ctx.config.version, config::settings::version);
  EXPECT_EQ(ctx.config.identifier, "eu.talvenmir.desktop");
  EXPECT_EQ(ctx.package.version.to_string(), config::settings::version);
  EXPECT_EQ(ctx.package.description.size(), 66u);
  EXPECT_EQ(ctx.package.package_name.size(), 17u);
  EXPECT_EQ(ctx.config.capabilities, (std::vector<std::string>{"main", "computer-bar"}));
  EXPECT_EQ(ctx.icon->size(), 4096u);
}

TEST(Config, Policies) {
  auto names = [](const config::Policy& p) {
    std::vector<std::string> n;
    for (const auto& d : p) n.push_back(d.name);
    return n;
  };
  auto builtin = config::builtin_policy();
  auto dev = config::dev_policy();
  EXPECT_EQ(builtin.size(), 14u);
  EXPECT_EQ(dev.size(), 8u);
  auto has = [&](const config::Policy& p, const std::string& name) {
    auto n = names(p);
    return std::find(n.begin(), n.end(), name) != n.end();
  };
  for (const char* d : {"frame-ancestors", "form-action", "base-uri", "child-src", "media-src", "worker-src"}) {
    EXPECT_TRUE(has(builtin, d)) << d;
    EXPECT_FALSE(has(dev, d)) << d;
  }
  for (const auto& d : builtin) {
    if (d.name == "style-src") {
      EXPECT_EQ(d.sources, "'self' 'unsafe-inline'");
    }
    if (d.name == "frame-ancestors" || d.name == "form-action") {
      EXPECT_EQ(d.sources, "'none'");
    }
  }
  for (const auto& d : dev)
    if (d.name == "frame-src") {
      EXPECT_EQ(d.sources, "'none'");
    }
}

TEST(Config, PluginSettings) {
  auto ctx = config::build_context(nullptr);
  const auto& p = ctx.config.plugins;
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p.begin().key(), "deep-link");
  EXPECT_EQ(p["deep-link"]["desktop"]["schemes"][0], "talvenmir");
  std::string endpoint = p["updater"]["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/downloads/files/updates/{{target}}/latest.json"));
  EXPECT_EQ(p["updater"]["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(p["updater"]["requireSignedVersion"], true);
  EXPECT_EQ(p["updater"].size(), 3u);
}
