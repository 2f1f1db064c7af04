// The computer-use host of the windowed app: the X11 desktop of this login session, and the
// desktop's accessibility switch and settings through the GTK shell. The app's main and the tests
// that run the real windowed shell build it the same way.
#pragma once

#include <future>
#include <memory>

#include "computer/session.h"
#include "computer/x11/x11_desktop.h"
#include "shell/gtk/gtk_platform.h"
#include "shell/gtk/gtk_settings.h"

namespace lib {

// Computer use runs on the X11 desktop of this session; on Wayland or without an X display it is
// reported as unsupported, with the reason, and nothing is ever posted. The desktop is opened on
// the first computer-use call (or Host::open), not while the app's window is being made, and
// closed with the host, once lib::run_app has ended what reads it.
inline std::shared_ptr<computer::Host> windowed_computer_host(shell::Platform& platform) {
  auto host = std::make_shared<computer::Host>();
  host->open_desktop = [](computer::Host& h) {
    if (auto desktop = computer::x11::X11Desktop::open()) {
      h.desktop = desktop.get();
      h.opened_desktop = std::move(desktop);
    } else {
      h.reason = computer::x11::unsupported_reason();
      if (h.reason.empty()) h.reason = computer::unsupported_reason_from_env();
    }
  };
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

}  // namespace lib
