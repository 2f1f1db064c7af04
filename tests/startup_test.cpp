#include <gtest/gtest.h>

#include "lib.h"
#include "shell/headless/headless.h"
#include "support/fixtures.h"

using testing_support::TempDir;

TEST(StartupDeathTest, FailingRandomSourceEndsWith101) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        shell::headless::HeadlessPlatform platform({tmp.path(), tmp / "data", std::nullopt});
        lib::StartOptions o;
        o.random = [](void*, std::size_t) {
          errno = EIO;
          return false;
        };
        lib::run_app(platform, o);
      },
      testing::ExitedWithCode(101), "invoke key could not be made: the random source failed");
}

TEST(StartupDeathTest, ContextFailureEndsWith101AfterOneLineBeforeAnyWindow) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        shell::headless::HeadlessPlatform platform({tmp.path(), tmp / "data", std::nullopt});
        lib::StartOptions o;
        o.build_context = []() -> config::GeneratedContext { throw std::runtime_error("bad constant"); };
        o.on_built = [](const shell::AppHandle&) { std::fprintf(stderr, "built\n"); };
        lib::run_app(platform, o);
      },
      testing::ExitedWithCode(101), "^the generated application context failed during its creation: bad constant\n$");
}

TEST(Startup, ContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  TempDir tmp;
  shell::headless::HeadlessPlatform platform({tmp.path(), tmp / "data", std::nullopt});
  lib::StartOptions o;
  std::size_t stack = 0;
  std::thread::id builder_thread;
  o.build_context = [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    builder_thread = std::this_thread::get_id();
    return lib::build_context(nullptr);
  };
  std::vector<std::string> plugins;
  o.on_built = [&](const shell::AppHandle& app) {
    for (const auto& [name, settings] : app->plugins()) plugins.push_back(name);
  };
  platform.set_ready_hook([&] { platform.quit(); });
  EXPECT_EQ(lib::run_app(platform, o), 0);
  EXPECT_GE(stack, 8388608u);
  EXPECT_NE(builder_thread, std::this_thread::get_id());
  EXPECT_EQ(plugins, (std::vector<std::string>{"updater", "deep-link", "dialog", "notification"}));
}

TEST(Startup, SetupFailureStopsTheApp) {
  // The app data folder cannot be created under a file.
  TempDir tmp;
  testing_support::write_file(tmp / "file", "x");
  testing_support::Driver d({"--data", tmp / "file/data", "--home", tmp.path()});
  EXPECT_EQ(d.finish(), 1);
  EXPECT_NE(d.error_output().find("Failed to setup app: "), std::string::npos);
}
