#include <gtest/gtest.h>

#include <algorithm>

#include "config/context.h"
#include "shell/app.h"

namespace {

const std::vector<std::string> kBarCommands = {"computer_bar", "computer_bar_state"};
const std::vector<std::string> kMainShellCommands = {
    "plugin:notification|is_permission_granted", "plugin:notification|notify", "plugin:notification|request_permission",
    "plugin:window|internal_toggle_maximize", "plugin:window|start_dragging"};
const std::vector<std::string> kWindows = {"main",
                                           "computer-bar",
                                           "computer-frame-top",
                                           "computer-frame-bottom",
                                           "computer-frame-left",
                                           "computer-frame-right",
                                           "main2",
                                           "Main",
                                           ""};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

TEST(Permissions, ManifestHas114EntriesInIdentifierOrder) {
  auto m = config::app_acl_manifest();
  ASSERT_EQ(m.size(), 114u);
  EXPECT_TRUE(
      std::is_sorted(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; }));
  EXPECT_EQ(m.front().identifier, "allow-bind-roots");
  EXPECT_EQ(m[56].identifier, "allow-write-text");
  EXPECT_EQ(m[57].identifier, "deny-bind-roots");
  auto it = std::find_if(m.begin(), m.end(), [](const auto& p) { return p.identifier == "deny-computer-bar-state"; });
  ASSERT_NE(it, m.end());
  EXPECT_TRUE(it->allow.empty());
  EXPECT_EQ(it->deny, std::vector<std::string>{"computer_bar_state"});
}

TEST(Permissions, ResolvedTableHas61CommandsWithOneGrantEach) {
  auto acl = config::resolved_permissions();
  ASSERT_EQ(acl.allowed.size(), 61u);
  for (const auto& a : acl.allowed) {
    ASSERT_EQ(a.grants.size(), 1u) << a.command;
    EXPECT_TRUE(a.grants[0].local);
  }
  EXPECT_EQ(acl.find("title_bar_theme"), nullptr);
}

// Every command of the app and of the shell, from every window, from a local and a remote page.
TEST(Permissions, Matrix) {
  auto acl = config::resolved_permissions();
  std::vector<std::string> commands;
  for (auto c : config::app_commands()) commands.emplace_back(c);
  commands.insert(commands.end(), kMainShellCommands.begin(), kMainShellCommands.end());
  for (const char* extra : {"plugin:event|listen", "plugin:event|emit", "plugin:dialog|open", "plugin:updater|check",
                            "plugin:deep-link|get_current", "plugin:notification|show", "statx", ""}) {
    commands.emplace_back(extra);
  }
  int allowed = 0;
  for (const auto& cmd : commands) {
    const bool app =
        contains(std::vector<std::string>(config::app_commands().begin(), config::app_commands().end()), cmd);
    for (const auto& window : kWindows) {
      for (bool local : {true, false}) {
        bool expect = false;
        if (local && window == "main") {
          expect =
              (app && cmd != "title_bar_theme" && !contains(kBarCommands, cmd)) || contains(kMainShellCommands, cmd);
        } else if (local && window == "computer-bar") {
          expect = contains(kBarCommands, cmd);
        }
        EXPECT_EQ(shell::acl_allows(acl, cmd, window, window, local), expect)
            << cmd << " from " << window << (local ? " (local)" : " (remote)");
        allowed += expect;
      }
    }
  }
  EXPECT_EQ(allowed, 61);
}

TEST(LocalOrigin, OnlyOurExactOrigin) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"tvasset://localhost", true},
      {"tvasset://localhost/", true},
      {"tvasset://localhost/index.html?x#y", true},
      {"tvasset://localhost:80/", false},
      {"tvasset://localhost.evil/", false},
      {"tvasset://user@localhost/", false},
      {"https://localhost/", false},
      {"http://localhost:5174/", false},
      {"null", false},
      {"", false},
      {"TVASSET://localhost/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::is_local_origin(c.url), c.local) << c.url;
}
