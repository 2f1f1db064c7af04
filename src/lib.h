// Start-up, the setup step and the command dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "config/context.h"
#include "shell/app.h"
#include "shell/command.h"
#include "shell/platform.h"
#include "updater.h"
#include "util/url.h"

namespace commands {
class SignIn;
}
namespace computer {
struct Host;
}

namespace lib {

struct StartOptions {
  // Seams for tests: the random source of the invoke key and the builder of the context.
  shell::RandomSource random;
  std::function<config::GeneratedContext()> build_context;
  // Called with the built app before its loop starts (the headless driver keeps it).
  std::function<void(const shell::AppHandle&)> on_built;
  // Test builds of the driver only: changes the updater's options (a test feed and its CA).
  std::function<void(updater::LinuxPluginOptions&)> adjust_updater;
  // What computer use runs on; none: computer use is unsupported in this process.
  std::shared_ptr<computer::Host> computer;
};

// The process entry: builds the shell with its plugins, the dispatcher and the setup step,
// builds the context on a thread with an 8 MiB stack, then runs the event loop. Answers the
// exit status when the loop ends; the fatal start-up paths end the process with status 101.
int run_app(shell::Platform& platform, StartOptions options = {});

// The setup step: runs once on the main thread when the loop is ready. Creates the app data
// folder, the managed states Bridge, Updates, ComputerControl and SignIn, window "main", and
// the deep-link listener.
std::expected<void, std::string> setup_app(
    const shell::AppHandle& app, const std::function<void(updater::LinuxPluginOptions&)>& adjust_updater = {});

// The largest width, height or distance from the origin, in logical points, that a saved window
// placement may have: far beyond any desktop, yet safe in the window system's integer geometry.
inline constexpr double kMaxPlaceExtent = 100000.0;
// How old a saved placement may be and still be used.
inline constexpr std::uint64_t kPlaceMaxAgeMs = 600000;

// Whether a saved placement may be used at `now_ms`: finite and sane numbers, at least 200 x 200,
// saved no later than now and at most ten minutes before it.
bool place_is_usable(const updater::WindowPlace& place, std::uint64_t now_ms);
// Reads update-window.json in the app data folder and deletes it at once, whatever it holds;
// answers the placement when it is usable at `now_ms`.
std::optional<updater::WindowPlace> take_saved_place(const std::string& app_data_dir, std::uint64_t now_ms);
// The settings of window "main", placed where `place` says when there is one.
shell::WindowOptions main_window_options(const std::optional<updater::WindowPlace>& place);

// Every module's commands in one table (commands.h, computer/cmd.h, updater.h, device.h).
std::span<const shell::Command> commands();
// The command of that exact name; none for any other text.
const shell::Command* find_command(std::string_view name);
// The context with the permissions of the command table.
config::GeneratedContext build_context(std::shared_ptr<const assets::AssetStore> store);

// The invoke handler: true when the name is a command (the request then belongs to the
// command), false for an unknown name (the request is left untouched).
bool dispatch_command(shell::Request& request);
bool dispatch_command_once(shell::Request request);

// Registers SignIn, listens to "deep-link://new-url" and hands the launch links to the sign-in.
void setup_sign_in(const shell::AppHandle& app);
// The deep-link listener: the payload is a JSON array of URL strings, each handed in order to
// commands::accept_sign_in_link; any other payload is ignored as a whole.
void on_deep_link_urls(const shell::AppHandle& app, commands::SignIn& sign_in, const std::string& payload);

// ---- links, navigation and window handlers ----------------------------------------------------

// The navigation guard of window "main", on the main thread: true lets the window load `url`.
// It allows our own pages, about:blank and about:srcdoc, and the service's content pages;
// anything else is cancelled, and an own web page of the service opens in the browser instead.
bool allow_navigation(shell::Platform& platform, std::string_view url);
// A page asks for a new window: none is made; an own web page opens in the browser.
void on_new_window(shell::Platform& platform, std::string_view url);
// Downloads never start: always false.
bool refuse_download(std::string_view url);
// Opens the URL in the browser when it is one of the service's own web pages; main thread.
void open_own_page_externally(shell::Platform& platform, const url::Url& url);
// Puts the three handlers above on a window's settings.
void attach_link_handlers(shell::WindowOptions& options, shell::Platform& platform);

}  // namespace lib
