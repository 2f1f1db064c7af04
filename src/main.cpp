// talvenmir: the desktop app. GTK 3 windows with WebKitGTK web views show the built-in pages;
// a second launch hands its links to the running app and ends.
#include <cstdio>
#include <string_view>

#include <sodium.h>

#include "config/context.h"
#include "lib.h"
#include "util/semver.h"
#include "shell/gtk/gtk_platform.h"
#include "windowed_host.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: talvenmir [talvenmir://LINK...]\n"
    "The Talvenmir desktop app. A link given to a second launch goes to the running app.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print these options and exit\n"
    "  --version      print the version and exit (needs no display)\n"
    "  --update-key   print the key updates are verified against and exit\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The start check of an update and the release scripts ask this before anything else starts:
  // no display, no data folder, nothing but the version the program was built as.
  // scripts/release compares its signing key with the one the program trusts (--update-key).
  if (argc == 2 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "--update-key")) {
    // A version this program cannot read as its own would fail at start-up; it is not said as
    // one, so no script installs or releases it.
    if (!semver::parse_release(config::version_text)) {
      std::fprintf(stderr, "Talvenmir: the built-in version is not a release version: %.*s\n",
                   static_cast<int>(config::version_text.size()), config::version_text.data());
      return 101;
    }
    const std::string_view text =
        std::string_view(argv[1]) == "--version" ? config::version_text : config::settings::update_pubkey;
    std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (sodium_init() < 0) {
    std::fprintf(stderr, "error while running Talvenmir: libsodium could not start\n");
    return 101;
  }
  shell::gtk::GtkPlatform platform(argc, argv);
  lib::StartOptions options;
  options.on_built = [&platform](const shell::AppHandle& app) { platform.attach(app); };
  options.computer = lib::windowed_computer_host(platform);
  return lib::run_app(platform, std::move(options));
}
