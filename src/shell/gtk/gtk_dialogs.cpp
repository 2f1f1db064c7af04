// The folder, save and message dialogs. A worker asks; the dialog is shown on the main thread
// without a nested loop, and its one answer travels back through a promise. However a dialog
// ends (a button, Escape, the window closed, the app quitting), the worker gets an answer.
#include <algorithm>
#include <future>

#include "config/context.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/paths.h"

namespace shell::gtk {
namespace {

// Answers once; dropped unanswered, answers `fallback`.
template <class T>
class Reply {
 public:
  explicit Reply(T fallback) : fallback_(std::move(fallback)) {}
  ~Reply() { give(std::move(fallback_)); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  void give(T value) {
    if (given_) return;
    given_ = true;
    promise_.set_value(std::move(value));
  }
  std::future<T> future() { return promise_.get_future(); }

 private:
  T fallback_;
  bool given_ = false;
  std::promise<T> promise_;
};

template <class T>
T ask_on_main(GtkPlatform::Impl& impl, T fallback, std::move_only_function<void(std::shared_ptr<Reply<T>>)> show) {
  // Waiting here on the main thread would wait for ever: the dialog needs that thread.
  if (impl.on_main_thread()) return fallback;
  auto reply = std::make_shared<Reply<T>>(fallback);
  auto future = reply->future();
  // From here only the dialog holds the reply: when the dialog goes, the reply answers.
  if (!impl.post([reply = std::move(reply), show = std::move(show)]() mutable { show(std::move(reply)); })) {
    return fallback;
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fallback;
  }
}

template <class T>
struct ChooserState {
  std::shared_ptr<Reply<T>> reply;
  GtkPlatform::Impl* impl = nullptr;
};

template <class T>
void chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<ChooserState<T>*>(data);
  // Its closer holds the reference taken when it was shown, and lets it go last.
  auto closer = state->impl->open_dialogs.extract(dialog);
  T answer{T::Kind::Cancelled, {}};
  if (response == GTK_RESPONSE_ACCEPT) {
    GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
    GCharPtr path(file ? g_file_get_path(file.get()) : nullptr);
    // A location without a local path (a network share seen through GVfs) cannot be used.
    if (path)
      answer = T{T::Kind::Chosen, path.get()};
    else
      answer = T{T::Kind::Unusable, {}};
  }
  state->reply->give(std::move(answer));
  gtk_native_dialog_destroy(dialog);
}

// GTK sizes its own file chooser by the font (some 45 lines tall) and centres it on its parent: on
// a screen 800 pixels high it is taller than the screen, and with no window manager to fit it its
// buttons lie off the screen. The chooser shown for `parent` is kept inside the work area of the
// parent's monitor. (A chooser the desktop's portal shows is no window of ours, and is left alone.)
void keep_chooser_on_screen(GtkWindow* parent) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* i = toplevels; i; i = i->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(i->data) || !gtk_widget_get_visible(GTK_WIDGET(i->data))) continue;
    GtkWindow* dialog = GTK_WINDOW(i->data);
    if (gtk_window_get_transient_for(dialog) != parent) continue;
    GdkWindow* where = gtk_widget_get_window(parent ? GTK_WIDGET(parent) : GTK_WIDGET(dialog));
    GdkMonitor* monitor = where ? gdk_display_get_monitor_at_window(gdk_window_get_display(where), where) : nullptr;
    if (!monitor) continue;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(dialog, &width, &height);
    if (width <= area.width && height <= area.height) continue;
    width = std::min(width, area.width);
    height = std::min(height, area.height);
    gtk_window_resize(dialog, width, height);
    gtk_window_move(dialog, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  }
  g_list_free(toplevels);
}

template <class T>
void free_state(gpointer data, GClosure*) {
  delete static_cast<ChooserState<T>*>(data);
}

