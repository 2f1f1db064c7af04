// The windowed back-end with the real engine: pages served from our asset scheme call commands
// through the real start-up script and transport, under the real page policy, and a link given
// to a second launch of the app reaches the first.
//
// The test starts itself again under a virtual display and a private session bus (xvfb-run and
// dbus-run-session); it is skipped where those are missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "config/context.h"
#include "lib.h"
#include "shell/assets.h"
#include "shell/gtk/gtk_platform.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "util/sys.h"

extern char** environ;

using jsonx::Json;
using namespace std::chrono_literals;
using testing_support::environment_with;
using testing_support::on_path;
using testing_support::run_process;
using testing_support::self_program;

namespace {

constexpr const char* kChildFlag = "TALVENMIR_GTK_SMOKE_CHILD";

std::string build_dir() { return std::filesystem::path(self_program()).parent_path().string(); }

// ---- the pages --------------------------------------------------------------------------------

constexpr const char* kProbeHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<script>window.inlineRan = true;</script>
<script src="/probe.js"></script>
<script type="module" src="/module.mjs"></script>
</head><body><p>probe</p></body></html>
)";

constexpr const char* kProbeJs = R"JS(
(async function () {
  const out = {};
  const T = window.__TALVENMIR_INTERNALS__;
  async function attempt(p) {
    try { return { ok: true, value: await p }; }
    catch (e) { return { ok: false, error: e instanceof Error ? 'Error: ' + e.name : e }; }
  }
  out.internals = !!T && typeof T.invoke === 'function';
  out.os = T ? T.os : null;
  out.keyVisible = JSON.stringify(Object.getOwnPropertyNames(T || {}));
  out.inlineBlocked = window.inlineRan === undefined;
  out.module = await new Promise(function (resolve) {
    var tries = 0;
    (function check() {
      if (window.moduleValue !== undefined || ++tries > 100) resolve(window.moduleValue === undefined ? null : window.moduleValue);
      else setTimeout(check, 20);
    })();
  });
  // The app's message handler lives in a script world of its own: the page cannot post to it.
  out.handlerVisible = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talvenmir);
  out.echo = await attempt(T.invoke('echo', { a: 1, text: 'grüße' }));
  const rb = await attempt(T.invoke('read_bytes', { path: 'x' }));
  out.raw = rb.ok ? { ok: true, value: Array.from(new Uint8Array(rb.value)) } : rb;
  out.fail = await attempt(T.invoke('fail', {}));
  const r = await attempt(T.invoke('bytes', new Uint8Array([1, 2, 3, 250]),
                                   { headers: { 'x-talven-args': encodeURIComponent('{"name":"a b"}') } }));
  out.bytes = r.ok ? { ok: true, value: Array.from(new Uint8Array(r.value)) } : r;
  out.acl = await attempt(T.invoke('computer_bar_state', {}));
  out.big = await attempt(T.invoke('write_bytes', new Uint8Array(67108864 + 10),
                                   { headers: { 'x-talven-args': '%7B%7D' } }));
  out.wrongKey = await attempt(fetch('ipc://localhost/echo', {
    method: 'POST', body: '{"marker":"wrong-key"}',
    headers: { 'Content-Type': 'application/json', 'x-talven-key': '00000000000000000000' }
  }).then(async function (res) { const v = await res.json(); if (!res.ok) throw v; return v; }));
  await T.invoke('report', { probe: out });
  location.href = '/foreign.html';
})();
)JS";

constexpr const char* kModuleJs = R"JS(
import { value } from '/value.mjs';
window.moduleValue = value;
)JS";

constexpr const char* kValueJs = "export const value = 42;\n";

// A page of ours holding a sandboxed frame, whose origin is therefore foreign ("null").
constexpr const char* kForeignHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/foreign.js"></script></head>
<body><iframe sandbox="allow-scripts" src="/frame.html"></iframe></body></html>
)";

