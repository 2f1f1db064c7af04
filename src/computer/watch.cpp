// The input watch: a listen-only look at the user's own mouse and keys while a session runs. The
// user's input pauses the session, two Escapes within 1.5 s ask for its end, and the words the user
// types are kept as keyed digests for the secret test. Events this program posted are ignored.
#include <pthread.h>

#include "computer/messages.h"
#include "computer/secrets.h"
#include "computer/session.h"
#include "util/text.h"

namespace computer {
namespace {

using platform::Key;
using platform::WatchedEvent;
using platform::WatchedKind;

constexpr std::uint64_t kDoubleEscapeMs = 1501;

std::atomic<int> watch_threads{0};

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes the last character (not just its last byte), overwriting what it removes.
void erase_last_char(std::string& s) {
  std::size_t n = s.size();
  if (n == 0) return;
  std::size_t start = n - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  for (std::size_t i = start; i < n; ++i) s[i] = '\0';
  s.resize(start);
}

// A key's release says nothing a press has not said already.
bool watched(WatchedKind kind) { return kind != WatchedKind::KeyUp && kind != WatchedKind::TapOff; }

bool inside(const std::vector<Rect>& rects, const platform::Point& p) {
  for (const auto& r : rects)
    if (r.x <= p.x && p.x < r.x + r.width && r.y <= p.y && p.y < r.y + r.height) return true;
  return false;
}

void with_typed(InputWatch& watch, const std::function<void(TypedText&)>& work) {
  auto lk = watch.typed.lock();
  if (lk.poisoned()) return;  // a half-done change is never built on
  work(*lk);
}

}  // namespace

void push_typed_char(TypedText& typed, std::optional<char32_t> c) {
  const bool scalar = c && *c <= 0x10FFFF && !(*c >= 0xD800 && *c <= 0xDFFF);
  if (!scalar || is_white_space(*c) || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) {
    secrets::commit_typed_word(typed);
    return;
  }
  if (typed.buf.size() > 255) return;
  text::append_utf8(typed.buf, *c);
}

WatchOutcome on_input_event(const WatchedEvent& e, InputWatch& watch, std::uint64_t now_ms) {
  if (e.kind == WatchedKind::TapOff) return WatchOutcome::Reenable;
  if (e.own || !watched(e.kind)) return WatchOutcome::Ignored;

  const bool move = e.kind == WatchedKind::Move;
  const bool key = e.kind == WatchedKind::KeyDown;
  const bool flags = e.kind == WatchedKind::ModifiersChanged;

  if (!key && !flags && watch.armed.load()) {
    if (move) return WatchOutcome::Ignored;
    auto lk = watch.own_rects.lock();
    if (!lk.poisoned() && inside(*lk, e.location)) return WatchOutcome::Ignored;
  }

  if (key || flags) {
    const std::optional<Key> code = key ? e.key : std::nullopt;
    if (code == Key::Escape) {
      const std::uint64_t previous = watch.last_escape_ms.exchange(now_ms);
      const std::uint64_t gap = now_ms > previous ? now_ms - previous : 0;
      if (previous != 0 && gap < kDoubleEscapeMs) watch.stop.exchange(true);
    }
    with_typed(watch, [&](TypedText& t) {
      if (code == Key::Backspace)
        erase_last_char(t.buf);
      else if (code == Key::Return || code == Key::Tab || code == Key::Escape)
        secrets::commit_typed_word(t);
      else
        push_typed_char(t, key ? e.character : std::nullopt);
    });
  } else {
    with_typed(watch, [](TypedText& t) { secrets::commit_typed_word(t); });
  }

  if (!watch.paused.exchange(true)) watch.by_user.exchange(true);
  return WatchOutcome::Handled;
}

Result<WatchHandle> start_watch(const Host& host, std::shared_ptr<InputWatch> watch) {
  auto fail_watch = [] { return fail("watch", std::string(msg::kNoWatch)); };
  if (!host.desktop) return fail_watch();
  auto own_stop = std::make_shared<std::atomic<bool>>(false);
  auto report = std::make_shared<std::promise<bool>>();
  auto started = report->get_future();
  platform::Desktop* desktop = host.desktop;
  platform::Clock* clock = host.clock;
  const auto slice = host.watch_slice;

  std::thread thread;
  try {
    thread = std::thread([report, watch, own_stop, desktop, clock, slice]() mutable {
      ++watch_threads;
      std::unique_ptr<platform::InputTap> tap = desktop->open_input_tap();
      if (!tap) {
        report->set_value(false);
        --watch_threads;
        return;
      }
      report->set_value(true);
      report.reset();
      while (!own_stop->load()) {
        auto event = tap->next(slice);
        if (!event) continue;
        // The seam's taps switch themselves back on; a disabled report needs nothing more here.
        (void)on_input_event(*event, *watch, clock->now_ms());
      }
      tap.reset();
      watch.reset();
      --watch_threads;
    });
  } catch (const std::system_error&) {
    return fail_watch();
  }
  // Named from here, so the name is there from the thread's first moment (at most 15 bytes).
  pthread_setname_np(thread.native_handle(), kWatchThreadOsName);
  if (started.wait_for(host.watch_start_timeout) != std::future_status::ready || !started.get()) {
    own_stop->store(true);
    thread.join();
    return fail_watch();
  }
  return WatchHandle(std::move(own_stop), std::move(thread));
}

int live_watch_threads() { return watch_threads.load(); }

}  // namespace computer
