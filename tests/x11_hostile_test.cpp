// Computer use's accessibility reads against a hostile app on a real X server (tests/x11/desktop.sh):
// tests/x11/hostile/x11_hostile.c owns an X window, registers with the registry and answers our
// calls late, huge, in floods, with extents at the ends of int32, with more children or depth
// than a walk looks at, or with registry entries for other apps' names. Every read must end by
// its deadline and fail closed, never read as "not there", and one app must not stop the reads
// of another.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <dbus/dbus.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's own count of what is allocated (its header is not installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "computer/ops/ops.h"
#include "computer/platform/call_desktop.h"
#include "computer/platform/clock.h"
#include "computer/x11/atspi_bus.h"
#include "computer/x11/x11_desktop.h"
#include "support/accessibility_print.h"
#include "support/fixtures.h"
#include "support/x11_fixture_app.h"

namespace {

using computer::platform::Element;
using computer::platform::Pid;
using computer::platform::ReadFailure;
namespace ops = computer::ops;
namespace platform = computer::platform;
using computer::x11::X11Desktop;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::eventually;

// How a read ended: it answered, or why not.
using Outcome = std::optional<ReadFailure>;
constexpr Outcome kAnswered = std::nullopt;
constexpr Outcome kUnanswered = ReadFailure::Unanswered;
constexpr Outcome kUnset = ReadFailure::Unset;

std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

long ms_since(Clock::time_point t0) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

template <class R>
Outcome outcome_of(const R& r) {
  if (r) return kAnswered;
  return r.error();
}

// The accessibility bus's address, as the desktop publishes it on the root window.
std::string at_spi_address(Display* dpy) {
  std::string address;
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "AT_SPI_BUS", False), 0, 4096, False,
                     AnyPropertyType, &type, &format, &n, &after, &data);
  if (data) address.assign(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  return address;
}

std::string at_spi_address() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return {};
  std::string address = at_spi_address(dpy);
  XCloseDisplay(dpy);
  return address;
}

// A client of the bus of its own, as any process of the session may have.
struct BusClient {
  DBusConnection* c = nullptr;
  BusClient() {
    const std::string address = at_spi_address();
    if (address.empty()) return;
    c = dbus_connection_open_private(address.c_str(), nullptr);
    if (c && !dbus_bus_register(c, nullptr)) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
      c = nullptr;
    }
  }
  ~BusClient() {
    if (!c) return;
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;
  // Sends the app of this bus name a call of a method no app has, answer not awaited.
  bool ping(const std::string& name) {
    DBusMessage* m = dbus_message_new_method_call(name.c_str(), "/org/a11y/atspi/accessible/root", "org.example.Probe",
                                                  "Ping");
    if (!m) return false;
    dbus_message_set_no_reply(m, TRUE);
    const bool sent = dbus_connection_send(c, m, nullptr) != 0;
    dbus_connection_flush(c);
    dbus_message_unref(m);
    return sent;
  }
};

class X11Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reason_ = testing_support::x11_skip_reason();
#ifndef TALVENMIR_X11_HOSTILE
    if (reason_.empty()) reason_ = "the hostile app is not built (no libdbus or Xlib)";
