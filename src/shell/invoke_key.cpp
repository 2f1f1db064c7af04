#include "shell/invoke_key.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "config/context.h"
#include "shell/z85.h"

namespace shell {

std::expected<InvokeKey, std::string> InvokeKey::generate(const RandomSource& random) {
  std::uint8_t bytes[16];
  errno = 0;
  if (!random(bytes, sizeof bytes)) {
    return std::unexpected(std::string("the random source failed: ") + std::strerror(errno));
  }
  auto text = z85::encode(bytes);
  return InvokeKey(*text);
}

bool InvokeKey::matches(std::string_view candidate) const {
  if (candidate.size() != text_.size()) return false;
  unsigned char diff = 0;
  const volatile char* a = text_.data();
  for (std::size_t i = 0; i < text_.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ candidate[i]);
  }
  return diff == 0;
}

namespace {

// The opening of both scripts: they run only in top-level pages of our own origin, and hold the
// key. The key and the OS name are Z85 and a plain word: neither holds a quote or a backslash, so
// they can stand inside JavaScript string literals as they are.
std::string script_opening(std::string_view key) {
  std::string origin = config::local_origin();
#ifdef TALVENMIR_DEV_SERVER
  std::string dev_origin = "http://localhost:5174";
#else
  std::string dev_origin;
#endif
  std::string s;
  s += "(function () {\n";
  s += "  'use strict';\n";
  s += "  var own = '" + origin + "', dev = '" + dev_origin + "';\n";
  s += "  if (window.top !== window || (location.origin !== own && (!dev || location.origin !== dev))) return;\n";
  s += "  var key = '" + std::string(key) + "';\n";
  s += "  var callEvent = '" + std::string(kChannelCallEvent) + "', answerEvent = '" +
       std::string(kChannelAnswerEvent) + "';\n";
  return s;
}

}  // namespace

std::string ipc_startup_script(std::string_view key) {
  std::string s = script_opening(key);
  s += "  var keyHeader = '" + std::string(config::invoke_key_header) + "';\n";
  s += "  var endpoint = '" + std::string(config::ipc_scheme) + "://localhost/';\n";
  s += R"JS(  // JSON calls go through the app's script channel when it is there (see the channel script);
  // raw bodies, calls with headers of their own and commands that answer in bytes take the scheme.
  var answeredInBytes = { read_bytes: true };
  var pending = new Map(), nextCall = 1;
  window.addEventListener(answerEvent, function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var cut = d.indexOf('\n');
    var id = Number(d.slice(0, cut));
    var call = pending.get(id);
    if (cut < 0 || !call) return;
    pending.delete(id);
    var kind = d.charAt(cut + 1), text = d.slice(cut + 2), value;
    try { value = text ? JSON.parse(text) : null; } catch (err) { call.reject(err); return; }
    if (kind === '0') call.resolve(value);
    else if (kind === '1') call.reject(value);
    else call.reject(new TypeError(String(value)));
  });
  function viaChannel(cmd, args) {
    var id = nextCall++;
    var body = JSON.stringify(args === undefined ? {} : args);
    var event = new CustomEvent(callEvent, { detail: id + '\n' + encodeURIComponent(cmd) + '\n' + body, cancelable: true });
    var call = {};
    var promise = new Promise(function (resolve, reject) { call.resolve = resolve; call.reject = reject; });
    pending.set(id, call);
    // The channel takes the call by cancelling the event; nobody took it: the scheme carries it.
    if (window.dispatchEvent(event)) {
      pending.delete(id);
      return null;
    }
    return promise;
  }
  function invoke(cmd, args, options) {
    if (!(args instanceof ArrayBuffer || ArrayBuffer.isView(args)) && !(options && options.headers) &&
        !answeredInBytes[cmd]) {
      var sent = viaChannel(cmd, args);
      if (sent) return sent;
    }
    var headers = {};
    var extra = (options && options.headers) || {};
    Object.keys(extra).forEach(function (k) { headers[k] = String(extra[k]); });
    var body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      headers['Content-Type'] = 'application/octet-stream';
      // The engine does not pass the body's length on: it lets the shell take the body in one
      // buffer of that size.
      headers['x-talven-length'] = String(args.byteLength);
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers['Content-Type'] = 'application/json';
    }
    headers[keyHeader] = key;
    return fetch(endpoint + encodeURIComponent(cmd), { method: 'POST', body: body, headers: headers })
      .then(function (res) {
        var type = res.headers.get('Content-Type') || '';
        if (res.ok && type.indexOf('application/octet-stream') === 0) return res.arrayBuffer();
        return res.text().then(function (text) {
          var value = text ? JSON.parse(text) : null;
          if (!res.ok) throw value;
          return value;
        });
      });
  }
  Object.defineProperty(window, '__TALVENMIR_INTERNALS__', {
    value: Object.freeze({ invoke: invoke, os: ')JS";
  s += std::string(config::os_name);
  s += R"JS(' }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
  return s;
}

std::string ipc_channel_script(std::string_view key) {
  std::string s = script_opening(key);
  s += "  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['" +
       std::string(kChannelHandler) + "'];\n";
  s += R"JS(  if (!handler) return;
  window.addEventListener(callEvent, function (e) {
    var d = e.detail;
    var cut = typeof d === 'string' ? d.indexOf('\n') : -1;
    if (cut < 0) return;
    e.preventDefault();
    var id = d.slice(0, cut);
    function answer(text) { window.dispatchEvent(new CustomEvent(answerEvent, { detail: id + '\n' + text })); }
    handler.postMessage(key + '\n' + d.slice(cut + 1)).then(function (text) {
      answer(typeof text === 'string' ? text : '2' + JSON.stringify('The answer could not be read.'));
    }, function (err) {
      answer('2' + JSON.stringify(String(err && err.message || err)));
    });
  });
})();
)JS";
  return s;
}

}  // namespace shell
