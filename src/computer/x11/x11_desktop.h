// The X11 desktop: the desktop seam over a real X server (EWMH window manager, XTest, XInput 2,
// XShm, XFixes, XRandR, XRes) with accessibility through AT-SPI. It is only ever made where an X
// display answers and has what posting and watching need; on Wayland or without X there is no
// such object, so nothing is posted.
//
// Coordinates are the X root window's. Window numbers are the client windows' XIDs; a window's
// bounds are those of its frame, title bar included. A window's kind comes from its EWMH type and
// the grab: docks and panels are the desktop's own panels; pop-ups typed as menus, and every
// pop-up of another app while a grab is held, are their app's open menus (a GTK 4 pop-up typed a
// plain menu is a tooltip where its app's read says it shows no menu); other pop-ups are kept
// above their app's windows; every other window is its app's normal window (popups.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "computer/platform/desktop.h"
#include "computer/x11/app_ids.h"

namespace computer::x11 {

using platform::Pid;

// Whether the screen is locked: true, false, or none when no source answered.
using LockSource = std::function<std::optional<bool>()>;

// The lock chain of a real desktop: logind's LockedHint of this login session (system bus), else
// org.freedesktop.ScreenSaver's GetActive (session bus), else the X screen saver's state.
LockSource default_lock_source(const std::string& display_name);

struct X11Options {
  std::string display{};  // empty: $DISPLAY
  Pid own_pid = 0;        // 0: this process
  LockSource lock{};      // empty: the default chain
  // The folders of desktop files naming apps; none: the XDG ones.
  std::optional<DesktopFolders> desktop_folders{};
};

// Why computer use cannot run on X11 here: "wayland" in a Wayland session, "no_x11" when no X
// display answers or it lacks XTest or XInput 2.2; empty when it can.
std::string unsupported_reason(const std::string& display = {});

class X11Desktop final : public platform::Desktop {
 public:
  // None when there is no usable X display (see unsupported_reason). Judged by the Linux profile.
  static std::unique_ptr<X11Desktop> open(X11Options options = {});
  ~X11Desktop() override;
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  Pid own_pid() const override;
  const profile::PlatformProfile& profile() const override;
  std::vector<platform::Process> processes() override;
  std::optional<platform::Process> process(Pid pid) override;
  std::optional<Pid> frontmost_pid() override;
  bool activate(Pid pid) override;
  bool path_exists(const std::string& path) override;
  std::vector<platform::WindowRecord> windows() override;
  std::optional<std::vector<platform::WindowRecord>> settled_windows(platform::Millis timeout) override;
  bool foreign_grab() override;
  std::vector<platform::Display> displays() override;
  platform::Point pointer() override;
  std::optional<bool> screen_locked() override;
  platform::Permissions permissions() override;
  void request_permission(std::string_view kind) override;
  platform::Read<platform::Element> focused_app(platform::Millis timeout) override;
  platform::Read<platform::Element> focused_element(platform::Millis timeout) override;
  platform::Read<platform::Element> element_at(float x, float y, platform::Millis timeout) override;
  using platform::Desktop::application;
  platform::Element application(Pid pid, platform::Millis timeout) override;
  platform::Read<platform::Role> role(const platform::Element& element, platform::Millis timeout) override;
  platform::Read<platform::Role> subrole(const platform::Element& element, platform::Millis timeout) override;
  platform::Read<std::string> text(const platform::Element& element, platform::TextKind kind,
                                   platform::Millis timeout) override;
  platform::Read<platform::TextRange> selected_range(const platform::Element& element,
                                                     platform::Millis timeout) override;
  platform::Read<bool> selected(const platform::Element& element, platform::Millis timeout) override;
  platform::Read<std::vector<platform::Element>> children(const platform::Element& element,
                                                          platform::Millis timeout) override;
  platform::Read<platform::Element> parent(const platform::Element& element, platform::Millis timeout) override;
  platform::Read<platform::Element> window_of(const platform::Element& element, platform::Millis timeout) override;
  platform::Read<platform::Element> default_button(const platform::Element& window, platform::Millis timeout) override;
  platform::Read<platform::Element> focused_window(const platform::Element& app, platform::Millis timeout) override;
  platform::Read<platform::Element> menu_bar(const platform::Element& app, platform::Millis timeout) override;
  platform::Read<bool> document_menu(const platform::Element& app, platform::Millis timeout) override;
  platform::Read<bool> web_engine(const platform::Element& app, platform::Millis timeout) override;
  std::optional<Pid> element_pid(const platform::Element& element) override;
  bool same_element(const platform::Element& a, const platform::Element& b) override;
  std::int64_t clipboard_change_count() override;
  std::optional<std::int64_t> primary_change_count() override;
  platform::ClipboardContents clipboard() override;
  bool post_move(const platform::PointerMove& move) override;
  bool post_button(const platform::ButtonEvent& event) override;
  bool post_key(const platform::KeyEvent& event) override;
  bool post_text(std::string_view text) override;
  bool post_scroll(const platform::ScrollEvent& event) override;
  std::unique_ptr<platform::InputTap> open_input_tap() override;
  bool capture_supported() override;
  platform::Awaited<platform::ShareableContent> shareable_content(platform::Millis timeout) override;
  platform::Awaited<platform::Canvas> capture(const platform::CaptureRequest& request,
                                              platform::Millis timeout) override;

  struct Impl;

 private:
  explicit X11Desktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace computer::x11