template <class T>
void show_chooser(GtkPlatform::Impl& impl, std::shared_ptr<Reply<T>> reply, GtkFileChooserAction action,
                  const std::string& title, const std::optional<std::string>& start,
                  const std::optional<std::string>& name) {
  const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "Save" : "Choose";
  GObjectPtr<GtkFileChooserNative> owned(
      gtk_file_chooser_native_new(displayable(title).c_str(), impl.main_gtk_window(), action, accept, "Cancel"));
  GtkFileChooserNative* chooser = owned.get();
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  // Without a start the chooser would open on "Recent", where a typed path does not navigate.
  std::optional<std::string> folder = start;
  if (!folder || !g_file_test(folder->c_str(), G_FILE_TEST_IS_DIR)) folder = paths::home_dir();
  if (folder && g_file_test(folder->c_str(), G_FILE_TEST_IS_DIR))
    gtk_file_chooser_set_current_folder(fc, folder->c_str());
  if (name) gtk_file_chooser_set_current_name(fc, displayable(*name).c_str());
  auto* state = new ChooserState<T>{std::move(reply), &impl};
  // If the dialog goes away without a response, the state's reply answers "cancelled".
  g_signal_connect_data(chooser, "response", G_CALLBACK(chooser_response<T>), state, free_state<T>, GConnectFlags(0));
  // The closer holds our reference to the dialog.
  impl.open_dialogs.emplace(chooser,
                            [owned = std::move(owned)] { gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(owned.get())); });
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  keep_chooser_on_screen(impl.main_gtk_window());
}

struct MessageState {
  std::shared_ptr<Reply<bool>> reply;
  GtkPlatform::Impl* impl = nullptr;
};

void message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<MessageState*>(data);
  state->impl->open_dialogs.erase(dialog);
  state->reply->give(response == 1);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void message_destroyed(GtkWidget* dialog, gpointer data) {
  static_cast<MessageState*>(data)->impl->open_dialogs.erase(dialog);
}

void free_message_state(gpointer data, GClosure*) { delete static_cast<MessageState*>(data); }

}  // namespace

void GtkPlatform::Impl::close_dialogs() {
  auto dialogs = std::move(open_dialogs);
  open_dialogs.clear();
  for (auto& [d, close] : dialogs) close();
}

GtkWidget* new_message_dialog(GtkWindow* parent, GtkMessageType type, const std::string& title,
                              const std::string& text) {
  // The page's words are shown as they are: never read as markup or as a format.
  GtkWidget* d = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                        GTK_BUTTONS_NONE, "%s", displayable(title).c_str());
  if (!text.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", displayable(text).c_str());
  gtk_window_set_title(GTK_WINDOW(d), displayable(title).c_str());
  return d;
}

void add_plain_button(GtkWidget* dialog, const std::string& label, gint response) {
  // A button made with a plain label: an underscore in the text stays an underscore.
  GtkWidget* button = gtk_button_new_with_label(displayable(label).c_str());
  gtk_widget_set_can_default(button, TRUE);
  gtk_widget_show(button);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response);
}

FolderAnswer GtkPlatform::pick_folder(const std::string& title, const std::optional<std::string>& start) {
  Impl& impl = *impl_;
  return ask_on_main<FolderAnswer>(impl, FolderAnswer{FolderAnswer::Kind::Cancelled, {}},
                                   [&impl, title, start](std::shared_ptr<Reply<FolderAnswer>> reply) {
                                     show_chooser<FolderAnswer>(impl, std::move(reply),
                                                                GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, start,
                                                                std::nullopt);
                                   });
}

SaveAnswer GtkPlatform::save_file(const std::string& suggested_name, const std::optional<std::string>& start) {
  Impl& impl = *impl_;
  return ask_on_main<SaveAnswer>(impl, SaveAnswer{SaveAnswer::Kind::Cancelled, {}},
                                 [&impl, suggested_name, start](std::shared_ptr<Reply<SaveAnswer>> reply) {
                                   show_chooser<SaveAnswer>(impl, std::move(reply), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                            "Save", start, suggested_name);
                                 });
}

bool GtkPlatform::message(const std::string& title, const std::string& text, const std::string& first,
                          const std::string& second) {
  Impl& impl = *impl_;
  return ask_on_main<bool>(impl, false, [&impl, title, text, first, second](std::shared_ptr<Reply<bool>> reply) {
    GtkWidget* d = new_message_dialog(impl.main_gtk_window(), GTK_MESSAGE_QUESTION, title, text);
    // Second button first: GTK lays action buttons out left to right, the first answer on the right.
    add_plain_button(d, second, 2);
    add_plain_button(d, first, 1);
    gtk_dialog_set_default_response(GTK_DIALOG(d), 2);
    auto* state = new MessageState{std::move(reply), &impl};
    g_signal_connect(d, "destroy", G_CALLBACK(message_destroyed), state);
    // Freed, and so answered, when the dialog goes, whichever way it goes.
    g_signal_connect_data(d, "response", G_CALLBACK(message_response), state, free_message_state, GConnectFlags(0));
    impl.open_dialogs.emplace(d, [d] { gtk_widget_destroy(d); });
    gtk_widget_show(d);
  });
}

}  // namespace shell::gtk
