// The CLIPBOARD: its text and types, read on a connection of its own with a hidden window to
// receive the selection, and owner-change counters (XFixes) of it and of PRIMARY, which a middle
// click pastes, on another, so a slow owner never holds up the window list or posting.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <X11/Xlib.h>

#include "computer/platform/desktop.h"
#include "computer/x11/connection.h"

namespace computer::x11 {

class ClipboardReader {
 public:
  // None when the display does not answer.
  static std::unique_ptr<ClipboardReader> open(const std::string& display);
  ClipboardReader(const ClipboardReader&) = delete;
  ClipboardReader& operator=(const ClipboardReader&) = delete;

  // How many times the clipboard changed owner since this reader was opened.
  std::int64_t change_count();
  // How many times PRIMARY changed owner since this reader was opened.
  std::int64_t primary_change_count();
  platform::ClipboardContents read();

 private:
  ClipboardReader(std::unique_ptr<Connection> reader, std::unique_ptr<Connection> counter);
  // Waits for the answer to a conversion on the reader connection; false on time-out.
  bool wait_selection(Atom target, std::chrono::steady_clock::time_point deadline);

  std::mutex read_mu_;
  std::unique_ptr<Connection> reader_;
  Window window_ = 0;
  Atom CLIPBOARD_{}, TARGETS_{}, PROP_{}, INCR_{}, UTF8_STRING_{};

  std::mutex count_mu_;
  std::unique_ptr<Connection> counter_;
  int count_event_base_ = 0;
  Atom counted_clipboard_{}, counted_primary_{};
  std::int64_t changes_ = 0;
  std::int64_t primary_changes_ = 0;
  // Takes in the owner changes the server made so far. Caller holds count_mu_.
  void count_locked();
};

}  // namespace computer::x11
