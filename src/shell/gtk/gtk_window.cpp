// Windows: a GTK window around one web view, the engine's navigation, new-window, download,
// permission and page-dialog signals, and the window operations the app asks for.
#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <gdk/gdkx.h>

#include "config/context.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/paths.h"
#include "util/json.h"
#include "util/sys.h"
#include "util/text.h"

namespace shell::gtk {
namespace {

// Maps the page's notification API onto the notification commands: the web UI shows its
// notifications with `new Notification(title, {body})` as it would in a browser.
constexpr const char* kNotificationShim = R"JS((function () {
  'use strict';
  var internals = window.__TALVENMIR_INTERNALS__;
  if (!internals || window.top !== window) return;
  function Notification(title, options) {
    var o = options || {};
    internals.invoke('plugin:notification|notify', { options: { title: String(title), body: o.body === undefined ? '' : String(o.body) } })
      .catch(function () {});
  }
  Object.defineProperty(Notification, 'permission', { get: function () { return 'granted'; } });
  Notification.requestPermission = function (callback) {
    return internals.invoke('plugin:notification|request_permission', {}).then(function (p) {
      if (typeof callback === 'function') callback(p);
      return p;
    });
  };
  Object.defineProperty(window, 'Notification', { value: Notification, writable: true, configurable: true });
})();
)JS";

std::string uri_of_request(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? std::string(uri) : std::string();
}

gboolean refuse_destination(WebKitDownload*, gchar*, gpointer) { return TRUE; }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  std::string url = uri_of_request(webkit_download_get_request(download));
  auto w = impl->window_of_view(webkit_download_get_web_view(download));
  // The app never downloads into the user's folders on a page's behalf unless a window says so.
  if (w && w->allows_download(url)) return;
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
  webkit_download_cancel(download);
}

struct ScriptDialogState {
  Owned<WebKitScriptDialog, webkit_script_dialog_unref> dialog;
  bool confirm;
  bool closed = false;
};

void script_dialog_response(GtkDialog* d, gint response, gpointer data) {
  auto* s = static_cast<ScriptDialogState*>(data);
  if (s->confirm) webkit_script_dialog_confirm_set_confirmed(s->dialog.get(), response == 1);
  webkit_script_dialog_close(s->dialog.get());
  s->closed = true;
  gtk_widget_destroy(GTK_WIDGET(d));
}

void free_script_dialog(gpointer data, GClosure*) {
  std::unique_ptr<ScriptDialogState> s(static_cast<ScriptDialogState*>(data));
  // Gone without an answer (its window closed): the page's alert or confirm returns anyway.
  if (!s->closed) webkit_script_dialog_close(s->dialog.get());
}

struct MenuAction {
  WebKitContextMenuAction action;
  const char* name;
  bool kept;
};

// The items a text field or a selection offers are kept. A desktop app has no browser's menu on
// its pages: going back, reloading, opening or downloading links are not its business.
constexpr MenuAction kMenuActions[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "cut", true},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "copy", true},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "paste", true},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "paste-as-plain-text", true},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "delete", true},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "select-all", true},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "go-back", false},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, "go-forward", false},
    {WEBKIT_CONTEXT_MENU_ACTION_STOP, "stop", false},
    {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "reload", false},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, "open-link", false},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, "open-link-in-new-window", false},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, "download-link", false},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "copy-link", false},
    {WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, "input-methods", false},
    {WEBKIT_CONTEXT_MENU_ACTION_UNICODE, "unicode", false},
    {WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI, "insert-emoji", false},
#ifdef TALVENMIR_DEV_SERVER
    {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, "inspect-element", true},
#else
    {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, "inspect-element", false},
#endif
};

const MenuAction* menu_action(WebKitContextMenuItem* item) {
  const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
  for (const auto& a : kMenuActions)
    if (a.action == action) return &a;
  return nullptr;
}

// Leaves only the kept items in the menu, with a separator only between two groups of them.
void keep_editing_items(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuItem*> drop;
  WebKitContextMenuItem* separator = nullptr;
  bool any = false;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (separator || !any)
        drop.push_back(item);
      else
        separator = item;
      continue;
    }
    const MenuAction* action = menu_action(item);
    if (!action || !action->kept || webkit_context_menu_item_get_submenu(item)) {
      drop.push_back(item);
      continue;
    }
    separator = nullptr;
    any = true;
  }
  if (separator) drop.push_back(separator);
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
}

