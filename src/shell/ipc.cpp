#include "shell/ipc.h"

#include <strings.h>

namespace shell {

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : items_) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) out.push_back(v);
  }
  return out;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  auto v = all(name);
  if (v.empty()) return std::nullopt;
  return v.front();
}

std::expected<JsonArgs, std::string> parse_json_body(std::string_view text) {
  if (text.empty()) return JsonArgs{};
  jsonx::Options o;
  o.top = jsonx::Duplicates::LaterWins;
  o.nested = jsonx::Duplicates::Flag;
  TV_TRY(doc, jsonx::parse(text, o));
  return JsonArgs{std::move(doc.value), std::move(doc.dup_in)};
}

jsonx::Json Answer::rejection() const {
  if (kind == Kind::RejectText) return jsonx::Json(text);
  auto v = jsonx::parse_record(text);
  return v ? *v : jsonx::Json(text);
}

Responder::Responder(Sink sink) : shared_(std::make_unique<Shared>()) { shared_->sink = std::move(sink); }

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (shared_ && !answered()) reject(BridgeError::internal());
    shared_ = std::move(other.shared_);
  }
  return *this;
}

Responder::~Responder() {
  if (shared_ && !answered()) reject(BridgeError::internal());
}

bool Responder::answered() const { return !shared_ || shared_->done.load(); }

void Responder::send(Answer a) {
  if (!shared_) return;
  if (shared_->done.exchange(true)) return;
  auto sink = std::move(shared_->sink);
  if (sink) sink(std::move(a));
}

void Responder::resolve(const jsonx::Json& value) { resolve_json_text(jsonx::dump(value)); }

void Responder::resolve_json_text(std::string compact) { send(Answer{Answer::Kind::Json, std::move(compact), {}}); }

void Responder::resolve_raw(std::vector<std::uint8_t> bytes) { send(Answer{Answer::Kind::Raw, {}, std::move(bytes)}); }

void Responder::reject(const BridgeError& error) { reject_value(error.serialize()); }

void Responder::reject_value(const jsonx::Json& value) {
  send(Answer{Answer::Kind::RejectValue, jsonx::dump(value), {}});
}

void Responder::reject_text(std::string text) { send(Answer{Answer::Kind::RejectText, std::move(text), {}}); }

}  // namespace shell
