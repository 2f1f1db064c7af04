// The accessibility bus's switch, which computer_request "accessibility" turns on in the windowed
// app, on a private session bus of the test's own (dbus-run-session); skipped where it is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "shell/gtk/gtk_settings.h"
#include "support/child_process.h"
#include "support/fixtures.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kChildFlag = "TALVENMIR_GTK_A11Y_CHILD";

}  // namespace

TEST(GtkAccessibility, TheSwitchOfTheAccessibilityBusTurnsOn) {
  if (std::getenv(kChildFlag)) {
    ASSERT_TRUE(shell::gtk::accessibility_enabled().has_value()) << "the accessibility bus did not answer";
    EXPECT_TRUE(shell::gtk::enable_accessibility());
    EXPECT_EQ(shell::gtk::accessibility_enabled(), std::optional<bool>(true));
    return;
  }
  if (!testing_support::on_path("dbus-run-session") || !std::filesystem::exists("/usr/libexec/at-spi-bus-launcher"))
    GTEST_SKIP() << "dbus-run-session or the accessibility bus is missing";
  testing_support::TempDir home;
  const std::string log = home / "a11y.log";
  const int status = testing_support::run_process(
      {"/usr/bin/env", "dbus-run-session", "--", testing_support::self_program(), "--gtest_filter=GtkAccessibility.*"},
      testing_support::environment_with({std::string(kChildFlag) + "=1", "HOME=" + home.path(),
                                         "XDG_CONFIG_HOME=" + home / "config", "ASAN_OPTIONS=detect_leaks=0"}),
      log, 60s);
  const std::string output = testing_support::read_file(log);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
