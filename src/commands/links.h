// Links to the service's own web pages, opened in the browser.
#pragma once

#include <string>
#include <string_view>

#include "errors.h"
#include "shell/ipc.h"
#include "util/url.h"

namespace shell {
class Platform;
}

namespace commands {

// One of the service's own web pages: https, no port (443 counts as none), no user name or
// password, and the host exactly the web app's host or the service's main web host.
bool is_own_web_page(const url::Url& url);
// The address parsed, when it is one of those pages; "bad_url" when it is no link at all,
// "not_allowed" when it is someone else's.
[[nodiscard]] Result<url::Url> own_web_page(std::string_view address);
// Opens the address in the desktop's default browser; main thread only, no outcome reported.
void open_in_browser(shell::Platform& platform, const std::string& url);
// Queues open_in_browser with the address on the main thread; false when it cannot be queued.
bool open_in_browser_on_main(shell::Platform& platform, std::string url);

// open_external {url} -> null: opens one of the service's own web pages in the browser.
void open_external(shell::Request&& req);
// title_bar_theme {dark} -> null: changes nothing on this desktop.
void title_bar_theme(shell::Request&& req);

}  // namespace commands