// After the frame's report: a download the window must refuse, and a navigation away that the
// guard must cancel, leaving this page in place to say so.
constexpr const char* kForeignJs = R"JS(
window.addEventListener('message', function (e) {
  var T = window.__TALVENMIR_INTERNALS__;
  T.invoke('report', { foreign: e.data }).then(function () {
    var a = document.createElement('a');
    a.href = '/file.bin';
    a.download = 'x.bin';
    document.body.appendChild(a);
    a.click();
    setTimeout(function () {
      location.href = 'https://example.invalid/away';
      setTimeout(function () { T.invoke('report', { stayed: location.href }); }, 700);
    }, 300);
  });
});
)JS";

constexpr const char* kFrameHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/frame.js"></script></head><body>frame</body></html>
)";

// The frame knows the right key (the test writes it in) and still must not get through.
constexpr const char* kFrameJsTemplate = R"JS(
(async function () {
  const result = { internals: !!window.__TALVENMIR_INTERNALS__ };
  result.handler = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talvenmir);
  // A call handed to the channel the way our page's script hands it, from the frame.
  try {
    parent.dispatchEvent(new CustomEvent('talvenmir:call', { detail: '1\necho\n{"marker":"frame-channel"}', cancelable: true }));
    result.channel = 'dispatched';
  } catch (e) {
    result.channel = e.name;
  }
  try {
    const res = await fetch('ipc://localhost/echo', {
      method: 'POST', body: '{"marker":"foreign"}',
      headers: { 'Content-Type': 'application/json', 'x-talven-key': '@KEY@' }
    });
    result.status = res.status;
    result.body = await res.text();
  } catch (e) {
    result.failed = e.name;
  }
  parent.postMessage(result, '*');
})();
)JS";

assets::Response page(std::string type, std::string body, bool with_policy) {
  assets::Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::move(type));
  if (with_policy) {
    std::vector<std::string> exempt = {"style-src"};
    r.headers.emplace_back("Content-Security-Policy", assets::page_policy(config::builtin_policy(), exempt, {}, {}));
  }
  r.body = std::move(body);
  return r;
}

struct Observed {
  std::mutex mu;
  std::vector<Json> reports;
  std::vector<std::string> echo_markers;
  std::vector<std::string> echo_routes;
  std::vector<std::string> args_headers;
  std::vector<std::string> deep_links;
  std::vector<std::string> served;
  std::vector<std::pair<std::string, bool>> navigations;
  std::vector<std::string> downloads;
  std::promise<void> probe_done, foreign_done, stayed_done, link_done;
  bool probe_set = false, foreign_set = false, stayed_set = false, link_set = false;
};

