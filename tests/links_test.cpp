// Which addresses window "main" may load, what goes to the browser, and the two link commands.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands.h"
#include "config/settings.h"
#include "lib.h"
#include "shell/headless/headless.h"
#include "support/fixtures.h"

using jsonx::Json;
using testing_support::TempDir;

namespace {

// Tables are written with {app}, {main} and {content} for the hosts of the build's settings.
std::string expand(std::string s) {
  const std::pair<const char*, std::string> names[] = {{"{app}", config::settings::web_app_host},
                                                       {"{main}", config::settings::main_host},
                                                       {"{content}", config::settings::content_host}};
  for (const auto& [name, host] : names) {
    for (auto at = s.find(name); at != std::string::npos; at = s.find(name))
      s.replace(at, std::string(name).size(), host);
  }
  return s;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

struct NavCase {
  std::string url;
  bool allowed;
  std::string browser;  // what the browser is given; empty: nothing
};

}  // namespace

TEST(Links, NavigationGuardOfWindowMain) {
  const std::vector<NavCase> cases = {
      // Our own pages, whatever the port, path or query.
      {"tvasset://localhost/index.html", true, ""},
      {"tvasset://localhost", true, ""},
      {"tvasset://localhost:8080/computer/bar.html?x=1#y", true, ""},
      {"tvasset://elsewhere/index.html", false, ""},
      {"about:blank", true, ""},
      {"about:srcdoc", true, ""},
      {"about:blank?x#y", true, ""},
      {"about:config", false, ""},
      {"about:blank/x", false, ""},
      // The content host's pages that may show in the window.
      {"https://{content}/run", true, ""},
      {"https://{content}/m/x", true, ""},
      {"https://{content}/v/abc", true, ""},
      {"https://{content}/u/x", true, ""},
      {"https://{content}/run?q=1#top", true, ""},
      {"https://{content}/m/x?q=1#top", true, ""},
      {"https://{content}:443/run", true, ""},
      {"https://" + upper(expand("{content}")) + "/v/abc", true, ""},
      {"https://{content}/m/./x", true, ""},
      {"https://{content}/a/../run", true, ""},
      // ... and those that may not; the content host is not an own web page, so nothing opens.
      {"https://{content}/run/", false, ""},
      {"https://{content}/runs", false, ""},
      {"https://{content}/m", false, ""},
      {"https://{content}/m/", false, ""},
      {"https://{content}/m/a/b", false, ""},
      {"https://{content}/x/a", false, ""},
      {"https://{content}/mv/a", false, ""},
      {"https://{content}/", false, ""},
      {"http://{content}/run", false, ""},
      {"https://{content}:8443/run", false, ""},
      {"https://user@{content}/run", false, ""},
      {"https://:pw@{content}/run", false, ""},
      {"https://sub.{content}/run", false, ""},
      // Own web pages leave the window for the browser, in their normalised form.
      {"https://{app}/desktop/sign-in?x=1#f", false, "https://{app}/desktop/sign-in?x=1#f"},
      {"https://{main}/pricing", false, "https://{main}/pricing"},
      {"HTTPS://" + upper(expand("{main}")) + ":443", false, "https://{main}/"},
      {"http://{app}/", false, ""},
      {"https://evil.example/", false, ""},
      {"https://{main}.evil.example/", false, ""},
      {"javascript:alert(1)", false, ""},
      {"file:///etc/passwd", false, ""},
      {"ipc://localhost/stat", false, ""},
      {"not a url", false, ""},
      {"", false, ""},
  };
  TempDir tmp;
  shell::headless::HeadlessPlatform platform({tmp.path(), tmp / "data", std::nullopt});
  for (const auto& c : cases) {
    std::string url = expand(c.url);
    EXPECT_EQ(lib::allow_navigation(platform, url), c.allowed) << url;
    Json expected = Json::array();
    if (!c.browser.empty()) expected.push_back(Json{{"browser", expand(c.browser)}});
    EXPECT_EQ(platform.take_log(), expected) << url;
  }
}

TEST(Links, NewWindowsAreNeverMadeAndOwnPagesOpenInTheBrowser) {
  TempDir tmp;
  shell::headless::HeadlessPlatform platform({tmp.path(), tmp / "data", std::nullopt});
  lib::on_new_window(platform, expand("https://{app}/x"));
  lib::on_new_window(platform, expand("https://{content}/run"));
  lib::on_new_window(platform, "https://evil.example/");
  lib::on_new_window(platform, "tvasset://localhost/index.html");
  lib::on_new_window(platform, "");
  EXPECT_EQ(platform.take_log(), (Json::array({Json{{"browser", expand("https://{app}/x")}}})));
}

TEST(Links, DownloadsAreRefused) {
  for (const char* url : {"tvasset://localhost/index.html", "https://evil.example/a.exe", "blob:x", ""}) {
    EXPECT_FALSE(lib::refuse_download(url)) << url;
  }
}

TEST(Links, HandlersAttachedToAWindowAreTheGuardAndItsFriends) {
  TempDir tmp;
  shell::headless::HeadlessPlatform platform({tmp.path(), tmp / "data", std::nullopt});
  shell::WindowOptions o;
  o.label = "main";
  lib::attach_link_handlers(o, platform);
  ASSERT_TRUE(o.on_navigation && o.on_new_window && o.on_download);
  EXPECT_TRUE(o.on_navigation("about:blank"));
  EXPECT_FALSE(o.on_navigation(expand("https://{main}/")));
  o.on_new_window(expand("https://{app}/"));
  EXPECT_FALSE(o.on_download("https://{app}/file.zip"));
  EXPECT_EQ(platform.take_log(),
            (Json::array({Json{{"browser", expand("https://{main}/")}}, Json{{"browser", expand("https://{app}/")}}})));
}

TEST(Links, OwnWebPages) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://{app}/", true},       {"https://{main}/a?b#c", true},
      {"https://{main}:443/", true},  {"https://" + upper(expand("{app}")) + "/", true},
      {"http://{app}/", false},       {"https://{app}:444/", false},
      {"https://u@{app}/", false},    {"https://u:p@{app}/", false},
      {"https://:p@{app}/", false},   {"https://www.{main}/", false},
      {"https://{content}/", false},  {"wss://{app}/", false},
      {"mailto:hello@{main}", false},
  };
  for (const auto& [text, own] : cases) {
    auto u = url::parse(expand(text));
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(commands::is_own_web_page(*u), own) << text;
  }
}