// The names of the items a menu offers, separators left out.
std::vector<std::string> offered_items(WebKitContextMenu* menu) {
  std::vector<std::string> names;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item)) continue;
    const MenuAction* action = menu_action(item);
    const int number = static_cast<int>(webkit_context_menu_item_get_stock_action(item));
    names.emplace_back(action ? std::string(action->name) : "action-" + std::to_string(number));
  }
  return names;
}

}  // namespace

void GtkPlatform::Impl::ensure_context() {
  if (context) return;
  GObjectPtr<WebKitWebsiteDataManager> data;
  auto app_data = paths::app_data_dir();
  const std::string cache_root = std::string(g_get_user_cache_dir()) + "/" + std::string(config::identifier);
  const std::string base = app_data ? *app_data + "/webkit" : std::string();
  const std::string cache = cache_root + "/webkit";
  // The pages' own storage stays with the app's data, the engine's cache goes with caches, and
  // both are this user's only; where they cannot be made so, nothing is kept on disk.
  if (app_data && sys::private_dir(base) && sys::private_dir(cache_root) && sys::private_dir(cache)) {
    data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr));
  } else {
    data.reset(webkit_website_data_manager_new_ephemeral());
  }
  context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
  register_schemes();
  g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download_started), this);

  scripts.reset(webkit_user_content_manager_new());
  if (app) {
    // Only top-level pages of our own origin get the script, and with it the invoke key.
    std::string own = config::local_origin() + "/*";
#ifdef TALVENMIR_DEV_SERVER
    std::string dev = std::string(config::dev_server_url) + "*";
    const gchar* allow[] = {own.c_str(), dev.c_str(), nullptr};
#else
    const gchar* allow[] = {own.c_str(), nullptr};
#endif
    for (const char* source : {app->ipc_script().c_str(), kNotificationShim}) {
      UserScriptPtr s(webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
      webkit_user_content_manager_add_script(scripts.get(), s.get());
      user_scripts.push_back(std::move(s));
    }
  }
}

