#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "commands.h"
#include "config/settings.h"
#include "support/fixtures.h"
#include "support/inprocess_app.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/url.h"

using jsonx::Json;
using testing_support::Driver;
using testing_support::TempDir;

namespace {

const std::string kCode = "C0de_with-forty-three-characters-abcdefghij";

struct Opened {
  std::string challenge;
  std::string state;
};

// The sign-in page the browser was asked to open, checked for its form.
Opened check_address(const std::string& address) {
  auto u = url::parse(address);
  EXPECT_TRUE(u) << address;
  if (!u) return {};
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, config::settings::web_app_host);
  EXPECT_FALSE(u->port);
  EXPECT_EQ(u->pathname(), "/desktop/sign-in");
  EXPECT_FALSE(u->fragment);
  // Exactly "challenge=<43>&state=<22>", in that order.
  const std::string q = u->query.value_or("");
  EXPECT_EQ(q.size(), std::strlen("challenge=") + 43 + std::strlen("&state=") + 22) << q;
  EXPECT_EQ(q.rfind("challenge=", 0), 0u) << q;
  EXPECT_EQ(q.substr(10 + 43, 7), "&state=") << q;
  EXPECT_EQ(address, "https://" + std::string(config::settings::web_app_host) + "/desktop/sign-in?" + q);
  return {q.substr(10, 43), q.size() >= 60 ? q.substr(60) : std::string()};
}

std::vector<std::string> browser_entries(const Json& log) {
  std::vector<std::string> out;
  for (const auto& e : log)
    if (e.contains("browser")) out.push_back(e["browser"].get<std::string>());
  return out;
}

std::string link_for(const std::string& state, const std::string& code = kCode) {
  return "talvenmir://sign-in?state=" + state + "&code=" + code;
}

class DriverSignIn : public ::testing::Test {
 protected:
  DriverSignIn() : d({"--data", tmp / "data", "--home", tmp.path()}) { d.send_text(R"({"log":true})"); }

  // Starts a sign-in and answers what the browser was asked to open.
  Opened begin() {
    auto a = d.send_text(R"({"id":"b","cmd":"sign_in_begin"})");
    EXPECT_EQ(a["ok"], true) << a.dump();
    EXPECT_TRUE(a["json"].is_null());
    // The browser opens on the main thread: an event delivered there runs after it.
    d.send(Json{{"deepLink", Json::array()}});
    auto opened = browser_entries(d.send_text(R"({"log":true})")["log"]);
    EXPECT_EQ(opened.size(), 1u);
    return opened.empty() ? Opened{} : check_address(opened[0]);
  }
  Json take() { return d.send_text(R"({"id":"t","cmd":"sign_in_take"})"); }
  void deliver(const Json& links) { EXPECT_EQ(d.send(Json{{"deepLink", links}})["ok"], true); }

  TempDir tmp;
  Driver d;
};

TEST_F(DriverSignIn, AMatchingLinkHandsBackTheCodeAndTheVerifierOfTheChallenge) {
  Opened o = begin();
  ASSERT_EQ(o.state.size(), 22u);
  auto none = take();
  EXPECT_EQ(none["ok"], true);
  EXPECT_TRUE(none["json"].is_null());

  deliver(Json::array({link_for(o.state)}));
  auto t = take();
  ASSERT_EQ(t["ok"], true) << t.dump();
  ASSERT_TRUE(t["json"].is_object()) << t.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : t["json"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "verifier"}));
  EXPECT_EQ(t["json"]["code"], kCode);
  const std::string verifier = t["json"]["verifier"].get<std::string>();
  EXPECT_EQ(verifier.size(), 43u);
  hashing::Digest digest = hashing::sha256(verifier);
  EXPECT_EQ(base64::encode_url(digest), o.challenge);

  EXPECT_TRUE(take()["json"].is_null());

  // Window "main" came forward: unminimised, shown, focused, in this order.
  std::vector<std::string> ops;
  const Json log = d.send_text(R"({"log":true})")["log"];
  for (const auto& e : log)
    if (e.contains("windowOp") && e["windowOp"]["label"] == "main") ops.push_back(e["windowOp"]["op"]);
  EXPECT_EQ(ops, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(DriverSignIn, EachBeginMakesAFreshStateAndVerifier) {
  Opened a = begin();
  Opened b = begin();
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.challenge, b.challenge);
  // Only the latest attempt's link is accepted.
  deliver(Json::array({link_for(a.state)}));
  EXPECT_TRUE(take()["json"].is_null());
  deliver(Json::array({link_for(b.state)}));
  EXPECT_EQ(take()["json"]["code"], kCode);
}

