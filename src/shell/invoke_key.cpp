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

std::string ipc_startup_script(std::string_view key) {
  // The key and the OS name are Z85 and a plain word: neither holds a quote or a backslash, so
  // they can stand inside JavaScript string literals as they are.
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
  s += "  var keyHeader = '" + std::string(config::invoke_key_header) + "';\n";
  s += "  var endpoint = '" + std::string(config::ipc_scheme) + "://localhost/';\n";
  s += R"JS(  function invoke(cmd, args, options) {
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

}  // namespace shell
