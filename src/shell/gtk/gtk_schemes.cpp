// The two schemes of our own: the asset scheme serving the built-in pages, and "ipc", the
// transport of the pages' command calls.
//
// A call is a POST to ipc://localhost/<command> with the arguments as the body (JSON, or raw
// bytes sent as application/octet-stream) and the invoke key in its header. The calling window
// comes from our own map of web views and the page's origin from the engine, never from what the
// page wrote. The checks and the command run on a worker; the answer comes back to the main
// thread, where the engine takes it: 200 with JSON or bytes, or 400 with the rejection as JSON.
#include <charconv>
#include <cstring>

#include "config/context.h"
#include "shell/gtk/gtk_internal.h"
#include "util/text.h"

namespace shell::gtk {
namespace {

constexpr std::uint64_t kWriteBytesLimit = 67108864;
constexpr std::uint64_t kSaveFileLimit = 104857600;
// Arguments as JSON: room for the largest text a command takes, written with JSON's escapes,
// while a runaway page cannot make the app hold any amount it likes.
constexpr std::uint64_t kJsonLimit = 268435456;
constexpr gsize kChunk = 1 << 20;

void finish_bytes(WebKitURISchemeRequest* request, guint status, const std::string& type,
                  const std::vector<std::pair<std::string, std::string>>& headers, GBytesPtr bytes) {
  const gsize size = g_bytes_get_size(bytes.get());
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // The response takes the headers over.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool typed = false;
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(h, name.c_str(), value.c_str());
    typed = typed || g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0;
  }
  // The page reads the kind of an answer from this header.
  if (!typed && !type.empty()) soup_message_headers_append(h, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish(WebKitURISchemeRequest* request, guint status, const std::string& type,
            const std::vector<std::pair<std::string, std::string>>& headers, const void* body, std::size_t size) {
  finish_bytes(request, status, type, headers, GBytesPtr(g_bytes_new(body, size)));
}

// The engine reads the answer's own buffer: a large read is not copied once more on its way.
GBytesPtr bytes_taking(std::vector<std::uint8_t>&& data) {
  auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(data));
  const auto* start = owned->data();
  const auto size = owned->size();
  return GBytesPtr(g_bytes_new_with_free_func(
      start, size, [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned.release()));
}

// The origin our answers may be read by: the page's when it is ours, else our own, which a
// foreign page's fetch then refuses to hand over.
std::string allowed_origin(const std::string& origin) {
  return !origin.empty() && is_local_origin(origin) && origin.find('/', origin.find("//") + 2) == std::string::npos
             ? origin
             : config::local_origin();
}

std::vector<std::pair<std::string, std::string>> cors(const std::string& origin) {
  return {{"Access-Control-Allow-Origin", allowed_origin(origin)}, {"Vary", "Origin"}, {"Cache-Control", "no-store"}};
}

void finish_answer(WebKitURISchemeRequest* request, const std::string& origin, Answer& a) {
  auto headers = cors(origin);
  switch (a.kind) {
    case Answer::Kind::Json: finish(request, 200, "application/json", headers, a.text.data(), a.text.size()); break;
    case Answer::Kind::Raw:
      finish_bytes(request, 200, "application/octet-stream", headers, bytes_taking(std::move(a.bytes)));
      break;
    case Answer::Kind::RejectValue:
      finish(request, 400, "application/json", headers, a.text.data(), a.text.size());
      break;
    case Answer::Kind::RejectText: {
      std::string body = jsonx::dump(jsonx::Json(a.text));
      finish(request, 400, "application/json", headers, body.data(), body.size());
      break;
    }
  }
}

void reject_now(WebKitURISchemeRequest* request, const std::string& origin, guint status, const std::string& why) {
  std::string body = jsonx::dump(jsonx::Json(why));
  finish(request, status, "application/json", cors(origin), body.data(), body.size());
}

struct IpcCall {
  GtkPlatform::Impl* impl = nullptr;
  GObjectPtr<WebKitURISchemeRequest> request;
  GObjectPtr<GInputStream> body;
  Request req;
  bool raw = false;
  std::uint64_t limit = 0;
  std::vector<std::uint8_t> data;
  std::uint64_t seen = 0;
};

void dispatch(std::unique_ptr<IpcCall> call) {
  GtkPlatform::Impl* impl = call->impl;
  Request& req = call->req;
  if (call->raw) {
    RawBody raw;
    raw.length_seen = call->seen;
    raw.bytes = std::move(call->data);
    req.payload = std::move(raw);
  } else {
    if (call->seen > call->limit) {
      reject_now(call->request.get(), req.origin, 413, "The call's arguments are too large.");
      return;
    }
    std::string_view text(reinterpret_cast<const char*>(call->data.data()), call->data.size());
    auto parsed = parse_json_body(text);
    if (!parsed) {
      reject_now(call->request.get(), req.origin, 400, "The call's arguments are not valid JSON.");
      return;
    }
    req.payload = std::move(*parsed);
  }
  // The answer may come from any thread; the engine takes it on the main thread only. The
  // responder is answered once, and the request goes with the answer.
  auto request = std::make_shared<GObjectPtr<WebKitURISchemeRequest>>(std::move(call->request));
  req.responder = Responder([impl, request, origin = req.origin](Answer a) {
    impl->post_answer(
        [r = std::move(*request), origin, a = std::move(a)]() mutable { finish_answer(r.get(), origin, a); });
  });
  AppHandle app = impl->app;
  if (!app) return;  // the dropped responder answers
  // Off the main thread: commands answered in the call read files and take locks.
  app->runtime().workers().spawn([app, r = std::move(req)]() mutable { app->invoke(std::move(r)); });
}

void read_more(std::unique_ptr<IpcCall> call);

void read_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<IpcCall> call(static_cast<IpcCall*>(data));
  GErrorSlot error;
  GBytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, error.out()));
  if (!bytes) {
    reject_now(call->request.get(), call->req.origin, 400, "The call's body could not be read.");
    return;
  }
  gsize size = 0;
  const auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes.get(), &size));
  if (size == 0) {
    dispatch(std::move(call));
    return;
  }
  call->data.insert(call->data.end(), p, p + size);
  call->seen += size;
  bytes.reset();
  // One byte past the limit is enough for the command to say the body is too large.
  if (call->seen > call->limit) {
    dispatch(std::move(call));
    return;
  }
  read_more(std::move(call));
}

