// The install step that registers the app for the user: its desktop entry, and the handler of
// talvenmir:// links in the user's mimeapps.list.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "support/fixtures.h"

extern char** environ;

using testing_support::TempDir;

namespace {

int install(const TempDir& home, const std::string& binary) {
  std::string script = std::string(TALVENMIR_SOURCE_DIR) + "/data/install-desktop-entry";
  std::vector<std::string> env = {"HOME=" + home.path(), "XDG_DATA_HOME=" + home / "data",
                                  "XDG_CONFIG_HOME=" + home / "config", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp,
      argv = {const_cast<char*>("/bin/bash"), script.data(), const_cast<char*>(binary.c_str()), nullptr};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string line_with(const std::string& text, const std::string& prefix) {
  std::size_t at = text.find("\n" + prefix);
  if (at == std::string::npos) return {};
  std::size_t end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

}  // namespace

TEST(DesktopEntry, RegistersTheAppAndItsLinksForTheUser) {
  TempDir home;
  ASSERT_EQ(install(home, "/opt/Talvenmir/talvenmir"), 0);
  std::string entry = testing_support::read_file(home / "data/applications/eu.talvenmir.desktop.desktop");
  EXPECT_EQ(line_with(entry, "Exec="), "Exec=\"/opt/Talvenmir/talvenmir\" %u");
  EXPECT_EQ(line_with(entry, "MimeType="), "MimeType=x-scheme-handler/talvenmir;");
  EXPECT_EQ(line_with(entry, "StartupWMClass="), "StartupWMClass=eu.talvenmir.desktop");
  EXPECT_EQ(testing_support::read_file(home / "config/mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/talvenmir=eu.talvenmir.desktop.desktop\n");
}

TEST(DesktopEntry, QuotesThePathAndKeepsTheUsersOtherChoices) {
  TempDir home;
  std::filesystem::create_directories(home / "config");
  testing_support::write_file(home / "config/mimeapps.list",
                              "[Added Associations]\ntext/plain=editor.desktop;\n"
                              "[Default Applications]\ntext/html=browser.desktop\n"
                              "x-scheme-handler/talvenmir=old.desktop\n"
                              "[Removed Associations]\nimage/png=viewer.desktop;\n");
  ASSERT_EQ(install(home, "/home/me/My Apps/tal\"v$x\\y`z"), 0);
  ASSERT_EQ(install(home, "/home/me/My Apps/tal\"v$x\\y`z"), 0);  // again: nothing doubles
  std::string entry = testing_support::read_file(home / "data/applications/eu.talvenmir.desktop.desktop");
  // Desktop-entry escapes: \" \$ \` \\ inside the quotes, then every backslash doubled.
  EXPECT_EQ(line_with(entry, "Exec="), "Exec=\"/home/me/My Apps/tal\\\\\"v\\\\$x\\\\\\\\y\\\\`z\" %u");
  EXPECT_EQ(testing_support::read_file(home / "config/mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop;\n"
            "[Default Applications]\ntext/html=browser.desktop\n"
            "x-scheme-handler/talvenmir=eu.talvenmir.desktop.desktop\n"
            "[Removed Associations]\nimage/png=viewer.desktop;\n");
}

TEST(DesktopEntry, RefusesARelativePath) {
  TempDir home;
  EXPECT_NE(install(home, "build/talvenmir"), 0);
}
