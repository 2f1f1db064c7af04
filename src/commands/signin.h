// Sign-in through the browser and the session token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors.h"
#include "shell/app.h"
#include "shell/ipc.h"

namespace commands {

// The sign-in in progress: state (22 characters) and code verifier (43 characters).
struct PendingSignIn {
  std::string state;
  std::string verifier;
};

// A sign-in whose link has come back and which the page has not taken yet.
struct SignInResult {
  std::string code;
  std::string verifier;
};

// Managed state "signIn": one lock over the pending and the finished sign-in, never both
// filled. Nothing of it is stored on disk.
class SignIn {
 public:
  using Random = std::function<bool(void* buf, std::size_t len)>;
  // The random source is a seam for tests; it is the system's (getentropy) otherwise.
  explicit SignIn(Random random = {});

  bool random(void* buf, std::size_t len) const;
  // Replaces the pending sign-in (an earlier one can no longer be matched) and drops an
  // untaken result.
  void begin(PendingSignIn pending);
  enum class Match { Accepted, NothingPending, OtherState };
  // When a sign-in is pending and `state` equals its state, moves it to finished with `code`.
  // The states are compared in constant time.
  Match finish(std::string_view state, std::string_view code);
  std::optional<SignInResult> take();
  void cancel();

 private:
  Random random_;
  mutable std::mutex mu_;
  std::optional<PendingSignIn> pending_;
  std::optional<SignInResult> finished_;
};

// sign_in_begin {} -> null: opens the web app's sign-in page in the browser with a fresh PKCE
// challenge (S256) and state.
void sign_in_begin(shell::Request&& req);
// sign_in_take {} -> {code, verifier} once after a matching link, else null.
void sign_in_take(shell::Request&& req);
// sign_in_cancel {} -> null.
void sign_in_cancel(shell::Request&& req);

// Accepts one link talvenmir://sign-in?state=...&code=... for the pending sign-in. On acceptance
// window "main" comes to the front; a link it ignores is told on standard error in one line that
// says why and carries nothing of the link (its code is the sign-in's secret).
void accept_sign_in_link(const shell::AppHandle& app, SignIn& sign_in, std::string_view link);

}  // namespace commands