void GtkPlatform::Impl::browser_launched(const std::string& url, bool opened) {
  auto it = windows.find(std::string_view("main"));
  if (it == windows.end() || !it->second->view() || !it->second->page_is_local() || !text::valid_utf8(url)) return;
  const std::string script = std::string("window.dispatchEvent(new CustomEvent('talvenmir:") +
                             (opened ? "browser-opened" : "browser-failed") +
                             "', {detail: " + jsonx::dump(jsonx::Json(url)) + "}));";
  webkit_web_view_evaluate_javascript(it->second->view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

namespace {

// The work area (the monitor less the desktop's panels) of the monitor at `at`, else of the
// primary monitor; none when the display tells of no monitor.
std::optional<GdkRectangle> work_area_at(const std::optional<Point>& at) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = at ? gdk_display_get_monitor_at_point(display, static_cast<int>(std::lround(at->x)),
                                                              static_cast<int>(std::lround(at->y)))
                           : gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

}  // namespace

WebWindow::WebWindow(GtkPlatform::Impl& platform, WindowOptions options)
    : platform_(platform), options_(std::move(options)) {}

WebWindow::~WebWindow() = default;

Outcome<void> WebWindow::create() {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  window_ = GTK_WINDOW(win);
  gtk_window_set_title(window_, displayable(options_.title).c_str());
  // A window larger than the screen's work area has part of itself, its own edges among them,
  // out of sight, and where no window manager fits it (a virtual screen) it stays so: a window
  // of the desktop's own (one with a title bar) is kept within the work area of the monitor it
  // opens on. Windows without one (the frame around a display) are sized to what they cover.
  const std::optional<GdkRectangle> area = options_.decorations ? work_area_at(options_.position) : std::nullopt;
  auto fit = [&area](Size size) {
    gint width = static_cast<gint>(std::lround(size.width)), height = static_cast<gint>(std::lround(size.height));
    if (area) {
      width = std::min(width, area->width);
      height = std::min(height, area->height);
    }
    return std::pair{width, height};
  };
  if (options_.inner_size) {
    const auto [width, height] = fit(*options_.inner_size);
    gtk_window_set_default_size(window_, width, height);
  }
  gtk_window_set_decorated(window_, options_.decorations);
  gtk_window_set_resizable(window_, options_.resizable);
  gtk_window_set_keep_above(window_, options_.always_on_top);
  if (!options_.focusable) {
    gtk_window_set_accept_focus(window_, FALSE);
    gtk_window_set_focus_on_map(window_, FALSE);
    gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
  } else if (!options_.focused) {
    gtk_window_set_focus_on_map(window_, FALSE);
  }
  if (options_.all_workspaces) gtk_window_stick(window_);
  if (options_.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    gtk_window_set_skip_pager_hint(window_, TRUE);
  }

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  // Dictation records from the microphone in the main window; the permission is asked per use.
  webkit_settings_set_enable_media_stream(settings.get(), options_.label == "main");
#ifdef TALVENMIR_DEV_SERVER
  webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
#endif
  GObjectPtr<WebKitUserContentManager> scripts = platform_.content_manager_for(shared_from_this());
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", platform_.context.get(), "user-content-manager",
                              scripts.get(), "settings", settings.get(), nullptr));
  view_ = WEBKIT_WEB_VIEW(view);
  if (options_.min_inner_size) {
    const auto [width, height] = fit(*options_.min_inner_size);
    gtk_widget_set_size_request(view, width, height);
  }
  gtk_container_add(GTK_CONTAINER(win), view);

  // The widgets keep this object alive for as long as their signals can reach it.
  auto keep = [](gpointer p) { delete static_cast<std::shared_ptr<WebWindow>*>(p); };
  g_object_set_data_full(G_OBJECT(win), "talvenmir-window", new std::shared_ptr<WebWindow>(shared_from_this()), keep);
  g_object_set_data_full(G_OBJECT(view), "talvenmir-window", new std::shared_ptr<WebWindow>(shared_from_this()), keep);

  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_state_event), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_crashed), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);

  if (platform_.application) gtk_application_add_window(platform_.application.get(), window_);
  if (options_.position) {
    gtk_window_move(window_, static_cast<gint>(std::lround(options_.position->x)),
                    static_cast<gint>(std::lround(options_.position->y)));
  }
  webkit_web_view_load_uri(view_, platform_.page_address(options_.url).c_str());
  gtk_widget_show(view);
  if (options_.visible) {
    if (options_.focused && options_.focusable)
      gtk_window_present(window_);
    else
      gtk_widget_show(win);
  }
  return {};
}

template <class T>
Outcome<T> WebWindow::on_main(std::move_only_function<Outcome<T>()> fn) {
  return platform_.call_on_main<T>(std::move(fn));
}

Outcome<void> WebWindow::op(std::function<void(GtkWindow*)> fn) {
  auto self = shared_from_this();
  return on_main<void>([self, fn = std::move(fn)]() -> Outcome<void> {
    if (!self->window_) return std::unexpected("window " + self->options_.label + " is closed");
    fn(self->window_);
    return {};
  });
}