#endif
    if (!reason_.empty()) return;
    tmp_ = new testing_support::TempDir();
    desk_ = X11Desktop::open({.own_pid = getpid(), .lock = [] { return std::optional<bool>(false); }}).release();
    if (!desk_) reason_ = "the X display has no XTest or XInput 2.2";
  }
  static void TearDownTestSuite() {
    delete desk_;
    desk_ = nullptr;
    delete tmp_;
  }
  void SetUp() override {
    if (!reason_.empty()) GTEST_SKIP() << reason_;
  }
  void TearDown() override {
    for (pid_t p : started_) testing_support::stop_child(p);
    started_.clear();
  }

  struct Hostile {
    pid_t pid = -1;
    std::string log;
    bool has(const std::string& prefix) const {
      std::ifstream in(log);
      for (std::string l; std::getline(in, l);)
        if (l.starts_with(prefix)) return true;
      return false;
    }
  };

  // Starts the hostile app with a case and waits until its window is listed and it answers.
  Hostile start(const std::string& which, const std::string& n = {}) {
    Hostile h;
#ifdef TALVENMIR_X11_HOSTILE
    h.log = (*tmp_) / (which + std::to_string(started_.size()) + ".log");
    testing_support::write_file(h.log, "");
    std::vector<std::string> argv = {TALVENMIR_X11_HOSTILE, h.log, which};
    if (!n.empty()) argv.push_back(n);
    h.pid = testing_support::spawn_child(argv);
    started_.push_back(h.pid);
    const bool up = eventually(
        [&] {
          if (!h.has("ready")) return false;
          for (const auto& w : desk_->windows())
            if (w.pid && *w.pid == h.pid) return true;
          return false;
        },
        // Registering with the registry takes its turn with every other client on a loaded
        // machine; waiting longer costs nothing when it is quick.
        30s);
    EXPECT_TRUE(up) << which << " did not come up";
#endif
    return h;
  }
  // Brings the app in front.
  static bool front(const Hostile& h) {
    if (!desk_->activate(h.pid)) return false;
    return eventually([&] { return desk_->frontmost_pid() == h.pid; });
  }
  static platform::Read<Element> focus(std::chrono::milliseconds timeout = 500ms) {
    return desk_->focused_element(timeout);
  }

  static inline std::string reason_;
  static inline testing_support::TempDir* tmp_ = nullptr;
  static inline X11Desktop* desk_ = nullptr;
  std::vector<pid_t> started_;
};

// A walk that did not see every element it had to see cannot say "not there": a state that came
// late, more children than a walk takes, a chain deeper than its budget. The reads end by their
// deadlines, and the checks' inputs say unknown.
TEST_F(X11Hostile, AWalkCutShortIsCannotComplete) {
  struct Row {
    std::string which;
    Outcome focus, menu_bar, default_button;
  };
  const Row rows[] = {
      // The password field's state comes 700 ms late: its focus is unknown, never "none".
      {"password-late-state", kUnanswered, kUnanswered, kUnanswered},
      // The text area answers; the default "Send" button's state comes late.
      {"default-late-state", kAnswered, kUnanswered, kUnanswered},
      // 1001 children under one panel, none focused, a menu bar or a button: a long list is read
      // whole, and says there is none of them.
      {"children-cap", kUnset, kUnset, kUnset},
      // A chain 10^5 deep.
      {"deep-chain", kUnanswered, kUnanswered, kUnanswered},
      // 201 windows, more than are looked at: the focus and a menu bar may be in the last one.
      {"many-windows", kUnanswered, kUnanswered, kUnset},
      // Its window lists a child whose process has ended (the bus says no one has its name): the
      // child is gone, and the walks see everything else.
      {"stale-child", kAnswered, kUnset, kUnset},
      // Well-behaved apps: everything seen, nothing cut short.
      {"plain", kAnswered, kUnset, kUnset},
      {"default", kAnswered, kUnset, kAnswered},
  };
  // On a loaded machine a whole walk may not end within one read's time; the checks then ask
  // again within the call's time with twice the time each round, and so does this for a row that
  // must answer. Each read still ends by its own deadline (give or take what a busy machine takes
  // to run this thread again), and a walk cut short is asked once: asking again never makes it
  // whole. A read that waited for a late answer would have it, and be no unknown.
  constexpr long kLate = 400;
  const auto settle = [](Outcome want, auto read) {
    Outcome got = outcome_of(read(1));
    for (int scale = 2; scale <= 8 && got == kUnanswered && want != kUnanswered; scale *= 2)
      got = outcome_of(read(scale));
    return got;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.which);
    Hostile h = start(row.which);
    ASSERT_TRUE(front(h));
    EXPECT_EQ(settle(row.focus,
                     [&](int scale) {
                       const auto t0 = Clock::now();
                       auto focused = focus(500ms * scale);
                       EXPECT_LE(ms_since(t0), 500 * scale + kLate);
                       return focused;
                     }),
              row.focus);
    const Element app = desk_->application(h.pid);
    EXPECT_EQ(settle(row.menu_bar,
                     [&](int scale) {
                       const auto t0 = Clock::now();
                       auto bar = desk_->menu_bar(app, 300ms * scale);
                       EXPECT_LE(ms_since(t0), 300 * scale + kLate);
                       return bar;
                     }),
              row.menu_bar);
    auto window = desk_->focused_window(app, 500ms);
    for (int again = 0; again < 3 && !window; ++again) window = desk_->focused_window(app, 1s);
    ASSERT_TRUE(window);
    EXPECT_EQ(settle(row.default_button,
                     [&](int scale) {
                       const auto t0 = Clock::now();
                       auto button = desk_->default_button(*window, 500ms * scale);
                       EXPECT_LE(ms_since(t0), 500 * scale + kLate);
                       return button;
                     }),
              row.default_button);
    // What the checks are given, and, for a row that must answer, what they are given when they
    // ask again within a call's time as they do.
    const auto call = [] { return platform::CallDesktop(*desk_, platform::system_clock(), Clock::now() + 10s); };
    auto info = ops::focused_element(*desk_);
    const auto short_of_row = [&] {
      return row.focus != kUnanswered &&
             (!info || (row.default_button != kUnanswered && info->default_button_unknown));
    };
    for (int again = 0; again < 3 && short_of_row(); ++again) {
      auto reads = call();
      info = ops::focused_element(reads);
    }
    bool menu_open = ops::menu_open(*desk_);
    for (int again = 0; again < 3 && menu_open && row.menu_bar != kUnanswered; ++again) {
      auto reads = call();
      menu_open = ops::menu_open(reads);
    }
    EXPECT_EQ(menu_open, row.menu_bar == kUnanswered);
    TearDown();
  }
}

