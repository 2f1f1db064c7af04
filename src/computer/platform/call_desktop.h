// The desktop as one computer_act call sees it: the same desktop, but every accessibility read
// shares what is left of the call's time. A read's own time-out is cut to that; one that ran out
// of its time is asked again, with twice the time, while the call has time for it; once the time
// is gone, nothing more is asked. So no check can run the call past its end, and a slow app (a
// loaded machine, a long walk) is asked again rather than refused at its first late answer.
//
// What the action still needs after its reads (the pauses of its own posting and the one before
// its screenshot) is kept out of the reads' share: the executor says how much that is, before the
// checks and before each step of a key sequence.
//
// The window list reads, where it must, within that share too (Desktop::settled_windows), and a
// listing whose reads ran out of time is made again with more, as a read is. Everything else goes
// to the desktop as it is.
#pragma once

#include <atomic>
#include <chrono>

#include "computer/platform/clock.h"
#include "computer/platform/desktop.h"

namespace computer::platform {

class CallDesktop final : public Desktop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A read is asked again with at most this many times its own time-out.
  static constexpr int kMaxGrowth = 8;

  // `call_end`: when the call's time is up, on `clock`. `ask_again`: whether a read that ran out
  // of time is asked again (a call that only looks is never refused for what came late, so it
  // need not wait for it).
  CallDesktop(Desktop& desktop, Clock& clock, TimePoint call_end, bool ask_again = true);

  // The action still needs this much of the call's time after the reads now to come.
  void keep(Millis still_needed);
  // When the reads' share of the call's time ends.
  TimePoint reads_end() const;
  // A read gave no answer because the call's time for reads ran out: it was cut short, or not
  // asked at all. A verdict reached after that is the call's time running out, not the app's
  // answer.
  bool ran_out() const { return ran_out_.load(); }

  Pid own_pid() const override { return d_.own_pid(); }
  const profile::PlatformProfile& profile() const override { return d_.profile(); }
  std::vector<Process> processes() override { return d_.processes(); }
  std::optional<Process> process(Pid pid) override { return d_.process(pid); }
  std::optional<Pid> frontmost_pid() override { return d_.frontmost_pid(); }
  bool activate(Pid pid) override { return d_.activate(pid); }
  bool path_exists(const std::string& path) override { return d_.path_exists(path); }
  // The window list with the windows whose kind only a read can tell read within the reads'
  // share, as every other read of the call's checks; it waits for the connection it is made on
  // within that share too, and is none when it could not be made in it.
  std::optional<std::vector<WindowRecord>> listing() override { return settled_windows(kAppReadTimeout); }
  std::optional<std::vector<WindowRecord>> settled_windows(Millis timeout) override;
  // For what rests on no verdict: the listing, else one made whenever the connection is free.
  std::vector<WindowRecord> windows() override {
    if (auto list = listing()) return std::move(*list);
    return d_.windows();
  }
  bool foreign_grab() override { return d_.foreign_grab(); }
  std::vector<Display> displays() override { return d_.displays(); }
  Point pointer() override { return d_.pointer(); }
  std::optional<bool> screen_locked() override { return d_.screen_locked(); }
  Permissions permissions() override { return d_.permissions(); }
  void request_permission(std::string_view kind) override { d_.request_permission(kind); }

  Read<Element> focused_app(Millis timeout) override;
  Read<Element> focused_element(Millis timeout) override;
  Read<Element> element_at(float x, float y, Millis timeout) override;
  using Desktop::application;
  Element application(Pid pid, Millis timeout) override;
  Read<Role> role(const Element& element, Millis timeout) override;
  Read<Role> subrole(const Element& element, Millis timeout) override;
  Read<std::string> text(const Element& element, TextKind kind, Millis timeout) override;
  Read<TextRange> selected_range(const Element& element, Millis timeout) override;
  Read<bool> selected(const Element& element, Millis timeout) override;
  Read<std::vector<Element>> children(const Element& element, Millis timeout) override;
  Read<Element> parent(const Element& element, Millis timeout) override;
  Read<Element> window_of(const Element& element, Millis timeout) override;
  Read<Element> default_button(const Element& window, Millis timeout) override;
  Read<Element> focused_window(const Element& app, Millis timeout) override;
  Read<Element> menu_bar(const Element& app, Millis timeout) override;
  Read<bool> document_menu(const Element& app, Millis timeout) override;
  Read<bool> web_engine(const Element& app, Millis timeout) override;
  std::optional<Pid> element_pid(const Element& element) override { return d_.element_pid(element); }
  bool same_element(const Element& a, const Element& b) override { return d_.same_element(a, b); }

  std::int64_t clipboard_change_count() override { return d_.clipboard_change_count(); }
  ClipboardContents clipboard() override { return d_.clipboard(); }
  std::optional<std::int64_t> primary_change_count() override { return d_.primary_change_count(); }

  bool post_move(const PointerMove& move) override { return d_.post_move(move); }
  bool post_button(const ButtonEvent& event) override { return d_.post_button(event); }
  bool post_key(const KeyEvent& event) override { return d_.post_key(event); }
  bool post_text(std::string_view text) override { return d_.post_text(text); }
  bool post_scroll(const ScrollEvent& event) override { return d_.post_scroll(event); }
  std::unique_ptr<InputTap> open_input_tap() override { return d_.open_input_tap(); }

  bool capture_supported() override { return d_.capture_supported(); }
  Awaited<ShareableContent> shareable_content(Millis timeout) override { return d_.shareable_content(timeout); }
  Awaited<Canvas> capture(const CaptureRequest& request, Millis timeout) override {
    return d_.capture(request, timeout);
  }

 private:
  // What is left of the reads' share, in whole milliseconds; 0 once it is gone.
  Millis left() const;
  // One read asked as often as its time allows (see the top of this file).
  template <class Ask>
  auto asked(Millis own, Ask&& ask) -> decltype(ask(own));

  Desktop& d_;
  Clock& clock_;
  const TimePoint call_end_;
  const bool ask_again_;
  std::atomic<std::chrono::steady_clock::duration::rep> kept_{0};
  std::atomic<bool> ran_out_{false};
};

}  // namespace computer::platform
