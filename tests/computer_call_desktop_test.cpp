// One call's view of the desktop: its accessibility reads share what is left of the call's time,
// a read that ran out of its time is asked again while the call has time, and nothing is asked
// once that time is gone. On the simulated desktop, whose reads take their time on a virtual
// clock.
#include <gtest/gtest.h>

#include "computer/platform/call_desktop.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"
#include "support/sim_scene.h"

namespace {

using namespace computer;
using namespace computer::sim;
using namespace std::chrono_literals;
using platform::CallDesktop;
using platform::kAppReadTimeout;
using platform::kReadTimeout;

constexpr Pid kApp = 101;

// One app in front with a focused field and no menu bar.
Scene scene() {
  Scene s;
  s.displays = {{1, {0, 0, 1280, 800}, 1.0}};
  s.apps = {testing_support::sim_app(kApp, "com.apple.TextEdit", "TextEdit")};
  s.front = kApp;
  s.windows = {testing_support::sim_window(7, kApp, {100, 100, 400, 300})};
  SimElement field = testing_support::sim_element("field", kApp, 7, Role::TextField, {110, 110, 200, 24});
  field.focused = true;
  s.elements = {field};
  return s;
}

struct Call {
  explicit Call(Scene s, std::chrono::milliseconds time = 10s, bool ask_again = true)
      : d(std::move(s), clock), start(clock.monotonic()), reads(d, clock, start + time, ask_again) {}
  std::chrono::milliseconds elapsed() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - start);
  }
  std::size_t asked(Question q) {
    std::size_t n = 0;
    for (const auto& r : d.take_reads()) n += r.question == q ? 1 : 0;
    return n;
  }
  VirtualClock clock{0};
  SimDesktop d;
  std::chrono::steady_clock::time_point start;
  CallDesktop reads;
};

// A loaded machine: every read takes 400 ms. The menu bar's read, with its 300 ms, runs out of
// time once; asked again with twice that, it answers.
TEST(CallDesktop, AReadThatRanOutOfTimeIsAskedAgainWithMoreTime) {
  Scene s = scene();
  s.slow_reads = 400ms;
  Call c(s);
  const auto bar = c.reads.menu_bar(c.reads.application(kApp), kAppReadTimeout);
  ASSERT_FALSE(bar);
  EXPECT_EQ(bar.error(), ReadFailure::Unset);  // the app has none: an answer, not a failure
  EXPECT_EQ(c.asked(Question::MenuBar), 2u);
  EXPECT_EQ(c.elapsed(), 300ms + 400ms);
  EXPECT_FALSE(c.reads.ran_out());
  // A read that answers in its time is asked once.
  EXPECT_TRUE(c.reads.focused_element(kReadTimeout));
  EXPECT_EQ(c.asked(Question::FocusedElement), 1u);
}

// An app that never answers: each ask has twice the time of the one before (up to eight times the
// read's own), until the call's time is used up, and not a moment beyond it; after that nothing is
// asked at all.
TEST(CallDesktop, AReadThatNeverAnswersIsAskedUntilTheCallsTimeIsUp) {
  Scene s = scene();
  s.read_faults[{"app:101", Question::MenuBar}] = ReadFault{.timeout = true};
  Call c(s);
  const auto bar = c.reads.menu_bar(c.reads.application(kApp), kAppReadTimeout);
  ASSERT_FALSE(bar);
  EXPECT_EQ(bar.error(), ReadFailure::Unanswered);
  // 300, 600, 1200, 2400, 2400, 2400, and the 700 ms that were left.
  EXPECT_EQ(c.asked(Question::MenuBar), 7u);
  EXPECT_EQ(c.elapsed(), 10s);
  EXPECT_TRUE(c.reads.ran_out());

  const auto role = c.reads.role(c.reads.application(kApp), kReadTimeout);
  ASSERT_FALSE(role);
  EXPECT_EQ(role.error(), ReadFailure::Unanswered);
  EXPECT_TRUE(c.d.take_reads().empty());
  EXPECT_EQ(c.elapsed(), 10s);
}

// A read that failed before its time was up could not be completed (a walk cut short, too many
// children, an app that left, one that offers no accessibility): asking again would tell nothing
// new, and it stays the failure it was.
TEST(CallDesktop, AReadThatCouldNotCompleteIsAskedOnce) {
  for (ReadFailure failure : {ReadFailure::Unanswered, ReadFailure::Invalid, ReadFailure::Inaccessible}) {
    Scene s = scene();
    s.read_faults[{"system", Question::FocusedElement}] = ReadFault{failure};
    Call c(s);
    const auto focus = c.reads.focused_element(kReadTimeout);
    ASSERT_FALSE(focus);
    EXPECT_EQ(focus.error(), failure);
    EXPECT_EQ(c.asked(Question::FocusedElement), 1u);
    EXPECT_EQ(c.elapsed(), 0ms);
    EXPECT_FALSE(c.reads.ran_out());
  }
}