// What the menu-bar read learnt of a window is read again when an element it passed over changes
// its role: a list turned into a menu bar whose menu is selected and expanded, its children as
// they were, is that menu bar on the next read, and the menu is open.
TEST_F(X11Hostile, AMenuBarVerdictIsReadAgainWhenARoleChanges) {
  Hostile h = start("menu-bar-role-change");
  ASSERT_TRUE(front(h));
  const Element app = desk_->application(h.pid);
  // The first read sees a list, and no menu bar.
  auto first = desk_->menu_bar(app, 1s);
  for (int again = 0; again < 3 && !first && first.error() == ReadFailure::Unanswered; ++again)
    first = desk_->menu_bar(app, 2s);
  EXPECT_EQ(outcome_of(first), kUnset);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto bar = desk_->menu_bar(app, 1s);
    for (int again = 0; again < 3 && !bar && bar.error() == ReadFailure::Unanswered; ++again)
      bar = desk_->menu_bar(app, 2s);
    ASSERT_TRUE(bar);
    EXPECT_EQ(desk_->role(*bar, 500ms), platform::Role::MenuBar);
    EXPECT_EQ(ops::menu_state(*desk_), ops::MenuState::Open);
  }
}

// A web page's own open menu (a `<select>` list, a menu the page draws) lies in its document,
// which the menu-bar read passes over: the open-menu test sees it, whether the app searches its
// document itself or the document is walked, and no longer once the page has closed it.
TEST_F(X11Hostile, AMenuInsideAWebDocumentIsOpen) {
  for (const std::string which : {"menu-in-document", "menu-in-document-search"}) {
    SCOPED_TRACE(which);
    Hostile h = start(which);
    ASSERT_TRUE(front(h));
    const Element app = desk_->application(h.pid);
    auto shown = desk_->document_menu(app, 1s);
    for (int again = 0; again < 3 && !shown; ++again) shown = desk_->document_menu(app, 2s);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(*shown);
    // The focus stays in the text field: only the document says a menu is open.
    EXPECT_EQ(ops::menu_state(*desk_), ops::MenuState::Open);
    TearDown();
  }
}

// Extents at the ends of int32, screen and window alike (read in the window's own coordinates):
// the point-in-window arithmetic neither overflows nor takes them for a place.
// A pop-up that holds the keyboard grab is an open menu whatever its roles and its type say (a
// panel of list items, typed a menu or a tooltip): the X server's grab is no app's word.
TEST_F(X11Hostile, APopupHoldingTheGrabIsAnOpenMenu) {
  for (const std::string which : {"grab-menu-typed", "grab-tooltip-typed"}) {
    SCOPED_TRACE(which);
    Hostile h = start(which);
    // Listed once the server has its pop-up and its process.
    std::vector<platform::WindowKind> kinds;
    eventually(
        [&] {
          kinds.clear();
          for (const auto& w : desk_->windows())
            if (w.pid && *w.pid == h.pid && w.bounds && w.bounds->height < 100) kinds.push_back(*w.kind);
          return !kinds.empty();
        },
        5s);
    EXPECT_EQ(kinds, std::vector<platform::WindowKind>{platform::WindowKind::Menu});
    EXPECT_EQ(ops::menu_state(*desk_), ops::MenuState::Open);
    // The grab goes with its app.
    testing_support::stop_child(h.pid);
    std::erase(started_, h.pid);
  }
}

