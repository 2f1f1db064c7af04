// Inside the GTK back-end: the state shared by its parts (application, main-thread queue, web
// context, windows, transport). Only the back-end's own sources include this.
#pragma once

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/gtk_platform.h"
#include "shell/gtk/secret_store.h"
#include "util/glib_handles.h"

namespace shell::gtk {

using glibx::GBytesPtr;
using glibx::GCharPtr;
using glibx::GErrorSlot;
using glibx::GObjectPtr;
using glibx::GVariantPtr;
using glibx::Owned;
using glibx::take_ref;

using UserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;

class WebWindow;

struct GtkPlatform::Impl {
  explicit Impl(GtkOptions o) : options(std::move(o)) {}

  GtkOptions options;
  AppHandle app;
  std::function<void()> on_ready;
  GObjectPtr<GtkApplication> application;
  LibsecretStore secrets;

  // The main-thread queue: tasks wait here and one idle source runs them, so a queue that is
  // closed can drop what it still holds (and with it the calls those tasks would answer).
  mutable std::mutex mu;
  std::deque<std::move_only_function<void()>> tasks;
  // Answers for the engine that came after the queue closed. They hold the engine's objects,
  // which are released on the main thread when the platform ends, never on the worker that
  // answered; a restart that fails delivers them after all.
  std::vector<std::move_only_function<void()>> unrun_answers;
  bool accepting = true;
  bool drain_scheduled = false;
  std::thread::id main_id = std::this_thread::get_id();

  // Web views share one context (schemes, website data) and one set of user scripts.
  GObjectPtr<WebKitWebContext> context;
  GObjectPtr<WebKitUserContentManager> scripts;
  // The same scripts, for the content manager each web view gets of its own (gtk_channel.cpp).
  std::vector<UserScriptPtr> user_scripts;
  UserScriptPtr channel_script;
  GObjectPtr<WebKitUserContentManager> content_manager_for(const std::shared_ptr<WebWindow>& window);

  // Main thread only.
  std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> windows;
  // Dialogs on screen, each with what closes it, so the app's end answers the workers waiting.
  std::map<gpointer, std::move_only_function<void()>> open_dialogs;
  void close_dialogs();

  bool post(std::move_only_function<void()> task);
  // Posts the answer to a call of the engine's; a closed queue keeps it in `unrun_answers`.
  void post_answer(std::move_only_function<void()> task);
  void drain();
  bool on_main_thread() const;
  bool enqueue(std::move_only_function<void()>& task, bool keep_refused);

  // Runs `fn` on the main thread and answers its result; directly when already there.
  template <class T>
  Outcome<T> call_on_main(std::move_only_function<Outcome<T>()> fn) {
    if (on_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<Outcome<T>>>();
    auto future = promise->get_future();
    if (!post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); })) {
      return std::unexpected(std::string("the app is closing"));
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string("the app is closing"));
    }
  }

  // Waits for the answer a task posted to the main thread promised (`queued`: whether it was);
  // the app's end answers it. Never on the main thread.
  template <class T>
  static Outcome<T> await_posted(bool queued, std::future<Outcome<T>>& future) {
    if (!queued) return std::unexpected(std::string("the app is closing"));
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(std::string("the app is closing"));
    }
  }

  void ensure_context();
  std::string page_address(const std::string& page) const;
  std::shared_ptr<WebWindow> window_of_view(WebKitWebView* view) const;
  GtkWindow* main_gtk_window() const;
  // A browser was started for `url`, or none could be: our own page in window "main" is told
  // either way, so that it can offer the address to be opened by hand, whole (a browser's address
  // bar may show only its start) (gtk_window.cpp).
  void browser_launched(const std::string& url, bool opened);

  // Schemes (gtk_schemes.cpp).
  void register_schemes();
  AssetReply serve_asset(std::string_view path) const;
};

// Text for a GTK label: GTK needs UTF-8, page text may not be.
std::string displayable(const std::string& text);

// A modal message dialog whose words are plain text, never markup or a format (gtk_dialogs.cpp).
GtkWidget* new_message_dialog(GtkWindow* parent, GtkMessageType type, const std::string& title,
                              const std::string& text);
// A dialog button whose label is taken as written: no mnemonic underscores.
void add_plain_button(GtkWidget* dialog, const std::string& label, gint response);

// A window of the app with its one web view (gtk_window.cpp).
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(GtkPlatform::Impl& platform, WindowOptions options);
  ~WebWindow() override;

  // Creates the widgets; main thread.
  Outcome<void> create();

  const std::string& label() const override { return options_.label; }
  const WindowOptions& options() const { return options_; }
  WebKitWebView* view() const { return view_; }
  GtkWindow* gtk_window() const { return window_; }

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

  // Engine callbacks, main thread.
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void new_window_request(const std::string& url);
  bool allows_download(const std::string& url);
  bool page_is_local() const;
  // The next context menu is not shown: the names of the items it would offer go to `probe`.
  void probe_context_menu(std::shared_ptr<std::promise<std::vector<std::string>>> probe) {
    menu_probe_ = std::move(probe);
  }

 private:
  template <class T>
  Outcome<T> on_main(std::move_only_function<Outcome<T>()> fn);
  Outcome<void> op(std::function<void(GtkWindow*)> fn);
  void destroyed();

  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_state_event(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer self);
  static void on_crashed(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent* event,
                                  WebKitHitTestResult* hit, gpointer self);

  GtkPlatform::Impl& platform_;
  WindowOptions options_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool fullscreen_ = false;
  // The last button press on the page, where a window drag starts from.
  bool have_press_ = false;
  guint press_button_ = 0;
  gint press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
  // The address last handed to the new-window handler and when, so a link that goes through
  // both engine signals opens the browser once.
  std::string pending_new_window_;
  gint64 pending_new_window_us_ = 0;
  gint64 last_crash_us_ = 0;
  std::shared_ptr<std::promise<std::vector<std::string>>> menu_probe_;
};

}  // namespace shell::gtk