TEST_F(DriverSignIn, LinksOfOneEventAreTriedInOrder) {
  Opened o = begin();
  const std::string wrong = std::string(22, 'w');
  const std::string second_code = std::string(43, 's');
  deliver(Json::array({link_for(wrong), link_for(o.state), link_for(o.state, second_code)}));
  // The first match wins; the link after it finds nothing pending.
  EXPECT_EQ(take()["json"]["code"], kCode);
  EXPECT_TRUE(take()["json"].is_null());
}

TEST_F(DriverSignIn, AnEventWithAnythingButURLsIsIgnoredWhole) {
  Opened o = begin();
  deliver(Json::array({link_for(o.state), "not a url"}));
  deliver(Json::array({link_for(o.state), ""}));
  EXPECT_TRUE(take()["json"].is_null());
  // The pending sign-in is still there for a proper event.
  deliver(Json::array({"https://example.com/", link_for(o.state)}));
  EXPECT_EQ(take()["json"]["code"], kCode);
}

TEST_F(DriverSignIn, CancelAndANewBeginDropWhatWasThere) {
  Opened o = begin();
  EXPECT_TRUE(d.send_text(R"({"id":"c","cmd":"sign_in_cancel"})")["json"].is_null());
  deliver(Json::array({link_for(o.state)}));
  EXPECT_TRUE(take()["json"].is_null());

  Opened p = begin();
  deliver(Json::array({link_for(p.state)}));
  // A result the page did not take is dropped by the next begin.
  Opened q = begin();
  EXPECT_TRUE(take()["json"].is_null());
  deliver(Json::array({link_for(p.state)}));
  EXPECT_TRUE(take()["json"].is_null());
  deliver(Json::array({link_for(q.state)}));
  EXPECT_EQ(take()["json"]["code"], kCode);
}

TEST(SignInLaunch, ALaunchLinkFindsNoPendingSignIn) {
  TempDir tmp;
  Driver d(
      {"--data", tmp / "data", "--home", tmp.path(), "--link", link_for(std::string(22, 'a')), "--link", "not a url"});
  auto t = d.send_text(R"({"id":1,"cmd":"sign_in_take"})");
  EXPECT_EQ(t["ok"], true);
  EXPECT_TRUE(t["json"].is_null());
  const Json log = d.send_text(R"({"log":true})")["log"];
  for (const auto& e : log) EXPECT_FALSE(e.contains("windowOp")) << e.dump();
  EXPECT_EQ(d.finish(), 0);
}

// A random source that serves a known byte, or fails while asked to.
struct ScriptedRandom {
  std::atomic<bool> failing{false};
  std::atomic<int> fill{1};
  commands::SignIn::Random source() {
    return [this](void* buf, std::size_t len) {
      if (failing) return false;
      std::memset(buf, fill.load(), len);
      return true;
    };
  }
  std::string state() const {
    std::vector<std::uint8_t> b(16, static_cast<std::uint8_t>(fill.load()));
    return base64::encode_url(b);
  }
};

class InProcessSignIn : public ::testing::Test {
 protected:
  InProcessSignIn()
      : platform({tmp.path(), tmp / "data", std::nullopt}), app(platform, [this](const shell::AppHandle& a) {
          a->state().manage(std::make_shared<commands::SignIn>(random.source()));
        }) {}

