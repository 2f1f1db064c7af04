// talvenmir: the desktop app. GTK 3 windows with WebKitGTK web views show the built-in pages;
// a second launch hands its links to the running app and ends.
#include <cstdio>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "config/context.h"
#include "lib.h"
#include "lib/app_options.h"
#include "util/semver.h"
#include "shell/gtk/gtk_platform.h"
#include "windowed_host.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const lib::AppOptions options = lib::read_app_options(args);
  const std::string_view usage = lib::app_usage();
  switch (options.action) {
    case lib::AppOptions::Action::Refuse:
      std::fprintf(stderr, "%s\n%.*s", options.why.c_str(), static_cast<int>(usage.size()), usage.data());
      return 2;
    case lib::AppOptions::Action::Help:
      std::fwrite(usage.data(), 1, usage.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case lib::AppOptions::Action::Version:
    case lib::AppOptions::Action::UpdateKey: {
      // The start check of an update and the release scripts ask this before anything else
      // starts: no display, no data folder, nothing but the version the program was built as.
      // scripts/release compares its signing key with the one the program trusts (--update-key).
      // A version this program cannot read as its own would fail at start-up; it is not said as
      // one, so no script installs or releases it.
      if (!semver::parse_release(config::version_text)) {
        std::fprintf(stderr, "Talvenmir: the built-in version is not a release version: %.*s\n",
                     static_cast<int>(config::version_text.size()), config::version_text.data());
        return 101;
      }
      const std::string_view text = options.action == lib::AppOptions::Action::Version
                                        ? config::version_text
                                        : config::settings::update_pubkey;
      std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    case lib::AppOptions::Action::Run: break;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "error while running Talvenmir: libsodium could not start\n");
    return 101;
  }
  shell::gtk::GtkPlatform platform(argc, argv);
  lib::StartOptions start;
  start.on_built = [&platform](const shell::AppHandle& app) { platform.attach(app); };
  start.computer = lib::windowed_computer_host(platform);
  return lib::run_app(platform, std::move(start));
}