Outcome<void> WebWindow::set_fullscreen(bool on) {
  return op([on](GtkWindow* w) { on ? gtk_window_fullscreen(w) : gtk_window_unfullscreen(w); });
}
Outcome<void> WebWindow::maximize() { return op(gtk_window_maximize); }
Outcome<void> WebWindow::unmaximize() { return op(gtk_window_unmaximize); }
Outcome<void> WebWindow::unminimize() { return op(gtk_window_deiconify); }
Outcome<void> WebWindow::show() {
  return op([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
Outcome<void> WebWindow::hide() {
  return op([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}
Outcome<void> WebWindow::close() {
  return op([](GtkWindow* w) { gtk_widget_destroy(GTK_WIDGET(w)); });
}
Outcome<void> WebWindow::set_focus() {
  return op([](GtkWindow* w) { gtk_window_present_with_time(w, gtk_get_current_event_time()); });
}
Outcome<void> WebWindow::set_size(Size logical) {
  return op([logical](GtkWindow* w) {
    const gint width = std::max(1, static_cast<gint>(std::lround(logical.width)));
    const gint height = std::max(1, static_cast<gint>(std::lround(logical.height)));
    // A window that is not resizable takes its content's requested size (200 x 200 when the
    // content asks for none), so the size must be asked of the content too.
    if (!gtk_window_get_resizable(w)) {
      if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w))) gtk_widget_set_size_request(child, width, height);
    }
    gtk_window_resize(w, width, height);
  });
}
Outcome<void> WebWindow::set_position(Point logical) {
  return op([logical](GtkWindow* w) {
    gtk_window_move(w, static_cast<gint>(std::lround(logical.x)), static_cast<gint>(std::lround(logical.y)));
  });
}
Outcome<void> WebWindow::set_ignore_cursor_events(bool ignore) {
  return op([ignore](GtkWindow* w) {
    if (ignore) {
      Owned<cairo_region_t, cairo_region_destroy> none(cairo_region_create());
      gtk_widget_input_shape_combine_region(GTK_WIDGET(w), none.get());
    } else {
      gtk_widget_input_shape_combine_region(GTK_WIDGET(w), nullptr);
    }
  });
}
Outcome<void> WebWindow::raise_without_focus() {
  return op([](GtkWindow* w) {
    gboolean focus_on_map = gtk_window_get_focus_on_map(w);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_set_focus_on_map(w, focus_on_map);
    if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_raise(g);
  });
}
Outcome<void> WebWindow::start_dragging() {
  auto self = shared_from_this();
  return on_main<void>([self]() -> Outcome<void> {
    if (!self->window_) return std::unexpected("window " + self->options_.label + " is closed");
    if (!self->have_press_) return std::unexpected(std::string("no pointer press to drag the window from"));
    gtk_window_begin_move_drag(self->window_, static_cast<gint>(self->press_button_), self->press_x_, self->press_y_,
                               self->press_time_);
    return {};
  });
}
Outcome<void> WebWindow::toggle_maximize() {
  return op([](GtkWindow* w) { gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w); });
}

Outcome<double> WebWindow::scale_factor() {
  auto self = shared_from_this();
  return on_main<double>([self]() -> Outcome<double> {
    if (!self->window_) return std::unexpected("window " + self->options_.label + " is closed");
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(self->window_)));
  });
}

Outcome<std::pair<std::int32_t, std::int32_t>> WebWindow::outer_position() {
  auto self = shared_from_this();
  return on_main<std::pair<std::int32_t, std::int32_t>>([self]() -> Outcome<std::pair<std::int32_t, std::int32_t>> {
    if (!self->window_) return std::unexpected("window " + self->options_.label + " is closed");
    // Only X11 tells a window where it is; a Wayland compositor keeps that to itself.
    if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(self->window_)))) {
      return std::unexpected(std::string("the window's position is not known on this display"));
    }
    gint x = 0, y = 0;
    gtk_window_get_position(self->window_, &x, &y);
    gint scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_));
    return std::pair<std::int32_t, std::int32_t>{x * scale, y * scale};
  });
}

Outcome<std::pair<std::uint32_t, std::uint32_t>> WebWindow::inner_size() {
  auto self = shared_from_this();
  return on_main<std::pair<std::uint32_t, std::uint32_t>>([self]() -> Outcome<std::pair<std::uint32_t, std::uint32_t>> {
    if (!self->window_ || !self->view_) return std::unexpected("window " + self->options_.label + " is closed");
    gint scale = gtk_widget_get_scale_factor(GTK_WIDGET(self->window_));
    gint w = 0, h = 0;
    if (gtk_widget_get_realized(GTK_WIDGET(self->view_))) {
      w = gtk_widget_get_allocated_width(GTK_WIDGET(self->view_));
      h = gtk_widget_get_allocated_height(GTK_WIDGET(self->view_));
    } else {
      gtk_window_get_size(self->window_, &w, &h);
    }
    return std::pair<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(std::max(0, w * scale)),
                                                   static_cast<std::uint32_t>(std::max(0, h * scale))};
  });
}

