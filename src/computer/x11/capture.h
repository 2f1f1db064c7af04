// Screenshots of the main connection: the parts of the approved apps' windows that are visible,
// through a shared-memory image kept between captures (a plain image on a remote server). Every
// call expects the caller to hold the main connection's lock.
#pragma once

#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "computer/platform/desktop.h"
#include "computer/x11/connection.h"
#include "computer/x11/handles.h"
#include "computer/x11/window_list.h"

namespace computer::x11 {

IRect intersect(const IRect& a, const IRect& b);

// What of `area` is drawn: the windows of the included apps (less the excepted windows), each
// less every window stacked above it, whoever owns that one. `windows` are front to back.
std::vector<IRect> visible_parts(const std::vector<Listed>& windows, const std::set<Pid>& include,
                                 const std::set<std::uint32_t>& except, const IRect& area);

// An XShm image of one size, attached to the server, detached and released with its segment
// when it goes.
class ShmImage {
 public:
  // None when the server cannot share memory with this process (a remote one) or a call failed.
  static std::unique_ptr<ShmImage> make(Connection& conn, int width, int height);
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  XImage* image() const { return image_.get(); }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  explicit ShmImage(::Display* dpy) : dpy_(dpy) {}

  ::Display* dpy_;
  XShmSegmentInfo info_{};
  ImagePtr image_;
  bool attached_ = false;
  int width_ = 0, height_ = 0;
};

class ScreenCapture {
 public:
  ScreenCapture(Connection& conn, bool has_shm) : conn_(conn), has_shm_(has_shm) {}

  // The pixels of `area` (root coordinates) where `visible` says, black elsewhere, with the
  // pointer drawn over them when asked; none when the server gives no image.
  std::optional<platform::Canvas> grab(const IRect& area, const std::vector<IRect>& visible, bool shows_cursor);

 private:
  Connection& conn_;
  bool has_shm_;
  std::unique_ptr<ShmImage> shm_;
};

}  // namespace computer::x11
