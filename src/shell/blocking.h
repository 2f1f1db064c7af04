// The two steps every command wrapper takes: ending the call when an argument is wrong, and
// running the body off the async workers, answering from there.
#pragma once

#include <type_traits>
#include <utility>

#include "errors.h"
#include "shell/app.h"
#include "shell/ipc.h"
#include "shell/runtime.h"
#include "util/json.h"

namespace shell {

// Runs `body` on the blocking pool and answers the call there: `write(responder, value)` for a
// value, the error object for a BridgeError, and "io" "The action failed on this computer." when
// the body throws. When no thread can take the body, the dropped responder answers "io" too.
template <class Body, class Write>
void run_blocking(shell::Request&& req, Body body, Write write) {
  auto& pool = req.app->runtime().blocking();
  pool.spawn([responder = std::move(req.responder), body = std::move(body), write = std::move(write)]() mutable {
    try {
      auto result = body();
      if (!result) {
        responder.reject(result.error());
      } else if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
        write(responder);
      } else {
        write(responder, *result);
      }
    } catch (...) {
      responder.reject(BridgeError::internal());
    }
  });
}

// The same, answering the value as JSON (or null for a body without a value).
template <class Body>
void run_blocking(shell::Request&& req, Body body) {
  using R = decltype(body());
  if constexpr (std::is_void_v<typename R::value_type>) {
    run_blocking(std::move(req), std::move(body), [](shell::Responder& r) { r.resolve(nullptr); });
  } else {
    run_blocking(std::move(req), std::move(body),
                 [](shell::Responder& r, const auto& v) { r.resolve(jsonx::Json(v)); });
  }
}

}  // namespace shell

// Ends a wrapper with the argument rejection when a reader failed.
#define TV_ARG(var, expr)                                    \
  auto var##_arg = (expr);                                   \
  if (!var##_arg) {                                          \
    req.responder.reject_text(std::move(var##_arg.error())); \
    return;                                                  \
  }                                                          \
  auto var = std::move(*var##_arg)
