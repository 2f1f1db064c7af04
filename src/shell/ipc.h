// A command call as the shell hands it to the dispatcher, and the responder that answers it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "errors.h"
#include "util/json.h"

namespace shell {

class App;

// Request headers; names compare without regard to ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Every value of the header, in the order they came.
  std::vector<std::string_view> all(std::string_view name) const;
  std::optional<std::string_view> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// JSON arguments: the parsed value, with repeated keys inside records noted per argument.
struct JsonArgs {
  jsonx::Json value = jsonx::Json::object();
  std::unordered_map<std::string, std::string> dup_in;
};

// A raw byte body. The transport stops reading one byte past the command's limit, so
// length_seen can be larger than bytes.size(): it is what the limit checks.
struct RawBody {
  std::vector<std::uint8_t> bytes;
  std::uint64_t length_seen = 0;
};

using Payload = std::variant<JsonArgs, RawBody>;

// Reads a JSON request body the way every transport does: empty means {}, a repeated top-level
// key keeps the later value, repeats inside a value are noted for the record readers.
std::expected<JsonArgs, std::string> parse_json_body(std::string_view text);

struct Answer {
  enum class Kind { Json, Raw, RejectValue, RejectText };
  Kind kind = Kind::Json;
  std::string text;                 // compact JSON (Json, RejectValue) or plain text (RejectText)
  std::vector<std::uint8_t> bytes;  // Raw

  bool ok() const { return kind == Kind::Json || kind == Kind::Raw; }
  // The rejection as the page receives it: the value, or the text as a JSON string.
  jsonx::Json rejection() const;
};

// Answers a call exactly once, from any thread. Dropped unanswered, it answers
// "io" "The action failed on this computer." so a page's promise never hangs.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  Responder() = default;
  explicit Responder(Sink sink);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const jsonx::Json& value);
  void resolve_json_text(std::string compact);
  void resolve_raw(std::vector<std::uint8_t> bytes);
  void reject(const BridgeError& error);
  void reject_value(const jsonx::Json& value);
  void reject_text(std::string text);
  // Success or the error object, whichever the result holds.
  template <class T>
  void answer(const Result<T>& r) {
    if (r)
      resolve(jsonx::Json(*r));
    else
      reject(r.error());
  }

  bool answered() const;

 private:
  void send(Answer a);
  struct Shared {
    Sink sink;
    std::atomic<bool> done{false};
  };
  std::unique_ptr<Shared> shared_;
};

struct Request {
  std::string cmd;
  Payload payload;
  Headers headers;
  std::string window_label;
  std::string webview_label;
  std::string origin;     // the calling page's origin as the engine reports it
  bool is_local = false;  // the frame and the top-level page are both of our own origin
  std::string key;        // the invoke key the call carried
  Responder responder;
  std::shared_ptr<App> app;
};

}  // namespace shell
