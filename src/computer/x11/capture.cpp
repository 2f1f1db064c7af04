#include "computer/x11/capture.h"

#include <sys/ipc.h>

#include <X11/extensions/Xfixes.h>

#include <algorithm>

namespace computer::x11 {
namespace {

// The parts of `a` outside `b`: at most four rectangles.
void subtract(const IRect& a, const IRect& b, std::vector<IRect>& out) {
  const IRect i = intersect(a, b);
  if (i.empty()) {
    out.push_back(a);
    return;
  }
  if (i.y > a.y) out.push_back({a.x, a.y, a.w, i.y - a.y});
  if (i.y + i.h < a.y + a.h) out.push_back({a.x, i.y + i.h, a.w, a.y + a.h - (i.y + i.h)});
  if (i.x > a.x) out.push_back({a.x, i.y, i.x - a.x, i.h});
  if (i.x + i.w < a.x + a.w) out.push_back({i.x + i.w, i.y, a.x + a.w - (i.x + i.w), i.h});
}

char* const kNoSegment = reinterpret_cast<char*>(-1);

// Copies the visible parts of `image` (which shows `area`) into the canvas as RGB.
void copy_parts(const XImage& image, const IRect& area, const std::vector<IRect>& visible, platform::Canvas& canvas) {
  const bool fast = image.bits_per_pixel == 32 && image.red_mask == 0xff0000 && image.green_mask == 0xff00 &&
                    image.blue_mask == 0xff && image.byte_order == LSBFirst;
  for (const IRect& v : visible) {
    for (int y = v.y; y < v.y + v.h; ++y) {
      const int iy = y - area.y;
      std::uint8_t* out = canvas.pixel(static_cast<std::uint32_t>(v.x - area.x), static_cast<std::uint32_t>(iy));
      if (fast) {
        const auto* row =
            reinterpret_cast<const std::uint8_t*>(image.data + static_cast<std::ptrdiff_t>(iy) * image.bytes_per_line) +
            static_cast<std::ptrdiff_t>(v.x - area.x) * 4;
        for (int x = 0; x < v.w; ++x, row += 4, out += 3) {
          out[0] = row[2];
          out[1] = row[1];
          out[2] = row[0];
        }
      } else {
        for (int x = v.x; x < v.x + v.w; ++x, out += 3) {
          const unsigned long px = XGetPixel(const_cast<XImage*>(&image), x - area.x, iy);
          auto channel = [&](unsigned long mask) -> std::uint8_t {
            if (!mask) return 0;
            int shift = 0;
            while (!((mask >> shift) & 1)) ++shift;
            const unsigned long max = mask >> shift;
            return static_cast<std::uint8_t>(((px & mask) >> shift) * 255 / max);
          };
          out[0] = channel(image.red_mask);
          out[1] = channel(image.green_mask);
          out[2] = channel(image.blue_mask);
        }
      }
    }
  }
}

// Draws the pointer's image over the canvas, which shows `area`.
void draw_cursor(::Display* dpy, const IRect& area, platform::Canvas& canvas) {
  XPtr<XFixesCursorImage> cur(XFixesGetCursorImage(dpy));
  if (!cur) return;
  const int cx = cur->x - cur->xhot - area.x, cy = cur->y - cur->yhot - area.y;
  for (int y = 0; y < cur->height; ++y) {
    for (int x = 0; x < cur->width; ++x) {
      const int px = cx + x, py = cy + y;
      if (px < 0 || py < 0 || px >= area.w || py >= area.h) continue;
      const unsigned long argb = cur->pixels[y * cur->width + x];
      const unsigned a = (argb >> 24) & 0xff;
      if (!a) continue;
      std::uint8_t* o = canvas.pixel(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py));
      // Premultiplied: out = src + dst * (1 - a).
      const unsigned src[3] = {static_cast<unsigned>((argb >> 16) & 0xff), static_cast<unsigned>((argb >> 8) & 0xff),
                               static_cast<unsigned>(argb & 0xff)};
      for (int k = 0; k < 3; ++k) o[k] = static_cast<std::uint8_t>(std::min(255u, src[k] + o[k] * (255 - a) / 255));
    }
  }
}

}  // namespace

