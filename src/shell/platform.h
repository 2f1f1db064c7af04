// What the shell needs of the desktop: the event loop and its main thread, windows, dialogs,
// folders, desktop services, deep links and restart. Two back-ends: headless and GTK.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/secrets.h"

namespace shell {

template <class T>
using Outcome = std::expected<T, std::string>;

struct Size {
  double width = 0, height = 0;
};
struct Point {
  double x = 0, y = 0;
};

struct WindowOptions {
  std::string label;
  std::string url;  // a path of the built-in pages, such as "index.html"
  std::string title;
  std::optional<Size> inner_size;      // logical points
  std::optional<Size> min_inner_size;  // logical points
  std::optional<Point> position;       // logical points, outer
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool all_workspaces = false;
  bool shadow = true;
  bool skip_taskbar = false;
  // Called on the main thread before every navigation; false cancels it.
  std::function<bool(const std::string& url)> on_navigation;
  // Called for a link that asks for a new window; the window is never opened.
  std::function<void(const std::string& url)> on_new_window;
  // Called before a download starts; false means it never starts.
  std::function<bool(const std::string& url)> on_download;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual Outcome<void> set_fullscreen(bool on) = 0;
  virtual Outcome<void> maximize() = 0;
  virtual Outcome<void> unmaximize() = 0;
  virtual Outcome<void> unminimize() = 0;
  virtual Outcome<void> show() = 0;
  virtual Outcome<void> hide() = 0;
  virtual Outcome<void> close() = 0;
  virtual Outcome<void> set_focus() = 0;
  virtual Outcome<void> set_size(Size logical) = 0;
  virtual Outcome<void> set_position(Point logical) = 0;
  virtual Outcome<void> set_ignore_cursor_events(bool ignore) = 0;
  // Shows the window above the others without taking the keyboard focus from the window that
  // has it.
  virtual Outcome<void> raise_without_focus() = 0;
  virtual Outcome<void> start_dragging() = 0;
  virtual Outcome<void> toggle_maximize() = 0;

  virtual Outcome<double> scale_factor() = 0;
  virtual Outcome<std::pair<std::int32_t, std::int32_t>> outer_position() = 0;  // physical
  virtual Outcome<std::pair<std::uint32_t, std::uint32_t>> inner_size() = 0;    // physical
  virtual Outcome<bool> is_maximized() = 0;
  virtual Outcome<bool> is_fullscreen() = 0;
  // True when the window holds exactly one web view.
  virtual bool is_single_webview() const = 0;
};

struct FolderAnswer {
  enum class Kind { Chosen, Cancelled, Unusable };
  Kind kind = Kind::Cancelled;
  std::string path;
};

struct SaveAnswer {
  enum class Kind { Chosen, Cancelled, Unusable };
  Kind kind = Kind::Cancelled;
  std::string path;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Takes the calling thread as the main thread and runs the event loop until quit();
  // `on_ready` runs once on it when the loop is ready, before any page can call a command.
  virtual void run(std::function<void()> on_ready) = 0;
  virtual void quit() = 0;
  // Queues a one-shot task on the main thread; false once the loop no longer takes tasks.
  virtual bool run_on_main(std::move_only_function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;

  virtual Outcome<std::shared_ptr<Window>> build_window(WindowOptions options) = 0;
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;

  // Dialogs block the calling thread until the user answers; never call them on the main thread.
  virtual FolderAnswer pick_folder(const std::string& title, const std::optional<std::string>& start) = 0;
  virtual SaveAnswer save_file(const std::string& suggested_name, const std::optional<std::string>& start) = 0;
  // True only for the first button.
  virtual bool message(const std::string& title, const std::string& text, const std::string& first,
                       const std::string& second) = 0;

  virtual std::optional<std::string> home_dir() = 0;
  virtual std::optional<std::string> app_data_dir() = 0;
  // The user's home Trash, the freedesktop.org one in the user's data folder
  // ($XDG_DATA_HOME/Trash), where the folder bridge puts what it trashes.
  virtual std::optional<std::string> home_trash_dir() = 0;

  // Desktop services; call them on the main thread. They report no outcome.
  virtual void open_in_browser(const std::string& url) = 0;
  virtual void open_path(const std::string& path) = 0;
  virtual void reveal_path(const std::string& path) = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;

  // The app links the process was started with, if any.
  virtual std::optional<std::vector<std::string>> launch_links() = 0;

  // The desktop's secret store (the keyring); it lives as long as the platform.
  virtual SecretStore& secret_store() = 0;

  // Ends this process and starts the app again (the program relaunch::program_path names, with
  // no arguments). Returns only when that failed, with why; the app then carries on. The headless
  // back-end only records the restart unless told to exec, and then answers success.
  virtual Outcome<void> restart() = 0;
};

}  // namespace shell
