// The script channel for JSON calls: lighter than a fetch to the "ipc" scheme, which stays the
// path for raw bodies, for calls with headers of their own and for commands answering in bytes,
// and the fallback wherever the channel is missing.
//
// Why it is as strict as the scheme. The scheme knows the calling frame's origin from the engine;
// a script message says nothing of its sender, so the channel is built such that only our own
// script can send one:
// - the message handler is registered in a script world of the app's own, not in the pages'
//   world: page scripts, and every frame's scripts, cannot see it at all;
// - the only script in that world is ours, injected into top-level frames of our own origin only
//   (the same rule that gives the page script its key), so no subframe ever has a sender, and a
//   sandboxed or foreign frame cannot touch the top page's window to hand it a call;
// - each web view has its own content manager, so the handler knows the window without asking
//   the page;
// - the message carries the key (which the page's world never hands over on this path), and the
//   handler refuses it unless the view's committed page is of our own origin at the moment the
//   call arrives (a page that navigated away in between is refused);
// - the call then goes through App::invoke like a call of the scheme: the key, the command name,
//   the window's permissions, then the dispatcher.
#include "config/context.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/invoke_key.h"
#include "util/text.h"

namespace shell::gtk {
namespace {

// The most a JSON call may carry; as through the scheme.
constexpr std::size_t kChannelJsonLimit = 268435456;

struct ChannelTarget {
  GtkPlatform::Impl* impl;
  std::weak_ptr<WebWindow> window;
};

using ReplyPtr = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, char kind, const std::string& json) {
  std::string text;
  text.reserve(json.size() + 1);
  text += kind;
  text += json;
  GBytesPtr bytes(g_bytes_new(text.data(), text.size()));
  GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(context, bytes.get()));
  webkit_script_message_reply_return_value(reply, value.get());
}

void refuse(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& why) {
  send_reply(reply, context, '1', jsonx::dump(jsonx::Json(why)));
}

// "scheme://host[:port]" of a page's address.
std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto path = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, path));
}

gboolean on_channel_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* target = static_cast<ChannelTarget*>(data);
  JSCContext* context = jsc_value_get_context(value);
  auto window = target->window.lock();
  const char* uri = window && window->view() ? webkit_web_view_get_uri(window->view()) : nullptr;
  if (!window || !uri || !is_local_origin(uri)) {
    refuse(reply, context, "The call did not come from a page of the app.");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    refuse(reply, context, "The call is not well formed.");
    return TRUE;
  }
  GBytesPtr bytes(jsc_value_to_string_as_bytes(value));
  gsize size = 0;
  const char* p = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  std::string_view message(p ? p : "", p ? size : 0);
  // key "\n" command (URI-encoded) "\n" arguments as JSON
  auto first = message.find('\n');
  auto second = first == std::string_view::npos ? first : message.find('\n', first + 1);
  if (second == std::string_view::npos) {
    refuse(reply, context, "The call is not well formed.");
    return TRUE;
  }
  Request req;
  req.key = std::string(message.substr(0, first));
  req.cmd = text::percent_decode(message.substr(first + 1, second - first - 1));
  std::string_view args = message.substr(second + 1);
  req.origin = origin_of(uri);
  req.is_local = true;
  req.window_label = window->label();
  req.webview_label = window->label();
  req.headers.add(std::string(config::invoke_key_header), req.key);
  req.headers.add("Content-Type", "application/json");
  if (args.size() > kChannelJsonLimit) {
    refuse(reply, context, "The call's arguments are too large.");
    return TRUE;
  }
  auto parsed = parse_json_body(args);
  bytes.reset();
  if (!parsed) {
    refuse(reply, context, "The call's arguments are not valid JSON.");
    return TRUE;
  }
  req.payload = std::move(*parsed);

  GtkPlatform::Impl* impl = target->impl;
  // The responder is answered once; the references go with the answer to the main thread.
  struct Held {
    ReplyPtr reply;
    GObjectPtr<JSCContext> context;
  };
  auto held = std::make_shared<Held>(ReplyPtr(webkit_script_message_reply_ref(reply)), take_ref(context));
  req.responder = Responder([impl, held](Answer a) {
    impl->post_answer([h = std::move(*held), a = std::move(a)]() mutable {
      WebKitScriptMessageReply* to = h.reply.get();
      switch (a.kind) {
        case Answer::Kind::Json: send_reply(to, h.context.get(), '0', a.text); break;
        case Answer::Kind::RejectValue: send_reply(to, h.context.get(), '1', a.text); break;
        case Answer::Kind::RejectText: refuse(to, h.context.get(), a.text); break;
        // Bytes travel through the scheme; the page's script sends the commands that answer in
        // bytes there.
        case Answer::Kind::Raw:
          send_reply(to, h.context.get(), '2', jsonx::dump(jsonx::Json("The command answers in bytes.")));
          break;
      }
    });
  });
  AppHandle app = impl->app;
  if (!app) return TRUE;  // the dropped responder answers
  app->runtime().workers().spawn([app, r = std::move(req)]() mutable { app->invoke(std::move(r)); });
  return TRUE;
}

}  // namespace

