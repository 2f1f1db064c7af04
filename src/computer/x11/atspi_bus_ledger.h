// What the connection keeps of the apps between calls: the answers they owe to calls given up
// (`Debts`, which decides who is asked), the element each last announced gaining the focus
// (`Focuses`), and the filter that takes in what comes unasked (late answers, focus events).
// Only the connection's own files include it.
#pragma once

#include <dbus/dbus.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "computer/x11/atspi_bus.h"

namespace computer::x11::bus {

// An app that owes answers to this many calls given up is asked more only once it has paid one
// back (a call waits for that within its own time) or the while below has passed since it was
// last given up on.
constexpr int kMaxOwed = 3;
constexpr auto kDebtLife = std::chrono::seconds(5);
constexpr std::size_t kMaxDebtors = 256;
// An app that has answered nothing promptly for this long since the first call it did not answer
// promptly was asked is not waited for any longer, nor asked, until it answers a call promptly or
// the while above has passed since it was last given up on. Late answers, and answers that took
// longer than the most below, do not count: an app that answers every call a second late would
// otherwise be waited for, read after read (each asked again with more time), for the whole of
// every call.
constexpr auto kMaxSilence = std::chrono::milliseconds(2500);
// The longest an answer may take, from its call written, to be a prompt one: well beyond the
// time one read gives an app (300 to 500 ms), which a slow app on a busy machine still keeps to.
constexpr auto kMaxPromptAnswer = std::chrono::milliseconds(900);

// The unasked messages the calling thread has dispatched (and dropped) during its current call.
inline thread_local int t_drained = 0;

// Who sent most of the unasked messages (signals and calls, not late answers) the calling thread
// has dispatched during its current call: the one sender that sent more than all the others
// together, if there is one, is `name` (a running majority vote, so a flood costs no memory).
struct Unasked {
  std::string name;
  int lead = 0;
  int counted = 0;
  void count(std::string_view sender) {
    ++counted;
    if (lead == 0) {
      name.assign(sender);
      lead = 1;
    } else if (name == sender) {
      ++lead;
    } else {
      --lead;
    }
  }
  // The sender that may have sent most of what was counted; empty when none leads.
  std::string_view leader() const { return lead > 0 ? std::string_view(name) : std::string_view(); }
};
inline thread_local Unasked t_unasked{};

using Clock = std::chrono::steady_clock;

// The apps that owe answers to calls given up (at their deadline, or when the connection broke
// while they were awaited), by unique bus name. Every call given up is still answered, late, or
// with more than we take, and the one bus daemon moves each answer at the cost of every other
// app's calls: asking again and again an app that does not answer in time (or answers 100 MB)
// would pile up work on the bus that other apps' reads wait behind. A break is held against an
// app only once its answer, asked again on a fresh connection, broke that one too: anyone may
// send our name a message larger than we take.
struct Debts {
  struct Debt {
    int count = 0;
    Clock::time_point since{};  // the last call given up
    // When the first call it has not answered in time since it last answered one in time was
    // asked.
    std::optional<Clock::time_point> quiet_since{};
    // When it last said anything (an answer we take, in time or late).
    std::optional<Clock::time_point> heard_at{};
    Clock::time_point barred_until{};
  };
  std::mutex mu;  // a leaf: held only to count
  std::map<std::string, Debt, std::less<>> of;