Outcome<bool> WebWindow::is_maximized() {
  auto self = shared_from_this();
  return on_main<bool>([self]() -> Outcome<bool> {
    if (!self->window_) return std::unexpected("window " + self->options_.label + " is closed");
    return static_cast<bool>(gtk_window_is_maximized(self->window_));
  });
}

Outcome<bool> WebWindow::is_fullscreen() {
  auto self = shared_from_this();
  return on_main<bool>([self]() -> Outcome<bool> {
    if (!self->window_) return std::unexpected("window " + self->options_.label + " is closed");
    return self->fullscreen_;
  });
}

bool WebWindow::page_is_local() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri && is_local_origin(uri);
}

bool WebWindow::allows_download(const std::string& url) { return options_.on_download && options_.on_download(url); }

void WebWindow::new_window_request(const std::string& url) {
  pending_new_window_ = url;
  pending_new_window_us_ = g_get_monotonic_time();
  if (options_.on_new_window) options_.on_new_window(url);
}

bool WebWindow::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      std::string url = uri_of_request(webkit_navigation_action_get_request(action));
      // Without a guard a window stays on our own pages.
      bool allow = options_.on_navigation ? options_.on_navigation(url) : is_local_origin(url);
      if (allow)
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      new_window_request(uri_of_request(webkit_navigation_action_get_request(action)));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // What the engine cannot show it would save as a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default: return FALSE;
  }
}

void WebWindow::destroyed() {
  bool was_main = options_.label == "main";
  window_ = nullptr;
  view_ = nullptr;
  auto it = platform_.windows.find(options_.label);
  if (it != platform_.windows.end() && it->second.get() == this) platform_.windows.erase(it);
  // The app lives as long as its main window; overlays alone do not keep it running.
  if (was_main && platform_.application) g_application_quit(G_APPLICATION(platform_.application.get()));
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->destroyed(); }

gboolean WebWindow::on_state_event(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<WebWindow*>(self)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean WebWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (event->type == GDK_BUTTON_PRESS) {
    w->have_press_ = true;
    w->press_button_ = event->button;
    w->press_x_ = static_cast<gint>(event->x_root);
    w->press_y_ = static_cast<gint>(event->y_root);
    w->press_time_ = event->time;
  }
  return FALSE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self) {
  return static_cast<WebWindow*>(self)->decide_policy(decision, type);
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  std::string url = uri_of_request(webkit_navigation_action_get_request(action));
  bool same = url == w->pending_new_window_ && g_get_monotonic_time() - w->pending_new_window_us_ < 2 * G_USEC_PER_SEC;
  if (!same) w->new_window_request(url);
  return nullptr;
}

gboolean WebWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // The microphone, for dictation on our own pages of the main window; no camera, no screen.
    allow = webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media) && w->options_.label == "main" &&
            w->page_is_local();
  }
  if (allow)
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

gboolean WebWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const char* message = webkit_script_dialog_get_message(dialog);
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* d = new_message_dialog(w->window_, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                    std::string(config::product_name), message ? message : "");
  if (confirm) add_plain_button(d, "Cancel", 2);
  add_plain_button(d, "OK", 1);
  gtk_dialog_set_default_response(GTK_DIALOG(d), confirm ? 2 : 1);
  auto state = std::make_unique<ScriptDialogState>();
  state->dialog.reset(webkit_script_dialog_ref(dialog));
  state->confirm = confirm;
  // free_script_dialog owns it from here.
  g_signal_connect_data(d, "response", G_CALLBACK(script_dialog_response), state.release(), free_script_dialog,
                        GConnectFlags(0));
  gtk_widget_show(d);
  return TRUE;
}

gboolean WebWindow::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  keep_editing_items(menu);
  if (auto probe = std::move(w->menu_probe_)) {
    w->menu_probe_ = nullptr;
    probe->set_value(offered_items(menu));
    return TRUE;
  }
  // Nothing left to offer: no menu at all.
  return webkit_context_menu_get_n_items(menu) == 0;
}

void WebWindow::on_crashed(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  // A page whose engine process died is blank; load it again, but not in a loop.
  gint64 now = g_get_monotonic_time();
  if (w->last_crash_us_ != 0 && now - w->last_crash_us_ < 10 * G_USEC_PER_SEC) return;
  w->last_crash_us_ = now;
  webkit_web_view_reload(view);
}

}  // namespace shell::gtk

