// talvenmir: the desktop app. GTK 3 windows with WebKitGTK web views show the built-in pages;
// a second launch hands its links to the running app and ends.
#include <cstdio>
#include <future>

#include <sodium.h>

#include "computer/session.h"
#include "computer/x11/x11_desktop.h"
#include "lib.h"
#include "shell/gtk/gtk_platform.h"
#include "shell/gtk/gtk_settings.h"

// Computer use runs on the X11 desktop of this session; on Wayland or without an X display it is
// reported as unsupported, with the reason, and nothing is ever posted.
static std::shared_ptr<computer::Host> computer_host(shell::Platform& platform) {
  auto host = std::make_shared<computer::Host>();
  // Kept for the life of the process: the host and the session threads use it until the end.
  static std::unique_ptr<computer::x11::X11Desktop> desktop = computer::x11::X11Desktop::open();
  if (desktop) {
    host->desktop = desktop.get();
  } else {
    host->reason = computer::x11::unsupported_reason();
    if (host->reason.empty()) host->reason = computer::unsupported_reason_from_env();
  }
  host->open_accessibility_settings = [&platform] {
    auto answer = std::make_shared<std::promise<bool>>();
    auto opened = answer->get_future();
    if (!platform.run_on_main([answer] { answer->set_value(shell::gtk::open_accessibility_settings()); })) return false;
    return opened.get();
  };
  host->accessibility_on = [] { return shell::gtk::accessibility_enabled().value_or(false); };
  host->turn_accessibility_on = [] { (void)shell::gtk::enable_accessibility(); };
  return host;
}

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "error while running Talvenmir: libsodium could not start\n");
    return 101;
  }
  shell::gtk::GtkPlatform platform(argc, argv);
  lib::StartOptions options;
  options.on_built = [&platform](const shell::AppHandle& app) { platform.attach(app); };
  options.computer = computer_host(platform);
  return lib::run_app(platform, std::move(options));
}