// Pop-ups typed as menus by an app that says it is GTK 4 (whose tooltips are typed so), every
// answer 700 ms late: a listing reads no app and takes them as menus; a call's listing reads the
// app within the time it gives and, told nothing, keeps them menus; 48 at once are menus unread.
TEST_F(X11Hostile, LatePopupsTypedAsMenusAreMenusWithinTheCallsTime) {
  struct Row {
    std::string which;
    std::size_t popups;
  };
  for (const Row& row : {Row{"late-popups", 48}, Row{"late-popups-few", 4}}) {
    SCOPED_TRACE(row.which);
    Hostile h = start(row.which);
    const auto popups = [&](const std::vector<platform::WindowRecord>& list) {
      std::vector<platform::WindowKind> kinds;
      for (const auto& w : list)
        if (w.pid && *w.pid == h.pid && w.bounds && w.bounds->width < 50) kinds.push_back(*w.kind);
      return kinds;
    };
    const std::vector<platform::WindowKind> menus(row.popups, platform::WindowKind::Menu);
    ASSERT_TRUE(eventually([&] { return popups(desk_->windows()).size() == row.popups; }));
    // Never waiting for an answer that comes 700 ms late.
    auto t0 = Clock::now();
    EXPECT_EQ(popups(desk_->windows()), menus);
    EXPECT_LT(ms_since(t0), 700);
    t0 = Clock::now();
    EXPECT_EQ(popups(desk_->settled_windows(400ms).value()), menus);
    EXPECT_LE(ms_since(t0), 400 + 100);
    testing_support::stop_child(h.pid);
    std::erase(started_, h.pid);
  }
}

TEST_F(X11Hostile, ExtentsAtTheEndsOfInt32AreUnknown) {
  Hostile h = start("extents");
  ASSERT_TRUE(front(h));
  for (auto [x, y] : {std::pair{80.0, 130.0}, std::pair{300.0, 300.0}, std::pair{61.0, 81.0}}) {
    auto hit = desk_->element_at(static_cast<float>(x), static_cast<float>(y), 500ms);
    EXPECT_EQ(outcome_of(hit), kUnanswered);
  }
  EXPECT_FALSE(ops::element_at(*desk_, 80, 130));
}

// 100 MB names and texts: the connection takes no message of that size, and every read ends by
// its deadline plus 100 ms; a well-behaved app is read normally right after.
TEST_F(X11Hostile, HugeAnswersEndEveryReadByItsDeadline) {
  Hostile plain = start("plain");
  Hostile h = start("huge");
  ASSERT_TRUE(front(h));
  const Element app = desk_->application(h.pid);
  struct Timed {
    std::string read;
    long ms, deadline;
  };
  std::vector<Timed> took;
  const auto time = [&](const std::string& what, long deadline, const auto& read) {
    const auto t0 = Clock::now();
    read();
    took.push_back({what, ms_since(t0), deadline});
  };
  // Reads that carry a name or a text fail; the others may answer, all by their deadlines.
  std::optional<Element> field;
  time("focus", 500, [&] {
    if (auto f = focus()) field = *f;
  });
  time("app title", 500, [&] { EXPECT_FALSE(desk_->text(app, platform::TextKind::Title, 500ms)); });
  if (field) {
    time("field title", 500, [&] { EXPECT_FALSE(desk_->text(*field, platform::TextKind::Title, 500ms)); });
    time("field value", 500, [&] { EXPECT_FALSE(desk_->text(*field, platform::TextKind::Value, 500ms)); });
  }
  time("menu bar", 300, [&] { (void)desk_->menu_bar(app, 300ms); });
  time("focused window", 500, [&] { (void)desk_->focused_window(app, 500ms); });
  time("element at point", 500, [&] { EXPECT_FALSE(desk_->element_at(100, 150, 500ms)); });
  for (int i = 0; i < 3; ++i) time("focus again", 500, [&] { (void)focus(); });
  for (const Timed& t : took) {
    EXPECT_LE(t.ms, t.deadline + 100) << t.read;
    std::printf("huge: %s took %ld ms (deadline %ld ms)\n", t.read.c_str(), t.ms, t.deadline);
  }
  ASSERT_TRUE(front(plain));
  EXPECT_TRUE(eventually([&] { return focus().has_value(); }, 1s));
}

