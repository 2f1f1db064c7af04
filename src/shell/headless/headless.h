// The headless back-end: windows are records, dialogs answer from a script, desktop services
// are logged, and the main thread is the thread that calls run(). It serves the tests and the
// talvenmir-ipc driver.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "shell/headless/memory_secrets.h"
#include "shell/platform.h"
#include "util/json.h"

namespace shell::headless {

struct Folders {
  std::optional<std::string> home;
  std::optional<std::string> app_data;
  std::optional<std::string> downloads;  // informational; the bridge derives it from home
};

struct FolderReply {
  std::optional<std::string> path;  // nullopt: the user cancels
};
struct SaveReply {
  std::optional<std::string> path;
};
struct MessageReply {
  bool first = false;
};
using DialogReply = std::variant<FolderReply, SaveReply, MessageReply>;

class HeadlessPlatform;

class HeadlessWindow : public Window {
 public:
  HeadlessWindow(HeadlessPlatform& p, WindowOptions o);
  const std::string& label() const override { return options_.label; }
  const WindowOptions& options() const { return options_; }

  Outcome<void> set_fullscreen(bool on) override;
  Outcome<void> maximize() override;
  Outcome<void> unmaximize() override;
  Outcome<void> unminimize() override;
  Outcome<void> show() override;
  Outcome<void> hide() override;
  Outcome<void> close() override;
  Outcome<void> set_focus() override;
  Outcome<void> set_size(Size logical) override;
  Outcome<void> set_position(Point logical) override;
  Outcome<void> set_ignore_cursor_events(bool ignore) override;
  Outcome<void> raise_without_focus() override;
  Outcome<void> start_dragging() override;
  Outcome<void> toggle_maximize() override;
  Outcome<double> scale_factor() override;
  Outcome<std::pair<std::int32_t, std::int32_t>> outer_position() override;
  Outcome<std::pair<std::uint32_t, std::uint32_t>> inner_size() override;
  Outcome<bool> is_maximized() override;
  Outcome<bool> is_fullscreen() override;
  bool is_single_webview() const override { return true; }

  // Test seams.
  void fail(std::string op) {
    std::lock_guard lk(mu_);
    failing_.insert(std::move(op));
  }
  void set_scale(double s) {
    std::lock_guard lk(mu_);
    scale_ = s;
  }
  // Runs the window's navigation guard as the engine would before loading `url`.
  bool navigate(const std::string& url);

 private:
  Outcome<void> op(const char* name, const std::function<void()>& change = {});
  HeadlessPlatform& platform_;
  WindowOptions options_;
  std::mutex mu_;
  std::set<std::string> failing_;
  double scale_ = 1.0;
  double x_ = 0, y_ = 0, width_ = 800, height_ = 600;
  bool maximized_ = false, fullscreen_ = false, visible_ = true;
};

class HeadlessPlatform : public Platform {
 public:
  explicit HeadlessPlatform(Folders folders);
  ~HeadlessPlatform() override;

  void run(std::function<void()> on_ready) override;
  void quit() override;
  bool run_on_main(std::move_only_function<void()> task) override;
  bool is_main_thread() const override;

  Outcome<std::shared_ptr<Window>> build_window(WindowOptions options) override;
  std::shared_ptr<Window> get_window(std::string_view label) override;

  FolderAnswer pick_folder(const std::string& title, const std::optional<std::string>& start) override;
  SaveAnswer save_file(const std::string& suggested_name, const std::optional<std::string>& start) override;
  bool message(const std::string& title, const std::string& text, const std::string& first,
               const std::string& second) override;

  std::optional<std::string> home_dir() override { return folders_.home; }
  std::optional<std::string> app_data_dir() override { return folders_.app_data; }
  // The home's own data folder holds it, as ~/.local/share/Trash does, wherever the app data
  // folder was put: what the app trashes stays inside the folders it was given.
  std::optional<std::string> home_trash_dir() override;

  void open_in_browser(const std::string& url) override;
  void open_path(const std::string& path) override;
  void reveal_path(const std::string& path) override;
  void notify(const std::string& title, const std::string& body) override;

  std::optional<std::vector<std::string>> launch_links() override;
  SecretStore& secret_store() override { return secrets_; }
  Outcome<void> restart() override;

  // --- seams for tests and the driver ---
  // Runs after the setup step, on the main thread.
  void set_ready_hook(std::function<void()> hook) { ready_hook_ = std::move(hook); }
  // The next answer of its kind of dialog: each kind takes its own answers in the order queued.
  void queue_dialog(DialogReply reply);
  // Forgets the answers queued and not taken: a caller that runs unrelated scripts one after
  // another starts each without the last one's leftovers.
  void drop_dialogs();
  void set_launch_links(std::optional<std::vector<std::string>> links);
  // Stops taking main-thread tasks, as a loop that is ending does.
  void set_accepting(bool accepting);
  // What was asked of the desktop since the last call, oldest first.
  jsonx::Json take_log();
  void log(jsonx::Json entry);
  std::shared_ptr<HeadlessWindow> window(std::string_view label);
  bool restarted() const;
  // A restart then really replaces the process (the driver's end-to-end runs) by `program`, else
  // by the program relaunch::program_path names; by default it is only recorded and the process
  // carries on.
  void set_exec_restart(bool exec, std::string program = {}) {
    exec_restart_ = exec;
    restart_program_ = std::move(program);
  }
  MemorySecretStore& secrets() { return secrets_; }

 private:
  Folders folders_;
  std::function<void()> ready_hook_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> tasks_;
  bool accepting_ = true;
  bool quitting_ = false;
  bool running_ = false;
  std::thread::id main_id_;

  std::deque<DialogReply> dialogs_;
  std::optional<std::vector<std::string>> launch_links_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  jsonx::Json log_ = jsonx::Json::array();
  bool restarted_ = false;
  bool exec_restart_ = false;
  std::string restart_program_;
  MemorySecretStore secrets_;
};

}  // namespace shell::headless
