// The session token against a real Secret Service: gnome-keyring-daemon, unlocked, inside a
// private D-Bus session and a temporary home, so no keyring of the user is ever touched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <gio/gio.h>
#include <spawn.h>

#include "commands.h"
#include "shell/gtk/secret_store.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/inprocess_app.h"

using jsonx::Json;
using testing_support::on_path;
using testing_support::run_shell;
using testing_support::self_program;
using testing_support::TempDir;

namespace {

constexpr const char* kSessionFlag = "TALVENMIR_KEYRING_SESSION";
constexpr const char* kNoKeyringFlag = "TALVENMIR_NO_KEYRING_SESSION";

bool in_private_session() { return std::getenv(kSessionFlag) != nullptr || std::getenv(kNoKeyringFlag) != nullptr; }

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
  const std::string self = self_program();
  ASSERT_FALSE(self.empty());

  const std::string script = tmp / "session.sh";
  testing_support::write_file(script,
                              "printf 'keyring-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null "
                              "|| exit 3\n"
                              "exec \"$1\" --gtest_filter='SessionKeyringChild.*'\n");
  const std::string command = "env HOME='" + home + "' XDG_RUNTIME_DIR='" + run + "' XDG_DATA_HOME='" + home +
                              "/.local/share' XDG_CONFIG_HOME='" + home + "/.config' XDG_CACHE_HOME='" + home +
                              "/.cache' " + kSessionFlag + "=1 dbus-run-session -- sh '" + script + "' '" + self +
                              "' 2>&1";
  const auto [status, output] = run_shell(command);
  if (status == 3) GTEST_SKIP() << "gnome-keyring-daemon did not start here:\n" << output;
  EXPECT_EQ(status, 0) << output;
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
  if (before)
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), BridgeError("keychain",
                                       "The keyring could not be opened: start or install a Secret Service keyring "
                                       "such as GNOME Keyring or KeePassXC, then try again."));
}

class SessionKeyringChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kSessionFlag) == nullptr) GTEST_SKIP() << "runs only inside the private keyring session";
  }
};

// A session bus that can start no service at all: nothing owns the keyring's name, and the bus
// cannot start anything to own it.
TEST(SessionKeyring, SessionBusesWithoutAWorkingKeyringAnswerPromptly) {
  if (in_private_session()) GTEST_SKIP() << "this is the private session itself";
  if (!on_path("dbus-run-session")) GTEST_SKIP() << "dbus-run-session is needed (scripts/deps installs it)";
  TempDir tmp;
  const std::string config = testing_support::write_bus_without_services(tmp.path());
  const std::string command = "env " + std::string(kNoKeyringFlag) + "=1 dbus-run-session --config-file='" + config +
                              "' -- '" + self_program() + "' --gtest_filter='NoKeyringChild.*' 2>&1";
  const auto [status, output] = run_shell(command);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 2 tests."), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

class NoKeyringChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kNoKeyringFlag) == nullptr) GTEST_SKIP() << "runs only inside a session bus without a keyring";
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(NoKeyringChild, NoKeyringIsToldAtOnce) {
  shell::gtk::LibsecretStore store;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto token = commands::read_session_token(store);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), BridgeError("keychain",
                                         "The keyring could not be opened: start or install a Secret Service keyring "
                                         "such as GNOME Keyring or KeePassXC, then try again."));
  }
  // Without the check each call waits for the bus's activation time-out (about 25 s); the bound is
  // loose so that a busy machine does not fail it.
  EXPECT_LT(seconds_since(start), 2.0);
}

constexpr const char* kStandInFlag = "TALVENMIR_STAND_IN_KEYRING_FD";

// A keyring that holds its name on the bus and never answers: stopped, as a hung daemon is. It
// runs as a process of its own, started from this program.
TEST(NoKeyringStandIn, HoldsTheNameAndStops) {
  const char* fd_text = std::getenv(kStandInFlag);
  if (!fd_text) GTEST_SKIP() << "only the stand-in keyring runs this";
  const int fd = std::atoi(fd_text);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* r =
      bus ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
          : nullptr;
  const char ok = r ? 'y' : 'n';
  ASSERT_EQ(::write(fd, &ok, 1), 1);
  ::close(fd);
  ::raise(SIGSTOP);
}

TEST_F(NoKeyringChild, AKeyringThatNeverAnswersIsGivenUpOn) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Spawned, not forked: this process already runs the bus's threads.
  const std::string self = self_program();
  const std::vector<std::string> env =
      testing_support::environment_with({std::string(kStandInFlag) + "=" + std::to_string(ready[1])});
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--gtest_filter=NoKeyringStandIn.*"),
                             nullptr};
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, ready[0]);
  pid_t owner = -1;
  const int spawned = posix_spawn(&owner, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  ::close(ready[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{owner};
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y') << "the stand-in keyring could not take its name";

  shell::gtk::LibsecretStore store;
  const auto start = std::chrono::steady_clock::now();
  auto token = commands::read_session_token(store);
  const double took = seconds_since(start);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), BridgeError("keychain",
                                       "The keyring could not be opened: start or install a Secret Service keyring "
                                       "such as GNOME Keyring or KeePassXC, then try again."));
  // Our limit is 5 s and the bus's own time-out 25 s: between them, room for a busy machine.
  EXPECT_LT(took, 15.0) << "the call waited for the bus's own time-out";
}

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
