// Who an app is on a real X server (tests/x11/desktop.sh): a chat app started through a wrapper
// script, its program named off the chat list, reads as that program, but its window's class names
// the chat app's desktop file; a click on a field without a label asks, as it does when the same
// program is started by a desktop file that runs it. Only where no desktop file names the chat app
// does the click run at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "computer/actions.h"
#include "computer/checks.h"
#include "computer/ops/ops.h"
#include "computer/x11/x11_desktop.h"
#include "support/fixtures.h"
#include "support/x11_fixture_app.h"

namespace {

using namespace computer;
using namespace computer::actions;
using computer::x11::DesktopFolders;
using computer::x11::X11Desktop;
using testing_support::eventually;
using namespace std::chrono_literals;

// What the checks say of a left click at a point while `app` is the session's one app, on a
// desktop that names apps by the desktop files of `folders`.
struct Verdict {
  std::optional<RunningApp> front;
  std::string outcome;
};

Verdict click_verdict(const DesktopFolders& folders, pid_t pid, const std::string& app_id, double x, double y) {
  auto desk = X11Desktop::open(
      {.own_pid = getpid(), .lock = [] { return std::optional<bool>(false); }, .desktop_folders = folders});
  if (!desk) return {std::nullopt, "no desktop"};
  Verdict v;
  if (!desk->activate(pid)) return {std::nullopt, "not activated"};
  eventually(
      [&] {
        v.front = ops::frontmost_app(*desk);
        return v.front && desk->frontmost_pid() == pid;
      },
      10s);
  ops::ComputerPlatform p{*desk};
  ActionContext ctx;
  ctx.apps = {{app_id, "Chat"}};
  ctx.display = ScreenGeometry{0, 0, 1280, 800, 1280, 800};
  ctx.clipboard_count = desk->clipboard_change_count();
  ctx.primary_count = desk->primary_change_count();
  TypedText typed;
  const std::string args =
      R"({"coordinate": [)" + std::to_string(static_cast<int>(x)) + ", " + std::to_string(static_cast<int>(y)) + "]}";
  auto action = parse_action("left_click", args, 1280, 800);
  if (!action) return {v.front, "unparsed"};
  // A read that did not answer in time on a loaded machine is asked again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const CheckOutcome o = check_action(p, *action, ctx, typed);
    if (const auto* r = std::get_if<Run>(&o))
      v.outcome = "run " + std::to_string(r->level);
    else if (const auto* a = std::get_if<NeedsApproval>(&o))
      v.outcome = "approval " + std::to_string(a->level);
    else if (const auto* n = std::get_if<NeedsApp>(&o))
      v.outcome = "app " + n->app.id;
    else if (const auto* f = std::get_if<Refusal>(&o))
      v.outcome = "refused " + f->code;
    else
      v.outcome = "never " + std::get<Never>(o).code;
    if (v.outcome != "refused no_menus" && v.outcome != "refused no_focus") break;
  }
  return v;
}

TEST(X11Identity, AChatAppBehindAWrapperAsks) {
  if (auto reason = testing_support::x11_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
#ifdef TALVENMIR_X11_FIXTURE
  testing_support::TempDir t;
  const std::filesystem::path root = std::filesystem::canonical(t.path());
  // The chat app's program under a name no list knows, and the script that starts it.
  const std::filesystem::path bin = root / "opt/chat";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(TALVENMIR_X11_FIXTURE, bin / "chat-bin");
  testing_support::write_file(bin / "chat-wrapper", "#!/bin/sh\nexec \"" + (bin / "chat-bin").string() + "\" \"$@\"\n");
  std::filesystem::permissions(bin / "chat-wrapper", std::filesystem::perms::owner_all);
  // The system's desktop files: the chat app's runs the wrapper and names the window's class (the
  // fixture's own); another runs the program itself.
  const std::filesystem::path by_wrapper = root / "share-wrapper/applications";
  const std::filesystem::path by_program = root / "share-program/applications";
  const std::filesystem::path none = root / "share-none/applications";
  for (const auto& f : {by_wrapper, by_program, none}) std::filesystem::create_directories(f);
  testing_support::write_file(
      by_wrapper / "signal-desktop.desktop",
      "[Desktop Entry]\nName=Signal\nExec=" + (bin / "chat-wrapper").string() + " %U\nStartupWMClass=Desk-fixture\n");
  testing_support::write_file(by_program / "signal-desktop.desktop",
                              "[Desktop Entry]\nName=Signal\nExec=" + (bin / "chat-bin").string() + " %U\n");

  testing_support::FixtureApp chat;
  chat.log = root / "chat.log";
  testing_support::write_file(chat.log, "");
  chat.pid = testing_support::spawn_child({(bin / "chat-wrapper").string(), chat.log, "Chat", "60", "60"});
  ASSERT_GT(chat.pid, 0);
  struct Stop {
    pid_t pid;
    ~Stop() { testing_support::stop_child(pid); }
  } stop{chat.pid};
  ASSERT_TRUE(eventually([&] { return chat.has("ready"); }, 20s)) << "the chat app did not come up";
  // A field without a label: a password field never has one read.
  const auto field = chat.place("password");
  ASSERT_TRUE(field);

  // Started through the wrapper: the program, with the class's claim beside it; the click asks.
  const Verdict wrapped =
      click_verdict({.system = {by_wrapper.string()}}, chat.pid, "x11:chat-bin", field->cx(), field->cy());
  ASSERT_TRUE(wrapped.front);
  EXPECT_EQ(wrapped.front->id, "x11:chat-bin");
  EXPECT_EQ(wrapped.front->claimed_id, "signal-desktop");
  EXPECT_EQ(wrapped.outcome, "approval 2");

  // The same program as the desktop file that runs it names it: the chat app, which asks too.
  const Verdict direct =
      click_verdict({.system = {by_program.string()}}, chat.pid, "signal-desktop", field->cx(), field->cy());
  ASSERT_TRUE(direct.front);
  EXPECT_EQ(direct.front->id, "signal-desktop");
  EXPECT_EQ(direct.outcome, "approval 2");

  // No desktop file names a chat app: the program runs the click at once.
  const Verdict plain = click_verdict({.system = {none.string()}}, chat.pid, "x11:chat-bin", field->cx(), field->cy());
  ASSERT_TRUE(plain.front);
  EXPECT_EQ(plain.front->id, "x11:chat-bin");
  EXPECT_EQ(plain.front->claimed_id, "x11:Desk-fixture");
  EXPECT_EQ(plain.outcome, "run 1");
#endif
}

}  // namespace
