#include <gtest/gtest.h>

#include <set>

#include "config/context.h"
#include "lib.h"

TEST(Dispatcher, KnowsEachOfThe57Names) {
  const std::set<std::string> in_call = {"device_id",       "schedule_bind",   "schedule_check",
                                         "schedule_forget", "sign_in_take",    "sign_in_cancel",
                                         "title_bar_theme", "update_download", "update_state"};
  int count = 0;
  for (auto name : config::app_commands()) {
    auto kind = lib::command_kind(name);
    ASSERT_TRUE(kind) << name;
    EXPECT_EQ(*kind == lib::ArmKind::InCall, in_call.count(std::string(name)) == 1) << name;
    ++count;
  }
  EXPECT_EQ(count, 57);
}

TEST(Dispatcher, NearMissesAreUnknown) {
  const std::string names[] = {
      "stat ",
      "Stat",
      "statx",
      "sta",
      "",
      " stat",
      std::string("stat\0x", 6),
      "device_id\n",
      "plugin:window|start_dragging",
      std::string(17, 'a'),
      std::string(20, 'a'),
      std::string(21, 'a'),
      std::string(23, 'a'),
      "computer_open_settingz",
      "computer_open_settings_",
      "list_grant",
      "write_byte",
  };
  for (const auto& n : names) EXPECT_FALSE(lib::command_kind(n)) << '"' << n << '"';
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