namespace {

// What the driver's desktop log says was opened in the browser, waiting for `count` entries:
// the open runs on the main thread after the command has answered.
std::vector<std::string> browser_opens(testing_support::Driver& d, std::size_t count) {
  std::vector<std::string> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    Json log = d.send(Json{{"log", true}})["log"];
    for (const auto& e : log)
      if (e.contains("browser")) out.push_back(e["browser"].get<std::string>());
    if (out.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

}  // namespace

TEST(Links, OpenExternal) {
  struct Case {
    Json url;     // the argument as sent
    Json answer;  // null, or the rejection
    std::string opened;
  };
  auto err = [](const char* code, const char* message) { return Json{{"code", code}, {"message", message}}; };
  const Json bad = err("bad_url", "That link is not valid.");
  const Json refused = err("not_allowed", "Talvenmir only opens its own web pages.");
  const std::vector<Case> cases = {
      {expand("https://{app}/desktop?x=1#frag"), nullptr, expand("https://{app}/desktop?x=1#frag")},
      {expand("https://{main}:443/pricing"), nullptr, expand("https://{main}/pricing")},
      {"HTTPS://" + upper(expand("{app}")), nullptr, expand("https://{app}/")},
      {expand("  https://{main}/a b\t"), nullptr, expand("https://{main}/a%20b")},
      {expand("http://{app}/"), refused, ""},
      {expand("https://{app}:8443/"), refused, ""},
      {expand("https://me@{app}/"), refused, ""},
      {expand("https://me:secret@{main}/"), refused, ""},
      {expand("https://www.{main}/"), refused, ""},
      {expand("https://{content}/run"), refused, ""},
      {expand("mailto:help@{main}"), refused, ""},
      {"https://evil.example/#" + expand("{app}"), refused, ""},
      {"", bad, ""},
      {"not a link", bad, ""},
      {"https://", bad, ""},
      {"https://[::1", bad, ""},
  };
  TempDir tmp;
  testing_support::Driver d({"--data", tmp / "data", "--home", tmp.path()});
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    Json a = d.send(Json{{"id", 1}, {"cmd", "open_external"}, {"args", {{"url", c.url}}}});
    if (c.answer.is_null()) {
      EXPECT_EQ(a["ok"], true) << c.url;
      EXPECT_EQ(a["json"], nullptr) << c.url;
    } else {
      EXPECT_EQ(a["ok"], false) << c.url;
      EXPECT_EQ(a["error"], c.answer) << c.url;
    }
    if (!c.opened.empty()) expected.push_back(c.opened);
  }
  // The argument itself: the shell's own text names it.
  Json missing = d.send(Json{{"id", 2}, {"cmd", "open_external"}, {"args", Json::object()}});
  EXPECT_EQ(missing["error"],
            "invalid args `url` for command `open_external`: command open_external missing required key url");
  Json number = d.send(Json{{"id", 3}, {"cmd", "open_external"}, {"args", {{"url", 5}}}});
  EXPECT_TRUE(number["error"].is_string());
  EXPECT_EQ(browser_opens(d, expected.size()), expected);
}

TEST(Links, OpenExternalReportsABrowserThatCannotBeQueued) {
  TempDir tmp;
  shell::headless::HeadlessPlatform platform({tmp.path(), tmp / "data", std::nullopt});
  auto builder = shell::Builder::create([](void* p, std::size_t n) {
    std::memset(p, 7, n);
    return true;
  });
  ASSERT_TRUE(builder);
  auto app = builder->build(platform, lib::build_context(nullptr));
  ASSERT_TRUE(app);
  platform.set_accepting(false);
  std::optional<shell::Answer> answer;
  shell::Request req;
  req.cmd = "open_external";
  req.app = *app;
  req.payload = *shell::parse_json_body(jsonx::dump(Json{{"url", expand("https://{app}/")}}));
  req.responder = shell::Responder([&](shell::Answer a) { answer = std::move(a); });
  commands::open_external(std::move(req));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rejection(), (Json{{"code", "io"}, {"message", "The browser could not be opened."}}));
  EXPECT_EQ(platform.take_log(), Json::array());
}