// Reads of an app that is slow to list its children: a level of a walk ends at the deadline, and
// no level sends more than a part at a time (twelve objects, each listing all twelve).
TEST_F(X11Hostile, AWideLevelEndsAtTheDeadline) {
  Hostile h = start("wide-cycles");
  ASSERT_TRUE(front(h));
  const Element app = desk_->application(h.pid);
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(outcome_of(desk_->menu_bar(app, 300ms)), kUnanswered);
    const long ms = ms_since(t0);
    std::printf("wide: menu bar read took %ld ms (deadline 300 ms)\n", ms);
    EXPECT_LE(ms, 400);
  }
}

// A flood of unasked messages to our bus name from one app: another app's reads answer again
// soon after the flood starts.
TEST_F(X11Hostile, AFloodFromOneAppDoesNotStopAnothersReads) {
  Hostile plain = start("plain");
  Hostile flood = start("flood");
  ASSERT_TRUE(front(plain));
  ASSERT_TRUE(eventually([&] { return focus().has_value(); }, 2s));
  // Reading the flooder once tells it our name.
  (void)desk_->text(desk_->application(flood.pid), platform::TextKind::Title, 300ms);
  ASSERT_TRUE(eventually([&] { return flood.has("flood :"); }, 5s));
  const auto t0 = Clock::now();
  long first_ok = -1;
  int failed = 0;
  while (ms_since(t0) < 10'000) {
    if (focus().has_value()) {
      first_ok = ms_since(t0);
      break;
    }
    ++failed;
  }
  std::printf("flood: another app's focus read answered again %ld ms after the flood started (%d failed before)\n",
              first_ok, failed);
  ASSERT_GE(first_ok, 0) << "no read answered during the flood";
  EXPECT_LE(first_ok, 1000);
  // And keeps answering while the flood goes on, each read (the element under a point included,
  // with its look-up of the X window there) by its deadline.
  for (int i = 0; i < 5; ++i) {
    auto t1 = Clock::now();
    EXPECT_TRUE(focus().has_value());
    const long focus_ms = ms_since(t1);
    EXPECT_LE(focus_ms, 600);
    t1 = Clock::now();
    EXPECT_TRUE(desk_->element_at(100, 150, 500ms).has_value());
    const long hit_ms = ms_since(t1);
    EXPECT_LE(hit_ms, 600);
    std::printf("flood: focus read %d took %ld ms, element at point %ld ms (deadline 500 ms)\n", i, focus_ms, hit_ms);
  }
  std::ifstream in(flood.log);
  for (std::string l; std::getline(in, l);) std::printf("flood app: %s\n", l.c_str());
}

// An app that was read floods its own focus events, which the connection then listens to: the
// flood is put on it, and the app in front is read by the checks every time meanwhile.
TEST_F(X11Hostile, AnAppThatFloodsItsOwnFocusEventsPaysForItsFlood) {
  Hostile plain = start("plain");
  Hostile flood = start("focus-flood", "4000");
  ASSERT_TRUE(front(flood));
  ASSERT_TRUE(eventually([&] { return focus().has_value(); }, 2s));
  kill(flood.pid, SIGUSR1);
  ASSERT_TRUE(eventually([&] { return flood.has("focus flood started"); }, 5s));
  ASSERT_TRUE(front(plain));
  int calls = 0, unknown = 0;
  while (!flood.has("focus flood done")) {
    ++calls;
    platform::CallDesktop reads(*desk_, platform::system_clock(), Clock::now() + 10s);
    if (!ops::focused_element(reads)) ++unknown;
  }
  std::printf("own focus flood: %d of %d calls left the focus of the app in front unknown\n", unknown, calls);
  EXPECT_GT(calls, 0);
  EXPECT_EQ(unknown, 0);
}