// Each read has at most what is left of the reads' share, which ends what the action still needs
// before the call's end; the share moves when the action says it needs less.
TEST(CallDesktop, EachReadIsCutToWhatIsLeftOfTheReadsShare) {
  Scene s = scene();
  s.slow_reads = 400ms;
  Call c(s, 1000ms);
  c.reads.keep(100ms);
  EXPECT_EQ(c.reads.reads_end(), c.start + 900ms);
  EXPECT_TRUE(c.reads.focused_app(kReadTimeout));
  EXPECT_TRUE(c.reads.focused_element(kReadTimeout));
  EXPECT_FALSE(c.reads.ran_out());
  // 100 ms are left: too little for this app, and no time to ask again.
  EXPECT_FALSE(c.reads.focused_element(kReadTimeout));
  EXPECT_EQ(c.asked(Question::FocusedElement), 2u);
  EXPECT_TRUE(c.reads.ran_out());
  EXPECT_EQ(c.elapsed(), 900ms);
  // Nothing is left: not asked.
  EXPECT_FALSE(c.reads.focused_element(kReadTimeout));
  EXPECT_EQ(c.asked(Question::FocusedElement), 0u);
  EXPECT_EQ(c.elapsed(), 900ms);
  // The 100 ms given back are the next read's.
  c.reads.keep(0ms);
  EXPECT_FALSE(c.reads.focused_element(kReadTimeout));
  EXPECT_EQ(c.asked(Question::FocusedElement), 1u);
  EXPECT_EQ(c.elapsed(), 1000ms);
}

// A call that only looks is never refused for a read that came late, so it does not wait to ask
// again.
TEST(CallDesktop, ALookAsksOnce) {
  Scene s = scene();
  s.slow_reads = 400ms;
  Call c(s, 10s, false);
  EXPECT_FALSE(c.reads.menu_bar(c.reads.application(kApp), kAppReadTimeout));
  EXPECT_EQ(c.asked(Question::MenuBar), 1u);
  EXPECT_EQ(c.elapsed(), 300ms);
  EXPECT_FALSE(c.reads.ran_out());
}

// A pop-up that calls itself a menu, whose app's read tells it is a tooltip, on a loaded machine:
// the listing's read runs out of its time, and the listing is made again with twice the time; a
// pop-up nobody could read in the call's time stays an unread menu, and the call ran out. Pop-ups
// left unread at once (none of them could be read) are listed once.
TEST(CallDesktop, AListingWhosePopupReadsRanOutIsMadeAgainWithMoreTime) {
  const auto with_tooltip = [](std::optional<platform::Millis> read) {
    Scene s = scene();
    SimWindow tip = testing_support::sim_window(8, kApp, {120, 140, 80, 20}, platform::WindowKind::Menu);
    tip.tooltip_read = read;
    tip.unread = !read;
    s.windows.insert(s.windows.begin(), tip);
    return s;
  };
  {
    Call c(with_tooltip(500ms));
    const auto list = c.reads.windows();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].kind, platform::WindowKind::Floating);
    EXPECT_FALSE(list[0].unread);
    EXPECT_EQ(c.elapsed(), 300ms + 500ms);
    EXPECT_FALSE(c.reads.ran_out());
  }
  {
    Call c(with_tooltip(500ms), 400ms);
    const auto list = c.reads.windows();
    EXPECT_TRUE(list[0].unread);
    EXPECT_EQ(c.elapsed(), 400ms);
    EXPECT_TRUE(c.reads.ran_out());
  }
  {
    Call c(with_tooltip(std::nullopt));
    EXPECT_TRUE(c.reads.windows()[0].unread);
    EXPECT_EQ(c.elapsed(), 0ms);
    EXPECT_FALSE(c.reads.ran_out());
  }
}

// The connection the list is made on is held past the call's time: the listing waits for it only
// within that time, asked again as a read is, and then says it could not be made rather than
// giving a list; the call ran out. What rests on no verdict still gets the whole list.
TEST(CallDesktop, AListingThatCouldNotBeMadeInTheCallsTimeIsNone) {
  Scene s = scene();
  s.listing_held = true;
  Call c(s, 2s);
  EXPECT_FALSE(c.reads.listing());
  EXPECT_EQ(c.elapsed(), 2s);
  EXPECT_TRUE(c.reads.ran_out());
  EXPECT_EQ(c.reads.windows().size(), 1u);
  EXPECT_EQ(c.elapsed(), 2s);
}

// What is not an accessibility read goes to the desktop as it is.
TEST(CallDesktop, EverythingElseIsTheDesktopsOwn) {
  Call c(scene(), 0ms);
  EXPECT_EQ(c.reads.frontmost_pid(), kApp);
  EXPECT_EQ(c.reads.windows().size(), 1u);
  EXPECT_TRUE(c.reads.post_key({platform::Key::Space, true, {}}));
  EXPECT_EQ(c.d.take_posted().size(), 1u);
  EXPECT_FALSE(c.reads.ran_out());
}

}  // namespace
