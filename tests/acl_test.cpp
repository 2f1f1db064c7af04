#include <gtest/gtest.h>

#include <algorithm>

#include "config/context.h"
#include "lib.h"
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

std::vector<std::string> app_commands() {
  std::vector<std::string> out;
  for (const auto& c : lib::commands()) out.emplace_back(c.name);
  return out;
}

TEST(Permissions, ManifestHasAnAllowAndADenyForEachCommandInIdentifierOrder) {
  const auto ctx = lib::build_context(nullptr);
  ASSERT_EQ(ctx.manifests.size(), 1u);
  EXPECT_EQ(ctx.manifests[0].first, "__app-acl__");
  const auto& m = ctx.manifests[0].second;
  EXPECT_TRUE(
      std::is_sorted(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; }));
  auto find = [&](const std::string& id) {
    auto it = std::find_if(m.begin(), m.end(), [&](const auto& p) { return p.identifier == id; });
    return it == m.end() ? nullptr : &*it;
  };
  const auto commands = app_commands();
  for (const auto& cmd : commands) {
    std::string dashed = cmd;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    const auto* allow = find("allow-" + dashed);
    const auto* deny = find("deny-" + dashed);
    ASSERT_TRUE(allow && deny) << cmd;
    EXPECT_EQ(allow->allow, std::vector<std::string>{cmd});
    EXPECT_TRUE(allow->deny.empty());
    EXPECT_TRUE(deny->allow.empty());
    EXPECT_EQ(deny->deny, std::vector<std::string>{cmd});
  }
  EXPECT_EQ(m.size(), 2 * commands.size());
}

TEST(Permissions, ResolvedTableGivesOneLocalGrantPerCommand) {
  auto acl = lib::build_context(nullptr).acl;
  EXPECT_TRUE(std::is_sorted(acl.allowed.begin(), acl.allowed.end(),
                             [](const auto& a, const auto& b) { return a.command < b.command; }));
  for (const auto& a : acl.allowed) {
    ASSERT_EQ(a.grants.size(), 1u) << a.command;
    EXPECT_TRUE(a.grants[0].local);
  }
  EXPECT_EQ(acl.find("title_bar_theme"), nullptr);
}

// Every command of the app and of the shell, from every window, from a local and a remote page.
TEST(Permissions, Matrix) {
  auto acl = lib::build_context(nullptr).acl;
  const auto app_names = app_commands();
  std::vector<std::string> commands = app_names;
  commands.insert(commands.end(), kMainShellCommands.begin(), kMainShellCommands.end());
  for (const char* extra : {"plugin:event|listen", "plugin:event|emit", "plugin:dialog|open", "plugin:updater|check",
                            "plugin:deep-link|get_current", "plugin:notification|show", "statx", ""}) {
    commands.emplace_back(extra);
  }
  for (const auto& cmd : commands) {
    const bool app = contains(app_names, cmd);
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
      }
    }
  }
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