// An app that sends a 5 MiB message a second to whoever read it, more than the connection takes:
// each one ends the connection, and the calls it cut off are asked again on a fresh one, never
// held against the app they were asked of. Another app's focus, read as the checks read it (asked
// again with more time while the call lasts), answers every time meanwhile.
TEST_F(X11Hostile, LargeUnaskedMessagesCostOnlyTheirSender) {
  Hostile plain = start("plain");
  Hostile big = start("big-unasked");
  ASSERT_TRUE(front(plain));
  ASSERT_TRUE(eventually([&] { return focus().has_value(); }, 2s));
  // Reading it once tells it our name.
  (void)desk_->text(desk_->application(big.pid), platform::TextKind::Title, 300ms);
  ASSERT_TRUE(eventually([&] { return big.has("big sent"); }, 5s));
  const auto t0 = Clock::now();
  int calls = 0, unknown = 0, late_first = 0;
  while (ms_since(t0) < 6'000) {
    ++calls;
    if (!focus().has_value()) ++late_first;
    platform::CallDesktop reads(*desk_, platform::system_clock(), Clock::now() + 10s);
    if (!ops::focused_element(reads)) ++unknown;
  }
  std::printf("big unasked: over 6 s, %d of %d first reads of another app's focus came late; %d calls left it unknown\n",
              late_first, calls, unknown);
  EXPECT_EQ(unknown, 0);
  // What it sent before it stopped is still on its way to us: the next reads wait for it.
  testing_support::stop_child(big.pid);
  EXPECT_TRUE(eventually([&] { return focus().has_value(); }, 10s));
  // None of it was held against the app in front: the checks read it every time from then on.
  int after_unknown = 0;
  for (int i = 0; i < 30; ++i) {
    platform::CallDesktop reads(*desk_, platform::system_clock(), Clock::now() + 10s);
    if (!ops::focused_element(reads)) ++after_unknown;
  }
  EXPECT_EQ(after_unknown, 0);
}

// A lookup of an app cut short by its time yields an element whose reads look the app up again
// within their own time (and so are asked again like any late read), not one that fails at once.
TEST_F(X11Hostile, AnAppLookupCutShortIsMadeAgainByItsReads) {
  Hostile h = start("plain");
  // Too short for any lookup (the registry alone takes a round trip).
  const Element app = desk_->application(h.pid, 0ms);
  EXPECT_TRUE(desk_->focused_window(app, 500ms));
  EXPECT_EQ(outcome_of(desk_->menu_bar(app, 500ms)), kUnset);
  EXPECT_EQ(desk_->text(app, platform::TextKind::Title, 500ms), "Hostile");
}

// An app that answers nothing, and one that answers every call a second late: the checks' reads
// of a call, asked again with more time as late reads are, stop asking it once it has answered
// nothing in time for a few seconds (its late answers do not make it worth waiting for), so the
// next call asks it nothing at all; the checks fail closed (its focus unknown, a menu taken for
// open), and another app is read as before.
TEST_F(X11Hostile, AnAppThatAnswersNothingInTimeIsNotAskedAgain) {
  Hostile plain = start("plain");
  for (const char* which : {"silent", "late"}) {
    SCOPED_TRACE(which);
    Hostile h = start(which);
    ASSERT_TRUE(front(h));
    const auto asked = [&] {
      int n = 0;
      std::ifstream in(h.log);
      for (std::string l; std::getline(in, l);) n += l.starts_with("asked ") && l != "asked Ping";
      return n;
    };
    const auto one_call = [&] {
      platform::CallDesktop reads(*desk_, platform::system_clock(), Clock::now() + 10s);
      EXPECT_FALSE(ops::focused_element(reads));
      EXPECT_TRUE(ops::menu_open(reads));
    };
    one_call();
    // What the first call asked has reached the app once the app has a call sent after it.
    BusClient client;
    ASSERT_TRUE(client.c);
    std::string name;
    {
      computer::x11::bus::Connection bus;
      const auto d = Clock::now() + 2s;
      if (auto apps = bus.apps(d))
        for (const auto& a : *apps)
          if (bus.pid_of(a.name, d) == h.pid) name = a.name;
    }
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(client.ping(name));
    ASSERT_TRUE(eventually([&] { return h.has("asked Ping"); }, 5s));
    const int first = asked();
    EXPECT_GT(first, 0);
    one_call();
    ASSERT_TRUE(client.ping(name));
    ASSERT_TRUE(eventually([&] {
      int pings = 0;
      std::ifstream in(h.log);
      for (std::string l; std::getline(in, l);) pings += l == "asked Ping";
      return pings == 2;
    }, 5s));
    EXPECT_EQ(asked(), first) << "the second call asked the app again";
    ASSERT_TRUE(front(plain));
    EXPECT_TRUE(eventually([&] { return focus().has_value(); }, 2s));
  }
}