void run_child() {
  const std::string key_path = build_dir() + "/gtk_smoke_main.png";
  auto seen = std::make_shared<Observed>();
  auto key = std::make_shared<std::string>();
  auto context_for_pages = std::make_shared<config::GeneratedContext>(lib::build_context(assets::builtin()));

  shell::gtk::GtkOptions options;
  options.args = {"talvenmir"};
  options.assets = [seen, key, context_for_pages](std::string_view path) {
    {
      std::lock_guard lk(seen->mu);
      seen->served.emplace_back(path);
    }
    if (path == "/probe.html") return page("text/html; charset=utf-8", kProbeHtml, true);
    if (path == "/probe.js") return page("text/javascript", kProbeJs, false);
    if (path == "/file.bin") return page("application/octet-stream", std::string(64, 'x'), false);
    if (path == "/module.mjs") return page("text/javascript", kModuleJs, false);
    if (path == "/value.mjs") return page("text/javascript", kValueJs, false);
    if (path == "/foreign.html") return page("text/html; charset=utf-8", kForeignHtml, false);
    if (path == "/foreign.js") return page("text/javascript", kForeignJs, false);
    if (path == "/frame.html") return page("text/html; charset=utf-8", kFrameHtml, false);
    if (path == "/frame.js") {
      std::string js = kFrameJsTemplate;
      js.replace(js.find("@KEY@"), 5, *key);
      return page("text/javascript", js, false);
    }
    return assets::serve(*context_for_pages, path);
  };
  shell::gtk::GtkPlatform platform(std::move(options));

  auto builder = shell::Builder::create(sys::random_bytes);
  ASSERT_TRUE(builder);
  *key = builder->key().text();
  builder->invoke_handler([seen](shell::Request& r) {
    const auto* args = std::get_if<shell::JsonArgs>(&r.payload);
    if (r.cmd == "echo") {
      std::lock_guard lk(seen->mu);
      // A fetch to the scheme always names its origin; the channel has no such header.
      seen->echo_routes.emplace_back(r.headers.get("Origin") ? "scheme" : "channel");
      seen->echo_markers.push_back(args ? args->value.value("marker", std::string("-")) : "raw");
      r.responder.resolve(args ? args->value : Json(nullptr));
    } else if (r.cmd == "fail") {
      r.responder.reject(BridgeError("not_found", "Nothing is there."));
    } else if (r.cmd == "bytes") {
      const auto* raw = std::get_if<shell::RawBody>(&r.payload);
      {
        std::lock_guard lk(seen->mu);
        seen->args_headers.emplace_back(r.headers.get("x-talven-args").value_or("(none)"));
      }
      if (!raw) {
        r.responder.reject_text("expected bytes");
      } else {
        r.responder.resolve_raw(std::vector<std::uint8_t>(raw->bytes.rbegin(), raw->bytes.rend()));
      }
    } else if (r.cmd == "read_bytes") {
      // Answers in bytes: the page's script sends it through the scheme.
      r.responder.resolve_raw(std::vector<std::uint8_t>{7, 8});
    } else if (r.cmd == "write_bytes") {
      // What the transport handed over of a body past the command's limit.
      const auto* raw = std::get_if<shell::RawBody>(&r.payload);
      r.responder.resolve(
          raw ? Json{{"seen", raw->length_seen}, {"held", raw->bytes.size()}, {"capacity", raw->bytes.capacity()}}
              : Json("json"));
    } else if (r.cmd == "report") {
      Json value = args ? args->value : Json(nullptr);
      r.responder.resolve(nullptr);
      std::lock_guard lk(seen->mu);
      seen->reports.push_back(value);
      if (value.contains("probe") && !seen->probe_set) {
        seen->probe_set = true;
        seen->probe_done.set_value();
      }
      if (value.contains("foreign") && !seen->foreign_set) {
        seen->foreign_set = true;
        seen->foreign_done.set_value();
      }
      if (value.contains("stayed") && !seen->stayed_set) {
        seen->stayed_set = true;
        seen->stayed_done.set_value();
      }
    } else {
      return false;
    }
    return true;
  });
  builder->setup([seen, &platform](const shell::AppHandle& app) -> std::expected<void, std::string> {
    app->events().listen("deep-link://new-url", [seen](const std::string& payload) {
      std::lock_guard lk(seen->mu);
      seen->deep_links.push_back(payload);
      if (!seen->link_set) {
        seen->link_set = true;
        seen->link_done.set_value();
      }
    });
    shell::WindowOptions main = lib::main_window_options(std::nullopt);
    lib::attach_link_handlers(main, platform);
    if (auto w = platform.build_window(std::move(main)); !w) return std::unexpected(w.error());
    shell::WindowOptions probe;
    probe.label = "probe";
    probe.url = "probe.html";
    probe.title = "probe";
    probe.inner_size = shell::Size{400, 300};
    lib::attach_link_handlers(probe, platform);
    // The engine asks the window's handlers; note what it asked and what they said.
    probe.on_navigation = [seen, guard = probe.on_navigation](const std::string& url) {
      bool allowed = guard(url);
      std::lock_guard lk(seen->mu);
      seen->navigations.emplace_back(url, allowed);
      return allowed;
    };
    probe.on_download = [seen, refuse = probe.on_download](const std::string& url) {
      {
        std::lock_guard lk(seen->mu);
        seen->downloads.push_back(url);
      }
      return refuse(url);
    };
    if (auto w = platform.build_window(std::move(probe)); !w) return std::unexpected(w.error());
    return {};
  });

  config::GeneratedContext context = lib::build_context(assets::builtin());
  for (const char* cmd : {"echo", "fail", "bytes", "report"}) {
    context.acl.allowed.push_back(config::AllowedCommand{cmd, {config::WindowGrant{true, "probe"}}});
  }
  for (auto& entry : context.acl.allowed)
    if (entry.command == "write_bytes" || entry.command == "read_bytes")
      entry.grants.push_back(config::WindowGrant{true, "probe"});
  std::sort(context.acl.allowed.begin(), context.acl.allowed.end(),
            [](const auto& a, const auto& b) { return a.command < b.command; });
  auto app = builder->build(platform, std::move(context));
  ASSERT_TRUE(app);
  platform.attach(*app);

  const std::string link = "talvenmir://sign-in?state=a%2Fb&code=Z+z%20~";
  std::atomic<bool> probe_ok{false}, foreign_ok{false}, link_ok{false};
  int second_status = -100;
  std::atomic<bool> stayed_ok{false};
  shell::FolderAnswer folder{shell::FolderAnswer::Kind::Chosen, "unset"};
  bool message_answer = true;
  shell::Outcome<void> snapshot = std::unexpected(std::string("not taken"));
  const std::vector<std::pair<std::string, std::string>> channel_posts = {
      {"probe", "00000000000000000000\necho\n{\"marker\":\"wrong-channel\"}"},
      {"probe", *key + "\necho\n{\"marker\":\"right-channel\"}"},
      {"main", *key + "\necho\n{\"marker\":\"main-channel\"}"},
      {"probe", *key + "\necho\n{\"marker\""},
      {"probe", *key + "\necho"},
  };
  std::vector<shell::Outcome<std::string>> posted;
  std::thread driver([&] {
    auto probe = seen->probe_done.get_future();
    auto foreign = seen->foreign_done.get_future();
    auto linked = seen->link_done.get_future();
    probe_ok = probe.wait_for(120s) == std::future_status::ready;
    auto stayed = seen->stayed_done.get_future();
    if (probe_ok) foreign_ok = foreign.wait_for(60s) == std::future_status::ready;
    if (foreign_ok) stayed_ok = stayed.wait_for(60s) == std::future_status::ready;
    // The channel's own checks, with messages posted from its script world as its script would.
    for (const auto& [label, message] : channel_posts) posted.push_back(platform.post_to_channel(label, message));
    snapshot = platform.save_snapshot("main", key_path);
    // A second launch hands its link to this process, which is the running app.
    second_status = run_process({TALVENMIR_APP_BIN, link}, environment_with({}), "", 60s);
    link_ok = linked.wait_for(30s) == std::future_status::ready;
    // Dialogs still open when the app ends answer the workers that wait on them.
    std::thread asking_folder([&] { folder = platform.pick_folder("Choose a folder", std::nullopt); });
    std::thread asking(
        [&] { message_answer = platform.message("Allow_this?", "<b>page text</b> %s", "Allow", "Don't allow"); });
    std::this_thread::sleep_for(1500ms);
    platform.quit();
    asking_folder.join();
    asking.join();
  });
  (*app)->run();
  driver.join();

  ASSERT_TRUE(probe_ok) << "the probe page never reported";
  std::lock_guard lk(seen->mu);
  Json probe, foreign;
  for (const auto& r : seen->reports) {
    if (r.contains("probe")) probe = r["probe"];
    if (r.contains("foreign")) foreign = r["foreign"];
  }
  EXPECT_EQ(probe["internals"], true);
  EXPECT_EQ(probe["os"], "linux");
  EXPECT_EQ(probe["keyVisible"], R"(["invoke","os"])");
  EXPECT_EQ(probe["inlineBlocked"], true) << "the page policy let an inline script run";
  EXPECT_EQ(probe["module"], 42) << "module scripts did not load from the asset scheme";
  EXPECT_EQ(probe["handlerVisible"], false);
  EXPECT_EQ(probe["echo"], (Json{{"ok", true}, {"value", {{"a", 1}, {"text", "grüße"}}}}));
  EXPECT_EQ(probe["raw"], (Json{{"ok", true}, {"value", {7, 8}}}));
  EXPECT_EQ(probe["fail"], (Json{{"ok", false}, {"error", {{"code", "not_found"}, {"message", "Nothing is there."}}}}));
  EXPECT_EQ(probe["bytes"], (Json{{"ok", true}, {"value", {250, 3, 2, 1}}}));
  EXPECT_EQ(seen->args_headers, std::vector<std::string>{"%7B%22name%22%3A%22a%20b%22%7D"});
  EXPECT_EQ(probe["acl"], (Json{{"ok", false}, {"error", "Command computer_bar_state not allowed by ACL"}}));
  // The transport reads one byte past the limit of write_bytes, and no further, into one buffer
  // of that size (the body's announced length, capped), never grown on the way.
  EXPECT_EQ(probe["big"],
            (Json{{"ok", true}, {"value", {{"seen", 67108865}, {"held", 67108865}, {"capacity", 67108865}}}}));
  EXPECT_EQ(probe["wrongKey"]["ok"], false);
  EXPECT_TRUE(probe["wrongKey"]["error"].is_string()) << probe["wrongKey"];

  ASSERT_TRUE(foreign_ok) << "the foreign frame never reported";
  EXPECT_EQ(foreign["internals"], false);
  EXPECT_EQ(foreign["handler"], false);
  EXPECT_EQ(foreign["channel"], "SecurityError") << foreign;
  EXPECT_FALSE(foreign.contains("status") && foreign["status"] == 200) << foreign;
  // Neither the wrong key nor the foreign frame reached a command.
  // Through the channel only the right key from a window granted the command got through.
  EXPECT_EQ(seen->echo_markers, (std::vector<std::string>{"-", "right-channel"}));
  // The page's JSON call took the script channel.
  EXPECT_EQ(seen->echo_routes, (std::vector<std::string>{"channel", "channel"}));
  const std::vector<std::string> replies = {
      R"(1"The call did not carry this launch's invoke key.")",
      R"(0{"marker":"right-channel"})",
      R"(1"Command echo not allowed by ACL")",
      R"(1"The call's arguments are not valid JSON.")",
      R"(1"The call is not well formed.")",
  };
  ASSERT_EQ(posted.size(), replies.size());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(posted[i].value_or("error: " + (posted[i] ? "" : posted[i].error())), replies[i]) << i;
  }

  ASSERT_TRUE(stayed_ok) << "the page did not stay after its navigation away";
  Json stayed;
  for (const auto& r : seen->reports)
    if (r.contains("stayed")) stayed = r["stayed"];
  EXPECT_EQ(stayed, config::local_origin() + "/foreign.html");
  EXPECT_NE(std::find(seen->navigations.begin(), seen->navigations.end(),
                      std::pair<std::string, bool>{"https://example.invalid/away", false}),
            seen->navigations.end());
  EXPECT_NE(std::find(seen->navigations.begin(), seen->navigations.end(),
                      std::pair<std::string, bool>{config::local_origin() + "/foreign.html", true}),
            seen->navigations.end());
  EXPECT_EQ(seen->downloads, std::vector<std::string>{config::local_origin() + "/file.bin"});
  EXPECT_EQ(folder.kind, shell::FolderAnswer::Kind::Cancelled);
  EXPECT_FALSE(message_answer);

  EXPECT_TRUE(snapshot) << (snapshot ? "" : snapshot.error());
  EXPECT_GT(std::filesystem::exists(key_path) ? std::filesystem::file_size(key_path) : 0u, 1000u);
  bool index_served = std::find(seen->served.begin(), seen->served.end(), "/index.html") != seen->served.end();
  EXPECT_TRUE(index_served) << "window main did not load the built-in index page";

  EXPECT_EQ(second_status, 0) << "the second launch did not hand over and end";
  ASSERT_TRUE(link_ok) << "the link of the second launch never arrived";
  EXPECT_EQ(seen->deep_links, std::vector<std::string>{jsonx::dump(Json::array({link}))});
}

}  // namespace

TEST(GtkSmoke, PagesCallCommandsThroughTheRealEngineAndLinksReachTheRunningApp) {
  if (std::getenv(kChildFlag)) {
    run_child();
    return;
  }
  if (!on_path("xvfb-run") || !on_path("dbus-run-session")) GTEST_SKIP() << "xvfb-run or dbus-run-session is missing";
  testing_support::TempDir home;
  std::string log = build_dir() + "/gtk_smoke.log";
  const auto env = testing_support::engine_child_environment(kChildFlag, home);
  int status = run_process({"/usr/bin/env", "xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--",
                            self_program(), "--gtest_filter=GtkSmoke.*"},
                           env, log, 240s);
  std::string output = testing_support::read_file(log);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