void read_more(std::unique_ptr<IpcCall> call) {
  std::uint64_t want = std::min<std::uint64_t>(kChunk, call->limit + 1 - call->seen);
  GInputStream* body = call->body.get();
  // The call comes back to read_done, which owns it again.
  g_input_stream_read_bytes_async(body, static_cast<gsize>(want), G_PRIORITY_DEFAULT, nullptr, read_done,
                                  call.release());
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  const char* method_c = webkit_uri_scheme_request_get_http_method(request);
  std::string method = method_c ? method_c : "GET";
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_c = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
  std::string origin = origin_c ? origin_c : "";

  if (method == "OPTIONS") {
    auto headers = cors(origin);
    headers.emplace_back("Access-Control-Allow-Methods", "POST");
    headers.emplace_back("Access-Control-Allow-Headers", "Content-Type, " + std::string(config::invoke_key_header) +
                                                             ", x-talven-args, x-talven-length");
    headers.emplace_back("Access-Control-Max-Age", "600");
    finish(request, 204, "text/plain", headers, "", 0);
    return;
  }
  const char* uri_c = webkit_uri_scheme_request_get_uri(request);
  std::string uri = uri_c ? uri_c : "";
  if (!origin_is(uri, std::string(config::ipc_scheme) + "://localhost")) {
    reject_now(request, origin, 404, "There is no such endpoint.");
    return;
  }
  if (method != "POST") {
    reject_now(request, origin, 405, "Commands are called with POST.");
    return;
  }

  auto call = std::make_unique<IpcCall>();
  call->impl = impl;
  call->request = take_ref(request);
  Request& req = call->req;
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view p = path ? path : "";
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  req.cmd = text::percent_decode(p);
  req.origin = origin;
  if (in) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, in);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) req.headers.add(name, value);
  }
  req.key = std::string(req.headers.get(config::invoke_key_header).value_or(""));
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto window = view ? impl->window_of_view(view) : nullptr;
  // A call from a view that is not one of our windows names no window, and no grant fits.
  if (window) {
    req.window_label = window->label();
    req.webview_label = window->label();
  }
  // Ours only when both the calling frame and the page that holds it are of our origin: a
  // foreign frame inside our page sends its own origin.
  req.is_local = !origin.empty() && is_local_origin(origin) && window && window->page_is_local();

  std::string type(req.headers.get("Content-Type").value_or(""));
  call->raw = type.rfind("application/octet-stream", 0) == 0;
  if (call->raw && req.cmd == "write_bytes")
    call->limit = kWriteBytesLimit;
  else if (call->raw && req.cmd == "save_file")
    call->limit = kSaveFileLimit;
  // Other commands refuse a raw body whatever its size.
  else if (call->raw)
    call->limit = kSaveFileLimit;
  else
    call->limit = kJsonLimit;

  // The body is gathered in one buffer of the size the page's script announces (the engine
  // passes no Content-Length on; never past the limit, and only a hint): chunks appended to a
  // buffer that doubles would hold up to twice the body at its end.
  if (auto length = req.headers.get("x-talven-length")) {
    std::uint64_t n = 0;
    const char* end = length->data() + length->size();
    if (auto [at, ec] = std::from_chars(length->data(), end, n); ec == std::errc() && at == end) {
      call->data.reserve(static_cast<std::size_t>(std::min(n, call->limit + 1)));
    }
  }
  call->body.reset(webkit_uri_scheme_request_get_http_body(request));
  if (!call->body) {
    dispatch(std::move(call));
    return;
  }
  read_more(std::move(call));
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkPlatform::Impl*>(data);
  const char* uri_c = webkit_uri_scheme_request_get_uri(request);
  std::string_view uri = uri_c ? uri_c : "";
  AssetReply reply;
  if (origin_is(uri, config::local_origin())) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    reply = impl->serve_asset(path ? path : "");
  } else {
    reply.status = 404;
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    reply.body = "Not found";
  }
  std::string type(reply.header("Content-Type").value_or("application/octet-stream"));
  finish(request, static_cast<guint>(reply.status), type, reply.headers, reply.body.data(), reply.body.size());
}

}  // namespace

AssetReply GtkPlatform::Impl::serve_asset(std::string_view path) const {
  if (options.assets) return options.assets(path);
  if (app) return assets::serve(app->context(), path);
  AssetReply none;
  none.status = 404;
  none.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  none.body = "Not found";
  return none;
}

void GtkPlatform::Impl::register_schemes() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  std::string assets(config::asset_scheme), ipc(config::ipc_scheme);
  webkit_web_context_register_uri_scheme(context.get(), assets.c_str(), on_asset_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context.get(), ipc.c_str(), on_ipc_request, this, nullptr);
  // Secure, so our pages are a secure context (crypto, clipboard, microphone) and may call "ipc"
  // without mixed content; "ipc" is another origin, reached under CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, assets.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, ipc.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc.c_str());
}

}  // namespace shell::gtk
