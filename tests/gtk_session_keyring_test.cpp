// The session token against a real Secret Service: gnome-keyring-daemon, unlocked, inside a
// private D-Bus session and a temporary home, so no keyring of the user is ever touched.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands.h"
#include "shell/gtk/secret_store.h"
#include "support/fixtures.h"
#include "support/inprocess_app.h"

using jsonx::Json;
using testing_support::TempDir;

namespace {

constexpr const char* kSessionFlag = "TALVENMIR_KEYRING_SESSION";

bool in_private_session() { return std::getenv(kSessionFlag) != nullptr; }

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The headless app, with the desktop's keyring in place of the in-memory store.
class KeyringPlatform : public shell::headless::HeadlessPlatform {
 public:
  using HeadlessPlatform::HeadlessPlatform;
  shell::SecretStore& secret_store() override { return store_; }

 private:
  shell::gtk::LibsecretStore store_;
};

TEST(SessionKeyring, SetGetClearInAPrivateKeyring) {
  if (in_private_session()) GTEST_SKIP() << "this is the private session itself";
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session and gnome-keyring-daemon are needed (scripts/deps installs them)";
  }
  TempDir tmp;
  const std::string home = tmp / "home", run = tmp / "run";
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';

  const std::string script = tmp / "session.sh";
  testing_support::write_file(script,
                              "printf 'keyring-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
                              "|| exit 3\n"
                              "exec \"$1\" --gtest_filter='SessionKeyringChild.*'\n");
  const std::string command = "env HOME='" + home + "' XDG_RUNTIME_DIR='" + run + "' XDG_DATA_HOME='" + home +
                              "/.local/share' XDG_CONFIG_HOME='" + home + "/.config' XDG_CACHE_HOME='" + home +
                              "/.cache' " + kSessionFlag + "=1 dbus-run-session -- sh '" + script + "' '" + self +
                              "' 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string output;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, out)) > 0) output.append(buf, got);
  const int status = ::pclose(out);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "gnome-keyring-daemon did not start here:\n" << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 2 tests."), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

TEST(SessionKeyring, WithoutASessionBusTheKeyringCannotBeOpened) {
  if (in_private_session()) GTEST_SKIP() << "needs a process without a session bus";
  TempDir tmp;
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = before ? before : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + tmp / "no-bus").c_str(), 1);
  shell::gtk::LibsecretStore store;
  auto token = commands::read_session_token(store);
  if (before) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), BridgeError("keychain", "The Keychain could not be opened."));
}

class SessionKeyringChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_private_session()) GTEST_SKIP() << "runs only inside the private keyring session";
  }
};

TEST_F(SessionKeyringChild, TheCommandsReachTheKeyring) {
  TempDir tmp;
  KeyringPlatform platform({tmp.path(), tmp / "data", std::nullopt});
  testing_support::InProcessApp app(platform);
  EXPECT_TRUE(app.json("session_get").is_null());
  EXPECT_TRUE(app.json("session_set", Json{{"token", "first.token-1"}}).is_null());
  EXPECT_EQ(app.json("session_get"), "first.token-1");
  EXPECT_TRUE(app.json("session_set", Json{{"token", "second~token"}}).is_null());
  EXPECT_EQ(app.json("session_get"), "second~token");
  EXPECT_TRUE(app.json("session_clear").is_null());
  EXPECT_TRUE(app.json("session_get").is_null());
  EXPECT_TRUE(app.json("session_clear").is_null());

  const Json invalid = {{"rejected", {{"code", "invalid"}, {"message", "That is not a session token."}}}};
  EXPECT_EQ(app.json("session_set", Json{{"token", "has space"}}), invalid);
  EXPECT_EQ(app.json("session_set", Json{{"token", std::string(513, 'x')}}), invalid);
  EXPECT_TRUE(app.json("session_get").is_null());
  const std::string longest(512, 'x');
  EXPECT_TRUE(app.json("session_set", Json{{"token", longest}}).is_null());
  EXPECT_EQ(app.json("session_get"), longest);
  EXPECT_TRUE(app.json("session_clear").is_null());
}

TEST_F(SessionKeyringChild, TheItemIsFoundByServiceAndAccountOnly) {
  shell::gtk::LibsecretStore store;
  ASSERT_TRUE(commands::write_session_token(store, "mine"));
  auto other_account = store.item("eu.talvenmir.desktop", "other");
  ASSERT_TRUE(other_account);
  EXPECT_EQ(other_account->read().status, shell::SecretStatus::NoItem);
  EXPECT_EQ(other_account->remove(), shell::SecretStatus::NoItem);
  auto other_service = store.item("eu.talvenmir.desktop.other", "session");
  ASSERT_TRUE(other_service);
  EXPECT_EQ(other_service->read().status, shell::SecretStatus::NoItem);
  auto same = store.item("eu.talvenmir.desktop", "session");
  ASSERT_TRUE(same);
  auto read = same->read();
  EXPECT_EQ(read.status, shell::SecretStatus::Ok);
  EXPECT_EQ(read.secret, "mine");
  ASSERT_TRUE(commands::delete_session_token(store));
  EXPECT_EQ(same->read().status, shell::SecretStatus::NoItem);
}

}  // namespace