IRect intersect(const IRect& a, const IRect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<IRect> visible_parts(const std::vector<Listed>& windows, const std::set<Pid>& include,
                                 const std::set<std::uint32_t>& except, const IRect& area) {
  std::vector<IRect> visible, above;
  for (const auto& l : windows) {
    const bool drawn =
        l.client && l.listed && include.contains(l.pid) && !except.contains(static_cast<std::uint32_t>(l.client));
    if (drawn) {
      std::vector<IRect> parts{intersect(l.bounds, area)};
      for (const IRect& a : above) {
        std::vector<IRect> next;
        for (const IRect& p : parts)
          if (!p.empty()) subtract(p, a, next);
        parts.swap(next);
      }
      for (const IRect& p : parts)
        if (!p.empty()) visible.push_back(p);
    }
    above.push_back(l.bounds);
  }
  return visible;
}

std::unique_ptr<ShmImage> ShmImage::make(Connection& conn, int width, int height) {
  ::Display* dpy = conn.get();
  std::unique_ptr<ShmImage> shm(new ShmImage(dpy));
  shm->info_.shmaddr = kNoSegment;
  const int screen = DefaultScreen(dpy);
  shm->image_.reset(XShmCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)),
                                    ZPixmap, nullptr, &shm->info_, static_cast<unsigned>(width),
                                    static_cast<unsigned>(height)));
  if (!shm->image_) return nullptr;
  XImage& img = *shm->image_;
  shm->info_.shmid =
      shmget(IPC_PRIVATE, static_cast<std::size_t>(img.bytes_per_line) * static_cast<std::size_t>(img.height),
             IPC_CREAT | 0600);
  if (shm->info_.shmid < 0) return nullptr;
  shm->info_.shmaddr = static_cast<char*>(shmat(shm->info_.shmid, nullptr, 0));
  // Marked for removal at once: it goes with the last detach, even if this process dies first.
  const int attach_error = shm->info_.shmaddr == kNoSegment ? -1 : conn.errors_of([&] {
    img.data = shm->info_.shmaddr;
    shm->info_.readOnly = False;
    shm->attached_ = XShmAttach(dpy, &shm->info_) != 0;
  });
  shmctl(shm->info_.shmid, IPC_RMID, nullptr);
  if (attach_error != 0) shm->attached_ = false;
  if (!shm->attached_) return nullptr;
  shm->width_ = width;
  shm->height_ = height;
  return shm;
}

ShmImage::~ShmImage() {
  if (attached_) XShmDetach(dpy_, &info_);
  // A shared-memory image's own release leaves the segment alone.
  image_.reset();
  if (info_.shmaddr != kNoSegment) shmdt(info_.shmaddr);
}

std::optional<platform::Canvas> ScreenCapture::grab(const IRect& area, const std::vector<IRect>& visible,
                                                    bool shows_cursor) {
  platform::Canvas canvas(static_cast<std::uint32_t>(area.w), static_cast<std::uint32_t>(area.h));
  if (visible.empty()) return canvas;
  ::Display* dpy = conn_.get();
  const Window root = DefaultRootWindow(dpy);
  const XImage* image = nullptr;
  if (has_shm_) {
    // The server writes rows as wide as the request: a segment of another size would be read
    // with the wrong row length, so it is made again for each new size.
    if (!shm_ || shm_->width() != area.w || shm_->height() != area.h) {
      shm_.reset();
      shm_ = ShmImage::make(conn_, area.w, area.h);
      if (!shm_) has_shm_ = false;  // a remote server: plain images from now on
    }
    if (shm_ && XShmGetImage(dpy, root, shm_->image(), area.x, area.y, AllPlanes)) image = shm_->image();
  }
  ImagePtr plain;
  if (!image) {
    plain.reset(XGetImage(dpy, root, area.x, area.y, static_cast<unsigned>(area.w), static_cast<unsigned>(area.h),
                          AllPlanes, ZPixmap));
    image = plain.get();
  }
  if (!image) return std::nullopt;
  copy_parts(*image, area, visible, canvas);
  if (shows_cursor) draw_cursor(dpy, area, canvas);
  return canvas;
}

}  // namespace computer::x11
