// Links coming back from the browser: the deep-link listener and the links the app was
// launched with, both handed to the sign-in.
#include <cstdio>
#include <memory>

#include "commands.h"
#include "lib.h"
#include "util/json.h"
#include "util/url.h"

namespace lib {

void on_deep_link_urls(const shell::AppHandle& app, commands::SignIn& sign_in, const std::string& payload) {
  jsonx::Options options;
  options.top = jsonx::Duplicates::LaterWins;
  options.nested = jsonx::Duplicates::LaterWins;
  auto doc = jsonx::parse(payload, options);
  if (!doc || !doc->value.is_array()) return;
  // One element that is not a URL spoils the whole event.
  for (const auto& link : doc->value) {
    if (!link.is_string() || !url::parse(link.get_ref<const std::string&>())) {
      std::fprintf(stderr, "%s\n", commands::kLinksNotUrls);
      return;
    }
  }
  for (const auto& link : doc->value) commands::accept_sign_in_link(app, sign_in, link.get_ref<const std::string&>());
}

void setup_sign_in(const shell::AppHandle& app) {
  app->state().manage(std::make_shared<commands::SignIn>());
  auto sign_in = app->state().get<commands::SignIn>();
  // The app owns its listeners: a weak handle keeps them from holding it alive.
  std::weak_ptr<shell::App> weak = app;
  app->events().listen("deep-link://new-url", [weak, sign_in](const std::string& payload) {
    if (auto strong = weak.lock()) on_deep_link_urls(strong, *sign_in, payload);
  });
  if (auto links = app->platform().launch_links()) {
    for (const auto& link : *links) commands::accept_sign_in_link(app, *sign_in, link);
  }
}

}  // namespace lib