  // What a call does with an app: asks it; waits, within its own time, for an app that owes the
  // most but has answered lately (busy, not gone) to pay one back, then asks; or asks nothing (it
  // sent more than we take, has been silent too long, or owes the most and has not answered
  // lately).
  enum class Turn { Ask, Wait, Skip };
  Turn turn(std::string_view name, Clock::time_point now) {
    std::lock_guard lock(mu);
    const auto it = of.find(name);
    if (it == of.end()) return Turn::Ask;
    const Debt& debt = it->second;
    if (now < debt.barred_until) return Turn::Skip;
    // Owed long enough: its answers went to a connection since left, or never came.
    if (now - debt.since > kDebtLife) return Turn::Ask;
    if (debt.quiet_since && now - *debt.quiet_since >= kMaxSilence) return Turn::Skip;
    if (debt.count < kMaxOwed) return Turn::Ask;
    return debt.heard_at && now - *debt.heard_at <= kDebtLife ? Turn::Wait : Turn::Skip;
  }
  // How long a call to the app is awaited at most: while it has been silent for less than the
  // most.
  std::optional<Clock::time_point> quiet_limit(std::string_view name) {
    std::lock_guard lock(mu);
    const auto it = of.find(name);
    if (it == of.end() || !it->second.quiet_since) return std::nullopt;
    return *it->second.quiet_since + kMaxSilence;
  }
  Debt& debt_of(const std::string& name, Clock::time_point now) {
    if (of.size() >= kMaxDebtors && !of.contains(name)) of.clear();
    Debt& debt = of[name];
    if (now - debt.since > kDebtLife && now >= debt.barred_until) debt = Debt{};
    return debt;
  }
  // `asked`: when the call given up was written.
  void gave_up(const std::string& name, Clock::time_point asked, Clock::time_point now) {
    // Only apps, by their unique names: the bus itself and well-known names never owe.
    if (!name.starts_with(':')) return;
    std::lock_guard lock(mu);
    Debt& debt = debt_of(name, now);
    ++debt.count;
    debt.since = now;
    if (!debt.quiet_since) debt.quiet_since = asked;
  }
  // It sent more than we take: it is asked nothing for a while.
  void bar(const std::string& name, Clock::time_point now) {
    if (!name.starts_with(':')) return;
    std::lock_guard lock(mu);
    Debt& debt = debt_of(name, now);
    debt.count = std::max(debt.count, kMaxOwed);
    debt.since = now;
    debt.barred_until = now + kDebtLife;
  }
  // Whether the app owes answers now.
  bool owes(std::string_view name) {
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    const auto it = of.find(name);
    return it != of.end() && now - it->second.since <= kDebtLife;
  }
  // It answered promptly: it is not silent.
  void heard(std::string_view name, Clock::time_point now) {
    std::lock_guard lock(mu);
    if (auto it = of.find(name); it != of.end()) {
      it->second.quiet_since.reset();
      it->second.heard_at = now;
    }
  }
  // It answered, in time for the call, but not promptly: it is as silent as it was, and from
  // `asked` on when it was not.
  void slow(const std::string& name, Clock::time_point asked, Clock::time_point now) {
    if (!name.starts_with(':')) return;
    std::lock_guard lock(mu);
    Debt& debt = debt_of(name, now);
    debt.since = now;
    debt.heard_at = now;
    if (!debt.quiet_since) debt.quiet_since = asked;
  }
  // A late answer: it pays back one call given up, but does not end its silence (only a prompt
  // answer does, `heard`).
  void answered(std::string_view name) {
    std::lock_guard lock(mu);
    const auto it = of.find(name);
    if (it == of.end()) return;
    const auto now = Clock::now();
    it->second.heard_at = now;
    it->second.count = std::max(it->second.count - 1, 0);
    if (it->second.count == 0 && now >= it->second.barred_until && !it->second.quiet_since) of.erase(it);
  }
};

// The element each app last announced gaining the keyboard focus, by its unique bus name, as the
// apps tell whoever listens (what screen readers follow rather than searching the tree). An app's
// word about itself only: the reads verify it before they use it. Bounded: one element an app,
// and the apps of a few hundred names.
struct Focuses {
  std::mutex mu;  // a leaf
  std::map<std::string, std::string, std::less<>> of;

  void changed(std::string_view app, std::string_view path, bool gained) {
    std::lock_guard lock(mu);
    const auto it = of.find(app);
    if (!gained) {
      if (it != of.end() && it->second == path) of.erase(it);
      return;
    }
    if (it != of.end()) {
      it->second.assign(path);
      return;
    }
    if (of.size() >= kMaxDebtors) of.clear();
    of.emplace(std::string(app), std::string(path));
  }
  std::optional<std::string> of_app(std::string_view app) {
    std::lock_guard lock(mu);
    const auto it = of.find(app);
    if (it == of.end()) return std::nullopt;
    return it->second;
  }
};

// What the connection's filter writes into.
struct Inbox {
  Debts* debts;
  Focuses* focuses;
};

DBusHandlerResult drop_unasked(DBusConnection*, DBusMessage* m, void* inbox_arg);

}  // namespace computer::x11::bus