GObjectPtr<WebKitUserContentManager> GtkPlatform::Impl::content_manager_for(const std::shared_ptr<WebWindow>& window) {
  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  for (const auto& s : user_scripts) webkit_user_content_manager_add_script(manager.get(), s.get());
  if (!app) return manager;
  const std::string world(kChannelWorld), handler(kChannelHandler);
  if (!channel_script) {
    std::string own = config::local_origin() + "/*";
#ifdef TALVENMIR_DEV_SERVER
    std::string dev = std::string(config::dev_server_url) + "*";
    const gchar* allow[] = {own.c_str(), dev.c_str(), nullptr};
#else
    const gchar* allow[] = {own.c_str(), nullptr};
#endif
    channel_script.reset(webkit_user_script_new_for_world(
        ipc_channel_script(app->key().text()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr));
  }
  webkit_user_content_manager_add_script(manager.get(), channel_script.get());
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect_data(
      manager.get(), signal.c_str(), G_CALLBACK(on_channel_message), new ChannelTarget{this, window},
      [](gpointer p, GClosure*) { delete static_cast<ChannelTarget*>(p); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(manager.get(), handler.c_str(), world.c_str());
  return manager;
}

namespace {

struct ChannelPost {
  std::promise<Outcome<std::string>> done;
};

void channel_post_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ChannelPost> post(static_cast<ChannelPost*>(data));
  GErrorSlot error;
  GObjectPtr<JSCValue> value(
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
  if (!value) {
    post->done.set_value(std::unexpected(std::string(error.message("the script failed"))));
    return;
  }
  GCharPtr text(jsc_value_to_string(value.get()));
  post->done.set_value(std::string(text ? text.get() : ""));
}

}  // namespace

Outcome<std::string> GtkPlatform::post_to_channel(std::string_view label, const std::string& message) {
  if (impl_->on_main_thread()) return std::unexpected(std::string("a channel post is waited for off the main thread"));
  auto post = std::make_unique<ChannelPost>();
  auto future = post->done.get_future();
  Impl* impl = impl_.get();
  bool queued = impl->post([impl, l = std::string(label), message, post = std::move(post)]() mutable {
    auto it = impl->windows.find(l);
    if (it == impl->windows.end() || !it->second->view()) {
      post->done.set_value(std::unexpected("no window " + l));
      return;
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "message", "s", message.c_str());
    const std::string world(kChannelWorld), body = "return await window.webkit.messageHandlers['" +
                                                   std::string(kChannelHandler) + "'].postMessage(message);";
    webkit_web_view_call_async_javascript_function(it->second->view(), body.c_str(), -1, g_variant_dict_end(&args),
                                                   world.c_str(), nullptr, nullptr, channel_post_done, post.release());
  });
  return Impl::await_posted(queued, future);
}

}  // namespace shell::gtk
