#include <gtest/gtest.h>

#include <algorithm>

#include "config/context.h"
#include "lib.h"
#include "updater.h"

TEST(Config, IdentityAndVersion) {
  auto ctx = lib::build_context(nullptr);
  EXPECT_EQ(ctx.config.product_name, "Talvenmir");
  EXPECT_EQ(ctx.config.identifier, "eu.talvenmir.desktop");
  // The version the pages and the updater are told is the one the package states.
  EXPECT_EQ(ctx.package.version.to_string(), ctx.config.version);
  EXPECT_FALSE(ctx.package.description.empty());
  EXPECT_FALSE(ctx.package.package_name.empty());
  EXPECT_EQ(ctx.config.capabilities, (std::vector<std::string>{"main", "computer-bar"}));
  ASSERT_TRUE(ctx.icon);
}

TEST(Config, Policies) {
  auto names = [](const config::Policy& p) {
    std::vector<std::string> n;
    for (const auto& d : p) n.push_back(d.name);
    return n;
  };
  auto builtin = config::builtin_policy();
  auto dev = config::dev_policy();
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
  auto ctx = lib::build_context(nullptr);
  const auto& p = ctx.config.plugins;
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p.begin().key(), "deep-link");
  EXPECT_EQ(p["deep-link"]["desktop"]["schemes"][0], "talvenmir");
  std::string endpoint = p["updater"]["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/downloads/files/updates/{{target}}/latest.json"));
  // The configured key is one the updater can verify with.
  EXPECT_TRUE(updater::MinisignKey::parse(p["updater"]["pubkey"].get<std::string>()));
  EXPECT_EQ(p["updater"]["requireSignedVersion"], true);
  EXPECT_EQ(p["updater"].size(), 3u);
}