// Another client of the session floods the bus with "focused" events of an app it is not: the
// app in front is read by the checks every time, during the flood and after it.
TEST_F(X11Hostile, AFocusFloodFromAnotherClientDoesNotStopTheReadsOfTheAppInFront) {
  Hostile plain = start("plain");
  Hostile flood = start("focus-flood", "3000");
  ASSERT_TRUE(front(plain));
  ASSERT_TRUE(eventually([&] { return focus().has_value(); }, 2s));
  kill(flood.pid, SIGUSR1);
  ASSERT_TRUE(eventually([&] { return flood.has("focus flood started"); }, 5s));
  const auto checks_read = [&] {
    platform::CallDesktop reads(*desk_, platform::system_clock(), Clock::now() + 10s);
    return ops::focused_element(reads).has_value();
  };
  int during = 0, during_unknown = 0, after_unknown = 0;
  while (!flood.has("focus flood done")) {
    ++during;
    if (!checks_read()) ++during_unknown;
  }
  for (int i = 0; i < 30; ++i)
    if (!checks_read()) ++after_unknown;
  std::printf("focus flood: %d of %d calls left the focus unknown during the flood, %d of 30 after\n", during_unknown,
              during, after_unknown);
  EXPECT_GT(during, 0);
  EXPECT_EQ(during_unknown, 0);
  EXPECT_EQ(after_unknown, 0);
}

// An app whose every name is 100 MB, asked again and again as a client would keep asking: every
// answer given up is still sent, and the one bus daemon moves each 100 MB at the cost of every
// other app's calls. It is asked no more once it owes a few answers, so another app's reads soon
// answer by their deadlines again (asked all twenty times, the bus moved 2 GB and the other
// app's reads failed for over ten seconds).
TEST_F(X11Hostile, HugeAnswersDoNotStopAnotherAppsReads) {
  testing_support::FixtureApp other;
  other.log = (*tmp_) / "other.log";
  testing_support::write_file(other.log, "");
  const pid_t other_pid = testing_support::spawn_child({TALVENMIR_X11_FIXTURE, other.log, "Other", "600", "100"});
  started_.push_back(other_pid);
  ASSERT_TRUE(eventually([&] { return other.has("ready"); }, 15s));
  const auto menu_bar_of_other = [&] { return desk_->menu_bar(desk_->application(other_pid), 300ms); };
  ASSERT_TRUE(eventually([&] { return menu_bar_of_other().has_value(); }, 5s));
  Hostile h = start("huge");
  ASSERT_TRUE(front(h));
  const Element app = desk_->application(h.pid);
  // Once it owes a few answers, the reads of it end at once, asking nothing.
  auto t0 = Clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(desk_->text(app, platform::TextKind::Title, 50ms));
  const long asking = ms_since(t0);
  std::printf("huge: twenty title reads took %ld ms\n", asking);
  EXPECT_LT(asking, 500);
  // What it was asked is moved within a few seconds (twenty answers took the bus past 15 s); from
  // then on the other app's reads answer by their deadlines. (The menu-bar read checks again the
  // roles of all it passed over, a larger round trip, so the last of them come through the busy
  // daemon up to a few seconds later than a bare re-walk would.)
  t0 = Clock::now();
  std::vector<long> failed;
  long slowest = 0;
  std::string when;
  while (ms_since(t0) < 13'000) {
    const auto t1 = Clock::now();
    const long at = ms_since(t0);
    const bool answered = menu_bar_of_other().has_value();
    const long took = ms_since(t1);
    if (!answered || took > 400) {
      failed.push_back(at);
      when += " " + std::to_string(at) + (answered ? "(late " + std::to_string(took) + ")" : "(unanswered)");
    }
    if (at > 9'000) slowest = std::max(slowest, took);
  }
  std::printf("huge: the other app's menu bar reads failed or ran late at [%s ] ms, the slowest after 9 s took %ld ms\n",
              when.c_str(), slowest);
  EXPECT_TRUE(failed.empty() || failed.back() < 9'000) << when;
}

// A bus that takes the connection and never lets us in (it neither authenticates nor says
// welcome): connecting ends by each read's deadline, and the next read goes on with the same
// connection rather than opening one more.
TEST_F(X11Hostile, OpeningTheBusEndsByTheDeadline) {
  const std::string path = (*tmp_) / "silent-bus";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } closing{listener};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  const char* before = std::getenv("AT_SPI_BUS_ADDRESS");
  const std::string kept = before ? before : "";
  setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);
  {
    computer::x11::bus::Connection bus;
    for (int i = 0; i < 4; ++i) {
      const auto t0 = Clock::now();
      EXPECT_FALSE(bus.ready(Clock::now() + 300ms));
      EXPECT_LE(ms_since(t0), 400) << i;
      const auto t1 = Clock::now();
      EXPECT_FALSE(bus.apps(Clock::now() + 200ms));
      EXPECT_LE(ms_since(t1), 300) << i;
    }
    // Every read went on with the one connection the bus has yet to take in.
    ASSERT_EQ(fcntl(listener, F_SETFL, O_NONBLOCK), 0);
    int connections = 0;
    for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; close(c)) ++connections;
    EXPECT_EQ(connections, 1);
  }
  if (before) setenv("AT_SPI_BUS_ADDRESS", kept.c_str(), 1);
  else unsetenv("AT_SPI_BUS_ADDRESS");
}

