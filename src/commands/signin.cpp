// Sign-in through the system browser with PKCE (S256). The page asks for a sign-in, the browser
// shows the web app's sign-in page, and the user comes back through a talvenmir:// link whose
// state must match the one we made; the page then takes the code with the verifier.
#include <array>
#include <cstdio>
#include <cstring>

#include <sodium.h>

#include "commands.h"
#include "config/context.h"
#include "confine.h"
#include "shell/app.h"
#include "shell/args.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/sys.h"
#include "util/url.h"

namespace commands {
namespace {

constexpr std::size_t kStateLen = 22;
constexpr std::size_t kCodeLen = 43;

// Compares two states of kStateLen characters over every position, so the time taken does not
// tell how much of a guess was right.
bool same_state(std::string_view a, std::string_view b) {
  if (a.size() != kStateLen || b.size() != kStateLen) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < kStateLen; ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

}  // namespace

SignIn::SignIn(Random random) : random_(random ? std::move(random) : Random(sys::random_bytes)) {}

bool SignIn::random(void* buf, std::size_t len) const { return random_(buf, len); }

void SignIn::begin(PendingSignIn pending) {
  std::lock_guard lk(mu_);
  pending_ = std::move(pending);
  finished_.reset();
}

SignIn::Match SignIn::finish(std::string_view state, std::string_view code) {
  std::lock_guard lk(mu_);
  if (!pending_) return Match::NothingPending;
  if (pending_->state.size() != kStateLen || !same_state(pending_->state, state)) return Match::OtherState;
  finished_ = SignInResult{std::string(code), std::move(pending_->verifier)};
  pending_.reset();
  return Match::Accepted;
}

std::optional<SignInResult> SignIn::take() {
  std::lock_guard lk(mu_);
  std::optional<SignInResult> out = std::move(finished_);
  finished_.reset();
  return out;
}

void SignIn::cancel() {
  std::lock_guard lk(mu_);
  pending_.reset();
  finished_.reset();
}

void sign_in_begin(shell::Request&& req) {
  TV_ARG(sign_in, shell::args::state<SignIn>(req, "signIn"));

  std::array<std::uint8_t, 16> state_bytes{};
  std::array<std::uint8_t, 32> verifier_bytes{};
  if (!sign_in->random(state_bytes.data(), state_bytes.size()) ||
      !sign_in->random(verifier_bytes.data(), verifier_bytes.size())) {
    wipe(state_bytes);
    wipe(verifier_bytes);
    req.responder.reject(BridgeError("random_failed", kNoSecureRandom));
    return;
  }
  std::string state = base64::encode_url(state_bytes);
  std::string verifier = base64::encode_url(verifier_bytes);
  wipe(state_bytes);
  wipe(verifier_bytes);
  hashing::Digest digest = hashing::sha256(verifier);
  const std::string challenge = base64::encode_url(digest);

  // The alphabet of all three values needs no percent-encoding.
  std::string address = config::web_app_origin() + "/desktop/sign-in?challenge=" + challenge + "&state=" + state;

  // Recorded before the checks below, and kept whatever they find.
  sign_in->begin(PendingSignIn{std::move(state), std::move(verifier)});

  if (auto page = own_web_page(address); !page) {
    req.responder.reject(std::move(page.error()));
    return;
  }
  if (!open_in_browser_on_main(req.app->platform(), std::move(address))) {
    req.responder.reject(BridgeError("io", kBrowserNotOpened));
    return;
  }
  req.responder.resolve(nullptr);
}

void sign_in_take(shell::Request&& req) {
  TV_ARG(sign_in, shell::args::state<SignIn>(req, "signIn"));
  auto result = sign_in->take();
  if (!result) {
    req.responder.resolve(nullptr);
    return;
  }
  jsonx::Json out = jsonx::Json::object();
  out["code"] = std::move(result->code);
  out["verifier"] = std::move(result->verifier);
  req.responder.resolve(out);
}

void sign_in_cancel(shell::Request&& req) {
  TV_ARG(sign_in, shell::args::state<SignIn>(req, "signIn"));
  sign_in->cancel();
  req.responder.resolve(nullptr);
}

void accept_sign_in_link(const shell::AppHandle& app, SignIn& sign_in, std::string_view link) {
  // The user (or a browser) hands links over by hand here, so one that goes nowhere says why;
  // the line names the rule, never the link, whose code is the sign-in's secret.
  auto ignored = [](const char* why) { std::fprintf(stderr, "%s%s.\n", kLinkIgnored, why); };

  auto u = url::parse(link);
  if (!u || u->scheme != config::deep_link_scheme) return ignored(kLinkNotSignIn);
  if (!u->host || *u->host != "sign-in") return ignored(kLinkNotSignIn);
  if (!u->username.empty() || !u->password.empty() || u->port) return ignored(kLinkNotSignIn);
  const std::string path = u->pathname();
  if (!path.empty() && path != "/") return ignored(kLinkNotSignIn);
  if (u->fragment || !u->query) return ignored(kLinkNotSignIn);

  // Exactly two pieces, "state=..." and "code=..." in either order, taken as they stand.
  std::string_view query = *u->query;
  const std::size_t amp = query.find('&');
  if (amp == std::string_view::npos || query.find('&', amp + 1) != std::string_view::npos) {
    return ignored(kLinkNotSignIn);
  }
  std::optional<std::string_view> state, code;
  for (std::string_view piece : {query.substr(0, amp), query.substr(amp + 1)}) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return ignored(kLinkNotSignIn);
    const std::string_view key = piece.substr(0, eq), value = piece.substr(eq + 1);
    std::optional<std::string_view>* slot = key == "state" ? &state : key == "code" ? &code : nullptr;
    if (!slot || *slot) return ignored(kLinkNotSignIn);
    *slot = value;
  }
  if (!state || !code) return ignored(kLinkNotSignIn);
  if (code->size() != kCodeLen || !confine::is_id_text(*code)) return ignored(kLinkBadCode);
  if (state->size() != kStateLen || !confine::is_id_text(*state)) return ignored(kLinkBadState);

  switch (sign_in.finish(*state, *code)) {
    case SignIn::Match::Accepted: break;
    case SignIn::Match::NothingPending: return ignored(kLinkNothingPending);
    case SignIn::Match::OtherState: return ignored(kLinkOtherState);
  }

  // With the lock released: bring the window forward; each step is tried on its own.
  if (!app) return;
  auto main = app->platform().get_window("main");
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->set_focus();
}

}  // namespace commands
