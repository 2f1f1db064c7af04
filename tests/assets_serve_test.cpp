// The responder of the asset origin: paths to entries, content types, 404s, and the page policy
// with the script hashes appended to "script-src" and "style-src" left as written.
#include <gtest/gtest.h>

#include <map>

#include "../tools/store_tables.h"
#include "config/context.h"
#include "lib.h"
#include "shell/assets.h"

namespace {

using Directives = std::vector<std::pair<std::string, std::string>>;

const std::string kFixture = std::string(TALVENMIR_SOURCE_DIR) + "/tests/fixtures/asset-web";

// "a b; c d" -> {{"a", "b"}, {"c", "d"}}
Directives parse_policy(std::string_view text) {
  Directives out;
  while (!text.empty()) {
    auto end = text.find("; ");
    std::string_view one = text.substr(0, end);
    auto space = one.find(' ');
    out.emplace_back(std::string(one.substr(0, space)),
                     space == std::string_view::npos ? "" : std::string(one.substr(space + 1)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return out;
}

std::map<std::string, std::string> as_map(const Directives& d) { return {d.begin(), d.end()}; }

std::string joined(std::span<const std::string_view> items) {
  std::string out;
  for (auto i : items) {
    out += ' ';
    out += i;
  }
  return out;
}

std::shared_ptr<const assets::AssetStore> fixture_store() {
  auto files = assets::pack::collect(kFixture);
  EXPECT_TRUE(files.has_value());
  auto packed = assets::pack::pack(std::move(*files), {"/index.html", "/computer/bar.html"}, 1);
  EXPECT_TRUE(packed.has_value());
  return assets::pack::to_store(std::move(*packed));
}

const std::vector<std::string> kExempt = {"style-src"};

TEST(AssetServe, RootAndIndexAnswerTheFrontPage) {
  auto ctx = lib::build_context(assets::builtin());
  const auto page = assets::builtin()->read("/index.html");
  ASSERT_TRUE(page.has_value());
  for (const char* path : {"/", "", "/index.html", "/index.html?from=start#top", "/?x=1", "/%69ndex.html"}) {
    auto r = assets::serve(ctx, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << path;
    EXPECT_TRUE(r.header("Content-Security-Policy").has_value()) << path;
    EXPECT_TRUE(r.body == *page) << path;
  }
}

TEST(AssetServe, BuiltInPolicyOfAServedPage) {
  auto store = assets::builtin();
  auto r = assets::serve(*store, config::builtin_policy(), kExempt, "/computer/bar.html");
  ASSERT_EQ(r.status, 200);
  auto policy = parse_policy(*r.header("Content-Security-Policy"));
  ASSERT_EQ(policy.size(), 14u);
  auto m = as_map(policy);
  ASSERT_EQ(m.size(), 14u);
  EXPECT_EQ(m["style-src"], "'self' 'unsafe-inline'");
  EXPECT_EQ(m["script-src"], "'self'" + joined(store->script_hashes()));
  EXPECT_FALSE(store->script_hashes().empty());
  EXPECT_EQ(m["frame-ancestors"], "'none'");
  EXPECT_EQ(m["form-action"], "'none'");
  // Every other directive is as configured.
  for (const auto& d : config::builtin_policy()) {
    if (d.name != "script-src") {
      EXPECT_EQ(m[d.name], d.sources) << d.name;
    }
  }
}

TEST(AssetServe, DevelopmentPolicyOfAServedPage) {
  auto store = assets::builtin();
  auto r = assets::serve(*store, config::dev_policy(), kExempt, "/index.html");
  auto m = as_map(parse_policy(*r.header("Content-Security-Policy")));
  EXPECT_EQ(m.size(), 8u);
  EXPECT_FALSE(m.contains("frame-ancestors"));
  EXPECT_FALSE(m.contains("form-action"));
  EXPECT_EQ(m["frame-src"], "'none'");
  EXPECT_EQ(m["style-src"], "'self' 'unsafe-inline' http://localhost:5174");
  EXPECT_EQ(m["script-src"],
            "'self' 'unsafe-inline' 'unsafe-eval' http://localhost:5174" + joined(store->script_hashes()));
}

TEST(AssetServe, ContextServesWithThePolicyInForce) {
  auto ctx = lib::build_context(assets::builtin());
  const config::Policy& in_force = assets::active_policy(ctx.config);
#ifdef TALVENMIR_DEV_SERVER
  EXPECT_EQ(&in_force, &ctx.config.dev_csp);
#else
  EXPECT_EQ(&in_force, &ctx.config.csp);
#endif
  auto r = assets::serve(ctx, "/computer/frame.html");
  EXPECT_EQ(parse_policy(*r.header("Content-Security-Policy")).size(), in_force.size());
}

TEST(AssetServe, PageHashesFollowTheGlobalOnes) {
  auto store = fixture_store();
  auto r = assets::serve(*store, config::builtin_policy(), kExempt, "/index.html");
  auto m = as_map(parse_policy(*r.header("Content-Security-Policy")));
  auto own = store->page_hashes("/index.html");
  ASSERT_TRUE(own.has_value());
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ(m["script-src"], "'self'" + joined(store->script_hashes()) + joined(*own));

  // A page without its own list gets the global hashes only.
  auto other = as_map(parse_policy(
      *assets::serve(*store, config::builtin_policy(), kExempt, "/other.html").header("Content-Security-Policy")));
  EXPECT_EQ(other["script-src"], "'self'" + joined(store->script_hashes()));
}

TEST(AssetServe, ExemptDirectivesAndTheNonce) {
  const std::string_view hashes[] = {"'sha256-A'", "'sha256-B'"};
  const std::string_view own[] = {"'sha256-C'"};
  const config::Policy policy = {{"default-src", "'self'"}, {"script-src", "'self'"}, {"style-src", "'self'"}};

  EXPECT_EQ(assets::page_policy(policy, kExempt, hashes, own, "abc"),
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B' 'sha256-C' 'nonce-abc'; style-src 'self'");
  const std::vector<std::string> script_exempt = {"script-src", "style-src"};
  EXPECT_EQ(assets::page_policy(policy, script_exempt, hashes, own, "abc"),
            "default-src 'self'; script-src 'self'; style-src 'self'");
  const config::Policy empty_script = {{"script-src", ""}};
  EXPECT_EQ(assets::page_policy(empty_script, kExempt, hashes, {}), "script-src 'sha256-A' 'sha256-B'");
}

TEST(AssetServe, FilesCarryTheirTypeAndNoPolicy) {
  auto store = fixture_store();
  struct Case {
    const char* path;
    const char* type;
  };
  for (const Case& c :
       {Case{"/lib/app.js", "text/javascript; charset=utf-8"}, Case{"/lib/mod.mjs", "text/javascript; charset=utf-8"},
        Case{"/Assets/Style.css", "text/css; charset=utf-8"}, Case{"/lib/data.json", "application/json"},
        Case{"/.well-known/security.txt", "text/plain; charset=utf-8"},
        Case{"/empty.txt", "text/plain; charset=utf-8"}}) {
    auto r = assets::serve(*store, config::builtin_policy(), kExempt, c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.path;
    EXPECT_FALSE(r.header("Content-Security-Policy").has_value()) << c.path;
    EXPECT_TRUE(r.body == *store->read(c.path)) << c.path;
  }
}

TEST(AssetServe, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.woff2", "font/woff2"},
      {"/a.woff", "font/woff"},
      {"/a.ttf", "font/ttf"},
      {"/a.png", "image/png"},
      {"/A.PNG", "image/png"},
      {"/a.svg", "image/svg+xml"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/a.unknown", "application/octet-stream"},
      {"/Makefile", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(assets::content_type(path), type) << path;
}

TEST(AssetServe, PathsAreDecodedThenMatchedExactly) {
  auto store = fixture_store();
  auto r = assets::serve(*store, config::builtin_policy(), kExempt, "/dir%20with%20space/na%C3%AFve%20caf%c3%a9.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "A file whose name has a space and accents.\n");

  for (const char* path : {"/nothing-here.html", "/Index.html", "index.html", "/index.html/", "/lib/", "/%zz",
                           "/index.html%", "/index.html%2", "/index%2Ehtml%00", "/..%2Findex.html"}) {
    auto miss = assets::serve(*store, config::builtin_policy(), kExempt, path);
    EXPECT_EQ(miss.status, 404) << path;
    EXPECT_FALSE(miss.header("Content-Security-Policy").has_value()) << path;
  }
}

TEST(AssetServe, NoStoreAndDamagedStreams) {
  auto ctx = lib::build_context(nullptr);
  EXPECT_EQ(assets::serve(ctx, "/index.html").status, 404);

  auto packed = assets::pack::pack({assets::pack::File{"/index.html", "<p>hello</p>"}}, {"/index.html"}, 5);
  ASSERT_TRUE(packed.has_value());
  packed->blob[packed->blob.size() / 2] ^= 0x5A;
  packed->entries[0].size -= 1;
  auto store = assets::pack::to_store(std::move(*packed));
  auto r = assets::serve(*store, config::builtin_policy(), kExempt, "/index.html");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body, "<p>hello</p>");
}

}  // namespace