namespace shell::gtk {
namespace {

struct SnapshotJob {
  std::string path;
  std::promise<Outcome<void>> done;
  gulong handler = 0;
};

void snapshot_ready(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GErrorSlot error;
  Owned<cairo_surface_t, cairo_surface_destroy> surface(
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  if (!surface) {
    job->done.set_value(std::unexpected(std::string(error.message("no snapshot"))));
    return;
  }
  const cairo_status_t st = cairo_surface_write_to_png(surface.get(), job->path.c_str());
  if (st != CAIRO_STATUS_SUCCESS)
    job->done.set_value(std::unexpected(std::string(cairo_status_to_string(st))));
  else
    job->done.set_value({});
}

void take_snapshot(WebKitWebView* view, SnapshotJob* job) {
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               snapshot_ready, job);
}

void snapshot_after_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* job = static_cast<SnapshotJob*>(data);
  g_signal_handler_disconnect(view, job->handler);
  take_snapshot(view, job);
}

}  // namespace

Outcome<void> GtkPlatform::save_snapshot(std::string_view label, const std::string& png_path) {
  if (impl_->on_main_thread()) return std::unexpected(std::string("a snapshot is waited for off the main thread"));
  auto job = std::make_unique<SnapshotJob>();
  job->path = png_path;
  auto future = job->done.get_future();
  Impl* impl = impl_.get();
  bool queued = impl->post([impl, l = std::string(label), job = std::move(job)]() mutable {
    auto it = impl->windows.find(l);
    if (it == impl->windows.end() || !it->second->view()) {
      job->done.set_value(std::unexpected("no window " + l));
      return;
    }
    WebKitWebView* view = it->second->view();
    // snapshot_ready owns the job again.
    SnapshotJob* raw = job.release();
    if (webkit_web_view_is_loading(view)) {
      raw->handler = g_signal_connect(view, "load-changed", G_CALLBACK(snapshot_after_load), raw);
    } else {
      take_snapshot(view, raw);
    }
  });
  return Impl::await_posted(queued, future);
}

}  // namespace shell::gtk

namespace shell::gtk {

Outcome<std::vector<std::string>> GtkPlatform::right_click(std::string_view label, int x, int y) {
  using Items = std::vector<std::string>;
  if (impl_->on_main_thread()) return std::unexpected(std::string("a right-click is waited for off the main thread"));
  auto offered = std::make_shared<std::promise<Items>>();
  auto future = offered->get_future();
  Impl* impl = impl_.get();
  auto find = [impl, l = std::string(label)]() -> std::shared_ptr<WebWindow> {
    auto it = impl->windows.find(l);
    return it == impl->windows.end() || !it->second->view() ? nullptr : it->second;
  };
  auto clicked = impl->call_on_main<void>([find, offered, x, y]() -> Outcome<void> {
    auto w = find();
    if (!w) return std::unexpected(std::string("no such window"));
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(w->view()));
    if (!target) return std::unexpected(std::string("the window is not on screen"));
    w->probe_context_menu(offered);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(target));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    gint origin_x = 0, origin_y = 0;
    gdk_window_get_origin(target, &origin_x, &origin_y);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      Owned<GdkEvent, gdk_event_free> event(gdk_event_new(type));
      // The event holds a reference to its window, which it drops when it is freed.
      event->button.window = take_ref(target).release();
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.x_root = origin_x + x;
      event->button.y_root = origin_y + y;
      event->button.button = 3;
      if (pointer) gdk_event_set_device(event.get(), pointer);
      // Through GTK's own dispatch, as an event from the display would go.
      gtk_main_do_event(event.get());
    }
    return {};
  });
  if (!clicked) return std::unexpected(clicked.error());
  // A page that cancels its context menu event never asks for a menu.
  if (future.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    (void)impl->call_on_main<void>([find]() -> Outcome<void> {
      if (auto w = find()) w->probe_context_menu(nullptr);
      return {};
    });
    return std::unexpected(std::string("the page asked for no menu"));
  }
  return future.get();
}

}  // namespace shell::gtk
