#include "computer/platform/call_desktop.h"

#include <algorithm>

namespace computer::platform {

CallDesktop::CallDesktop(Desktop& desktop, Clock& clock, TimePoint call_end, bool ask_again)
    : d_(desktop), clock_(clock), call_end_(call_end), ask_again_(ask_again) {}

void CallDesktop::keep(Millis still_needed) {
  const auto kept = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max(still_needed, Millis{0}));
  kept_.store(kept.count());
}

CallDesktop::TimePoint CallDesktop::reads_end() const {
  return call_end_ - std::chrono::steady_clock::duration(kept_.load());
}

Millis CallDesktop::left() const {
  const auto rest = std::chrono::floor<Millis>(reads_end() - clock_.monotonic());
  return std::max(rest, Millis{0});
}

template <class Ask>
auto CallDesktop::asked(Millis own, Ask&& ask) -> decltype(ask(own)) {
  const Millis longest = own * kMaxGrowth;
  Millis want = std::max(own, Millis{1});
  for (;;) {
    const Millis time = std::min(want, left());
    if (time.count() <= 0) {
      ran_out_ = true;
      return std::unexpected(ReadFailure::Unanswered);
    }
    const TimePoint start = clock_.monotonic();
    auto answer = ask(time);
    if (answer || answer.error() != ReadFailure::Unanswered) return answer;
    // An answer that failed well before its time was up could not be completed (a walk cut
    // short, more children than are looked at, an app that left): asking again would tell
    // nothing new, and it stays a failure.
    const auto took = clock_.monotonic() - start;
    if (took * 10 < std::chrono::duration_cast<std::chrono::steady_clock::duration>(time) * 9) return answer;
    if (time < want) {
      // Cut short by the call's end: there is no time to ask again.
      ran_out_ = true;
      return answer;
    }
    if (!ask_again_) return answer;
    want = std::min(want * 2, std::max(longest, want));
  }
}

// A listing whose pop-up reads ran out of their time leaves those pop-ups unread (menus that may be
// none): it is made again with twice the time, as any read is, so a GTK 4 tooltip on a busy machine
// is told a tooltip rather than refused. One that came back well before its time was up left them
// unread for what they are (too many, or an app that could not be asked), and is made once.
// A listing that could not be made because the connection was held all its time is made again the
// same way.
std::optional<std::vector<WindowRecord>> CallDesktop::settled_windows(Millis timeout) {
  const Millis longest = timeout * kMaxGrowth;
  Millis want = std::max(timeout, Millis{1});
  for (;;) {
    const Millis time = std::min(want, left());
    const TimePoint start = clock_.monotonic();
    std::optional<std::vector<WindowRecord>> list = d_.settled_windows(time);
    if (list && std::none_of(list->begin(), list->end(), [](const WindowRecord& r) { return r.unread; })) return list;
    const auto took = clock_.monotonic() - start;
    if (took * 10 < std::chrono::duration_cast<std::chrono::steady_clock::duration>(time) * 9) return list;
    if (time < want) {
      ran_out_ = true;
      return list;
    }
    if (!ask_again_ || want >= longest) return list;
    want = std::min(want * 2, longest);
  }
}

Read<Element> CallDesktop::focused_app(Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.focused_app(t); });
}
Read<Element> CallDesktop::focused_element(Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.focused_element(t); });
}
Read<Element> CallDesktop::element_at(float x, float y, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.element_at(x, y, t); });
}
// An app's element is a handle whatever its lookup found: one whose lookup did not come in time
// is looked up again by each read made of it, within that read's time, so a read of it that runs
// out is asked again like any other.
Element CallDesktop::application(Pid pid, Millis timeout) {
  const Millis time = std::min(timeout, left());
  if (time.count() <= 0) ran_out_ = true;
  return d_.application(pid, time);
}
Read<Role> CallDesktop::role(const Element& element, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.role(element, t); });
}
Read<Role> CallDesktop::subrole(const Element& element, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.subrole(element, t); });
}
Read<std::string> CallDesktop::text(const Element& element, TextKind kind, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.text(element, kind, t); });
}
Read<TextRange> CallDesktop::selected_range(const Element& element, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.selected_range(element, t); });
}
Read<bool> CallDesktop::selected(const Element& element, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.selected(element, t); });
}
Read<std::vector<Element>> CallDesktop::children(const Element& element, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.children(element, t); });
}
Read<Element> CallDesktop::parent(const Element& element, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.parent(element, t); });
}
Read<Element> CallDesktop::window_of(const Element& element, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.window_of(element, t); });
}
Read<Element> CallDesktop::default_button(const Element& window, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.default_button(window, t); });
}
Read<Element> CallDesktop::focused_window(const Element& app, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.focused_window(app, t); });
}
Read<Element> CallDesktop::menu_bar(const Element& app, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.menu_bar(app, t); });
}
Read<bool> CallDesktop::document_menu(const Element& app, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.document_menu(app, t); });
}
Read<bool> CallDesktop::web_engine(const Element& app, Millis timeout) {
  return asked(timeout, [&](Millis t) { return d_.web_engine(app, t); });
}

}  // namespace computer::platform