TEST(Links, TitleBarThemeAnswersNullForAWebViewWindowOnly) {
  TempDir tmp;
  shell::headless::HeadlessPlatform platform({tmp.path(), tmp / "data", std::nullopt});
  auto builder = shell::Builder::create([](void* p, std::size_t n) {
    std::memset(p, 7, n);
    return true;
  });
  auto app = builder->build(platform, lib::build_context(nullptr));
  ASSERT_TRUE(app);
  shell::WindowOptions o;
  o.label = "main";
  ASSERT_TRUE(platform.build_window(o));
  platform.take_log();

  auto call = [&](const std::string& window, const std::string& body) {
    std::optional<shell::Answer> answer;
    shell::Request req;
    req.cmd = "title_bar_theme";
    req.window_label = window;
    req.webview_label = window;
    req.app = *app;
    req.payload = *shell::parse_json_body(body);
    req.responder = shell::Responder([&](shell::Answer a) { answer = std::move(a); });
    commands::title_bar_theme(std::move(req));
    return answer;
  };
  for (const char* body : {R"({"dark":true})", R"({"dark":false})"}) {
    auto a = call("main", body);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, shell::Answer::Kind::Json);
    EXPECT_EQ(a->text, "null");
  }
  auto no_window = call("main2", R"({"dark":true})");
  ASSERT_TRUE(no_window);
  EXPECT_EQ(no_window->kind, shell::Answer::Kind::RejectText);
  auto missing = call("main", "{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->text,
            "invalid args `dark` for command `title_bar_theme`: command title_bar_theme missing required key dark");
  auto text = call("main", R"({"dark":"yes"})");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind, shell::Answer::Kind::RejectText);
  // Nothing visible changed.
  EXPECT_EQ(platform.take_log(), Json::array());
}
