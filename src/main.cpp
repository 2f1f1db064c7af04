// talvenmir: the desktop app. GTK 3 windows with WebKitGTK web views show the built-in pages;
// a second launch hands its links to the running app and ends.
#include <cstdio>

#include <sodium.h>

#include "lib.h"
#include "shell/gtk/gtk_platform.h"
#include "windowed_host.h"

int main(int argc, char** argv) {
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