  std::shared_ptr<commands::SignIn> sign_in() { return app.app()->state().get<commands::SignIn>(); }

  TempDir tmp;
  ScriptedRandom random;
  shell::headless::HeadlessPlatform platform;
  testing_support::InProcessApp app;
};

TEST_F(InProcessSignIn, AFailingRandomSourceChangesNothing) {
  EXPECT_TRUE(app.json("sign_in_begin").is_null());
  const std::string first = random.state();
  random.fill = 2;
  random.failing = true;
  EXPECT_EQ(app.json("sign_in_begin"),
            (Json{{"rejected",
                   {{"code", "random_failed"}, {"message", "This computer could not make a secure random value."}}}}));
  // The earlier attempt is still the one a link must match.
  app.emit("deep-link://new-url", jsonx::dump(Json::array({link_for(first)})));
  EXPECT_EQ(app.json("sign_in_take")["code"], kCode);
  EXPECT_EQ(browser_entries(platform.take_log()).size(), 1u);
}

TEST_F(InProcessSignIn, WhenTheBrowserCannotBeOpenedTheAttemptStaysRecorded) {
  platform.set_accepting(false);
  random.fill = 3;
  EXPECT_EQ(app.json("sign_in_begin"),
            (Json{{"rejected", {{"code", "io"}, {"message", "The browser could not be opened."}}}}));
  EXPECT_TRUE(browser_entries(platform.take_log()).empty());
  // The main thread takes no tasks now: hand the link over as the listener would.
  lib::on_deep_link_urls(app.app(), *sign_in(), jsonx::dump(Json::array({link_for(random.state())})));
  platform.set_accepting(true);
  EXPECT_EQ(app.json("sign_in_take")["code"], kCode);
}

TEST_F(InProcessSignIn, FailingWindowCallsAreIgnored) {
  platform.window("main")->fail("unminimize");
  platform.window("main")->fail("show");
  EXPECT_TRUE(app.json("sign_in_begin").is_null());
  app.emit("deep-link://new-url", jsonx::dump(Json::array({link_for(random.state())})));
  std::vector<std::string> ops;
  const Json log = platform.take_log();
  for (const auto& e : log)
    if (e.contains("windowOp")) ops.push_back(e["windowOp"]["op"]);
  EXPECT_EQ(ops, (std::vector<std::string>{"focus"}));
  EXPECT_EQ(app.json("sign_in_take")["code"], kCode);
}

TEST_F(InProcessSignIn, PayloadsThatAreNotArraysOfURLsAreIgnored) {
  EXPECT_TRUE(app.json("sign_in_begin").is_null());
  const std::string link = link_for(random.state());
  const std::string payloads[] = {
      jsonx::dump(Json(link)),
      jsonx::dump(Json{{"a", link}}),
      "[\"" + link + "\"",
      jsonx::dump(Json::array({link, 7})),
      jsonx::dump(Json::array({Json::array({link})})),
      jsonx::dump(Json::array({link, nullptr})),
  };
  for (const auto& payload : payloads) app.emit("deep-link://new-url", payload);
  EXPECT_TRUE(app.json("sign_in_take").is_null());
  app.emit("deep-link://new-url", jsonx::dump(Json::array({link})));
  EXPECT_EQ(app.json("sign_in_take")["code"], kCode);
}

TEST_F(InProcessSignIn, AnEventWithALinkThatIsNoURLSaysSoAndChangesNothing) {
  EXPECT_TRUE(app.json("sign_in_begin").is_null());
  const std::string link = link_for(random.state());
  testing::internal::CaptureStderr();
  lib::on_deep_link_urls(app.app(), *sign_in(), jsonx::dump(Json::array({link, "talvenmir://sign in"})));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(std::string(commands::kLinksNotUrls) + "\n"), std::string::npos) << said;
  EXPECT_EQ(said.find(kCode), std::string::npos) << said;
  EXPECT_TRUE(app.json("sign_in_take").is_null());
}

}  // namespace
