#include <gtest/gtest.h>

#include <set>

#include "device.h"
#include "lib.h"
#include "shell/app.h"
#include "support/fixtures.h"
#include "support/inprocess_app.h"

using jsonx::Json;

TEST(Dispatcher, FindsEveryRegisteredCommandByItsName) {
  std::set<std::string_view> seen;
  for (const shell::Command& c : lib::commands()) {
    EXPECT_TRUE(seen.insert(c.name).second) << c.name;
    EXPECT_EQ(lib::find_command(c.name), &c) << c.name;
    // A copy of the name, so the lookup compares text and not addresses.
    const std::string copy(c.name);
    EXPECT_EQ(lib::find_command(copy), &c) << c.name;
  }
  // Those the pages answer on at once, without a hop to the workers.
  const std::set<std::string_view> in_call = {"device_id",       "schedule_bind",   "schedule_check",
                                              "schedule_forget", "sign_in_take",    "sign_in_cancel",
                                              "title_bar_theme", "update_download", "update_state"};
  for (std::string_view name : in_call) {
    const shell::Command* c = lib::find_command(name);
    ASSERT_TRUE(c) << name;
    EXPECT_EQ(c->kind, shell::ArmKind::InCall) << name;
  }
}

TEST(Dispatcher, NearMissesAreUnknown) {
  std::vector<std::string> names = {
      "stat ",
      "Stat",
      "statx",
      "sta",
      "",
      " stat",
      std::string("stat\0x", 6),
      "device_id\n",
      "plugin:window|start_dragging",
      std::string(256, 'a'),
      "computer_open_settingz",
      "computer_open_settings_",
      "list_grant",
      "write_byte",
  };
  // Every length from nothing to past the longest name, the lengths no command has included.
  for (std::size_t n = 0; n <= 40; ++n) names.emplace_back(n, 'a');
  for (const shell::Command& c : lib::commands()) {
    std::string upper(c.name);
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    names.push_back(upper);
    names.push_back(std::string(c.name.substr(0, c.name.size() - 1)) + '_');
  }
  for (const auto& n : names) EXPECT_FALSE(lib::find_command(n)) << '"' << n << '"';
}

TEST(Dispatcher, LeavesAnUnknownRequestUnanswered) {
  bool answered = false;
  shell::Request req;
  req.cmd = "statx";
  req.responder = shell::Responder([&](shell::Answer) { answered = true; });
  EXPECT_FALSE(lib::dispatch_command(req));
  EXPECT_FALSE(answered);
  EXPECT_FALSE(req.responder.answered());
}

// Each command may be called from the pages of its own window, from no other window and never
// from a remote page; the shell's own commands are the main window's.
TEST(Dispatcher, PermissionsFollowTheCommandTable) {
  const auto ctx = lib::build_context(nullptr);
  const std::string windows[] = {"main", "computer-bar", "computer-frame-top", "main2", ""};
  for (const shell::Command& c : lib::commands()) {
    const std::string_view own = config::window_label(c.window);
    for (const auto& window : windows) {
      EXPECT_EQ(shell::acl_allows(ctx.acl, c.name, window, window, true), !own.empty() && window == own)
          << c.name << " from " << window;
      EXPECT_FALSE(shell::acl_allows(ctx.acl, c.name, window, window, false)) << c.name << " from " << window;
    }
  }
  EXPECT_TRUE(shell::acl_allows(ctx.acl, "plugin:window|start_dragging", "main", "main", true));
  EXPECT_FALSE(shell::acl_allows(ctx.acl, "statx", "main", "main", true));
}

// Through the running app: an arm of each kind from each module answers, and an unknown name is
// refused without reaching any arm.
TEST(Dispatcher, TheRunningAppAnswersThroughTheTable) {
  testing_support::TempDir tmp;
  shell::headless::HeadlessPlatform platform({tmp.path(), tmp / "data", std::nullopt});
  testing_support::InProcessApp app(platform);
  const Json id = app.json("device_id");
  ASSERT_TRUE(id.is_string()) << id.dump();
  EXPECT_TRUE(device::is_device_id(id.get<std::string>()));
  EXPECT_TRUE(app.json("list_grants").is_array());
  EXPECT_TRUE(app.json("update_state").contains("phase"));
  EXPECT_TRUE(app.json("computer_status").contains("supported"));
  EXPECT_TRUE(app.json("session_get").is_null());
  EXPECT_FALSE(app.call("statx").ok());
}