// Registry entries registered in advance for the bus names an app will be given, at a path no
// app has: the app started later is still read through its own entry.
TEST_F(X11Hostile, SquattedRegistryEntriesDoNotHideAnApp) {
  Hostile squat = start("squat");
  Hostile plain = start("plain");
  // The later app's name was taken in advance (else this case shows nothing).
  computer::x11::bus::Connection bus;
  const auto d = Clock::now() + 2s;
  auto apps = bus.apps(d);
  ASSERT_TRUE(apps);
  int entries = 0;
  for (const auto& a : *apps)
    if (bus.pid_of(a.name, d) == plain.pid) ++entries;
  ASSERT_GE(entries, 2) << "the registry has no squatted entry for the app";
  ASSERT_TRUE(front(plain));
  auto focused = focus();
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ(desk_->role(*focused, platform::kReadTimeout), platform::Role::TextField);
  // Entries for names no process has are no one's: an app that is not on the bus at all still
  // reads as having no menu bar, not as one that could not be read.
  Hostile absent = start("unregistered");
  EXPECT_EQ(outcome_of(desk_->menu_bar(desk_->application(absent.pid), 300ms)), kUnset);
  // In front, its focus is not one that did not answer: it has nothing on the bus to read.
  ASSERT_TRUE(front(absent));
  EXPECT_EQ(outcome_of(desk_->focused_app(300ms)), ReadFailure::Inaccessible);
  EXPECT_EQ(outcome_of(focus(300ms)), ReadFailure::Inaccessible);
  EXPECT_EQ(ops::focused_roles(*desk_), ops::FocusRoles{});
}

// Bus names of apps that came and went are not all remembered.
TEST_F(X11Hostile, NamesOfAppsThatLeftAreNotAllKept) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_TRUE(dpy);
  const std::string address = at_spi_address(dpy);
  XCloseDisplay(dpy);
  ASSERT_FALSE(address.empty());
  computer::x11::bus::Connection bus;
  const auto churn = [&](int count) {
    for (int i = 0; i < count; ++i) {
      DBusConnection* c = dbus_connection_open_private(address.c_str(), nullptr);
      ASSERT_TRUE(c);
      ASSERT_TRUE(dbus_bus_register(c, nullptr));
      ASSERT_TRUE(bus.pid_of(dbus_bus_get_unique_name(c), Clock::now() + 1s));
      dbus_connection_close(c);
      dbus_connection_unref(c);
    }
  };
  churn(1500);
  const std::size_t before = heap_in_use();
  churn(3000);
  const std::size_t after = heap_in_use();
  const long grown = static_cast<long>(after) - static_cast<long>(before);
  std::printf("churn: 3000 names grew the heap by %ld bytes\n", grown);
  EXPECT_LT(grown, 100'000);
}

}  // namespace
