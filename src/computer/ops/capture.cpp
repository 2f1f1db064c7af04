#include "computer/ops/capture.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>

// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include "computer/blocked.h"
#include "computer/ops/ops.h"
#include "computer/profile.h"

namespace computer::ops::capture {
namespace {

using platform::Canvas;

bool is_allowed(const std::vector<std::string>& allowed_ids, std::string_view id) {
  return std::find(allowed_ids.begin(), allowed_ids.end(), id) != allowed_ids.end();
}

// libjpeg reports a fatal error by calling error_exit, which must not return; it jumps back to
// the call that set the buffer. Only plain data lives between the two.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  std::longjmp(err->jump, 1);
}

void on_jpeg_message(j_common_ptr) {}  // warnings are not printed

jpeg_error_mgr* quiet_errors(JpegError& err) {
  jpeg_error_mgr* mgr = jpeg_std_error(&err.mgr);
  mgr->error_exit = on_jpeg_error;
  mgr->output_message = on_jpeg_message;
  return mgr;
}

// Encodes into a buffer that libjpeg allocates; the caller frees it. False on a fatal error.
bool encode_raw(const Canvas& image, int quality, unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  cinfo.err = quiet_errors(err);
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.dct_method = JDCT_ISLOW;
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{image.width} * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg takes rows as non-const pointers but does not write through them.
    JSAMPROW row = const_cast<JSAMPROW>(image.rgb.data() + std::size_t{cinfo.next_scanline} * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

bool decode_raw(const std::uint8_t* data, std::size_t size, std::uint32_t* width, std::uint32_t* height,
                std::vector<std::uint8_t>* rgb) {
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  cinfo.err = quiet_errors(err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  *width = cinfo.output_width;
  *height = cinfo.output_height;
  // Sized before any row is read, so nothing is allocated after a jump could happen.
  rgb->assign(std::size_t{cinfo.output_width} * cinfo.output_height * 3, 0);
  const std::size_t stride = std::size_t{cinfo.output_width} * 3;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rgb->data() + std::size_t{cinfo.output_scanline} * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Rounds half away from zero and converts with saturation into lo..hi; NaN gives lo.
std::uint64_t round_clamped(double v, std::uint64_t lo, std::uint64_t hi) {
  if (!(v >= static_cast<double>(lo))) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return std::clamp(static_cast<std::uint64_t>(std::round(v)), lo, hi);
}

// The source span [first, end) of each output column (or row) of a box filter.
struct Span {
  std::uint32_t first;
  std::uint32_t end;
};

std::vector<Span> box_spans(std::uint32_t in, std::uint32_t out) {
  std::vector<Span> spans(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    auto first = static_cast<std::uint32_t>(std::uint64_t{o} * in / out);
    auto end = static_cast<std::uint32_t>(std::uint64_t{o + 1} * in / out);
    if (end <= first) end = first + 1;
    spans[o] = Span{first, std::min(end, in)};
  }
  return spans;
}

}  // namespace

std::string_view shot_error_name(ShotError e) {
  switch (e) {
    case ShotError::Unsupported: return "Unsupported";
    case ShotError::NoContent: return "NoContent";
    case ShotError::NoApps: return "NoApps";
    case ShotError::NoAnswer: return "NoAnswer";
  }
  return "NoAnswer";
}

std::vector<Rect> allowed_app_windows(const platform::ShareableContent& content,
                                      const std::vector<std::string>& allowed_ids) {
  std::vector<Rect> frames;
  for (const auto& w : content.windows)
    if (w.kind == platform::WindowKind::Normal && is_allowed(allowed_ids, w.app_id)) frames.push_back(w.frame);
  return frames;
}

std::vector<std::uint32_t> stray_panel_windows(const profile::PlatformProfile& profile,
                                               const platform::ShareableContent& content,
                                               const std::vector<Rect>& allowed_frames) {
  std::vector<std::uint32_t> out;
  for (const auto& w : content.windows) {
    if (!profile::is_panel_service(profile, w.app_id)) continue;
    const bool inside = std::any_of(allowed_frames.begin(), allowed_frames.end(),
                                    [&](const Rect& frame) { return rect_within(w.frame, frame); });
    if (!inside) out.push_back(w.number);
  }
  return out;
}

CaptureArea capture_area(const actions::ScreenGeometry& g, const std::optional<ZoomRegion>& zoom) {
  const std::uint32_t shot_w = std::max<std::uint32_t>(g.shot_width, 1);
  const std::uint32_t shot_h = std::max<std::uint32_t>(g.shot_height, 1);
  if (!zoom) return CaptureArea{std::nullopt, shot_w, shot_h};
  const double w = std::max(zoom->x2 - zoom->x1, 1.0);
  const double h = std::max(zoom->y2 - zoom->y1, 1.0);
  const double sx = g.width / shot_w;
  const double sy = g.height / shot_h;
  const Rect source{zoom->x1 * sx, zoom->y1 * sy, w * sx, h * sy};
  // Twice the shot height in 64 bits: it does not fit 32 bits for the largest heights.
  const std::uint64_t tallest =
      std::min<std::uint64_t>(2 * std::uint64_t{shot_h}, std::numeric_limits<std::uint32_t>::max());
  const auto height = static_cast<std::uint32_t>(round_clamped(h * shot_w / w, 1, tallest));
  return CaptureArea{source, shot_w, height};
}

std::vector<std::string_view> app_names(const std::vector<RunningApp>& apps) {
  std::vector<std::string_view> names;
  names.reserve(apps.size());
  for (const auto& a : apps) names.push_back(a.name);
  return names;
}

Canvas scale_box(const Canvas& image, std::uint32_t width, std::uint32_t height) {
  if (image.width == width && image.height == height) return image;
  Canvas out(width, height);
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return out;
  const auto cols = box_spans(image.width, width);
  const auto rows = box_spans(image.height, height);
  // One row of column sums per output row, then the columns of each output pixel.
  std::vector<std::uint32_t> sums(std::size_t{image.width} * 3);
  for (std::uint32_t oy = 0; oy < height; ++oy) {
    const Span r = rows[oy];
    std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t y = r.first; y < r.end; ++y) {
      const std::uint8_t* src = image.pixel(0, y);
      for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += src[i];
    }
    const std::uint32_t rcount = r.end - r.first;
    std::uint8_t* dst = out.pixel(0, oy);
    for (std::uint32_t ox = 0; ox < width; ++ox) {
      const Span c = cols[ox];
      const std::uint64_t count = std::uint64_t{rcount} * (c.end - c.first);
      const double inverse = 1.0 / static_cast<double>(count);
      std::uint64_t acc[3] = {0, 0, 0};
      for (std::uint32_t x = c.first; x < c.end; ++x) {
        acc[0] += sums[std::size_t{x} * 3];
        acc[1] += sums[std::size_t{x} * 3 + 1];
        acc[2] += sums[std::size_t{x} * 3 + 2];
      }
      for (int k = 0; k < 3; ++k) {
        // The rounded average: a multiplication by the inverse, put right by one step where the
        // double was off, costs far less than three integer divisions per pixel.
        const std::uint64_t n = acc[k] + count / 2;
        auto q = static_cast<std::uint64_t>(static_cast<double>(n) * inverse);
        if (q * count > n) {
          --q;
        } else if ((q + 1) * count <= n) {
          ++q;
        }
        dst[std::size_t{ox} * 3 + k] = static_cast<std::uint8_t>(q);
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> encode_jpeg(const Canvas& image, int quality) {
  if (image.width == 0 || image.height == 0 || image.rgb.size() != std::size_t{image.width} * image.height * 3)
    return {};
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const bool ok = encode_raw(image, std::clamp(quality, 1, 100), &buf, &size);
  std::vector<std::uint8_t> out;
  if (ok && buf) out.assign(buf, buf + size);
  std::free(buf);
  return out;
}

std::optional<std::vector<std::uint8_t>> encode_within(const Canvas& image, std::size_t max_bytes) {
  for (int quality : kQualityLadder) {
    auto bytes = encode_jpeg(image, quality);
    if (!bytes.empty() && bytes.size() <= max_bytes) return bytes;
  }
  return std::nullopt;
}

std::optional<Canvas> decode_jpeg(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  Canvas out;
  if (!decode_raw(bytes.data(), bytes.size(), &out.width, &out.height, &out.rgb)) return std::nullopt;
  return out;
}

std::expected<std::vector<std::uint8_t>, ShotError> screenshot(platform::Desktop& desktop, const ShotRequest& req) {
  if (!desktop.capture_supported()) return std::unexpected(ShotError::Unsupported);
  auto content = desktop.shareable_content(kStepTimeout);
  if (!content.answered) return std::unexpected(ShotError::NoAnswer);
  if (!content.value) return std::unexpected(ShotError::NoContent);
  const platform::ShareableContent& c = *content.value;

  // The session's display; when it is gone, the first one listed.
  const auto display = std::find_if(c.displays.begin(), c.displays.end(),
                                    [&](const platform::Display& d) { return d.id == req.display_id; });
  if (c.displays.empty()) return std::unexpected(ShotError::NoAnswer);
  const platform::Display& shot_display = display != c.displays.end() ? *display : c.displays.front();

  const platform::Pid own = desktop.own_pid();
  platform::CaptureRequest capture;
  capture.display_id = shot_display.id;
  bool found = false;
  for (const auto& app : c.apps) {
    // This program is never drawn, whatever id it shows.
    if (app.pid == own) continue;
    if (is_allowed(req.allowed_ids, app.app_id)) {
      if (!blocked::is_blocked(app.app_id, app.name)) {
        capture.include_apps.push_back(app);
        found = true;
      }
    } else if (req.include_panel && profile::is_panel_service(desktop.profile(), app.app_id)) {
      capture.include_apps.push_back(app);
    }
  }
  if (!found) return std::unexpected(ShotError::NoApps);

  capture.except_windows = stray_panel_windows(desktop.profile(), c, allowed_app_windows(c, req.allowed_ids));
  for (const auto& w : c.windows)
    if (w.pid == own) capture.except_windows.push_back(w.number);

  const CaptureArea area = capture_area(req.geometry, req.zoom);
  capture.source_rect = area.source_rect;
  capture.width = area.width;
  capture.height = area.height;
  capture.shows_cursor = true;

  auto image = desktop.capture(capture, kStepTimeout);
  if (!image.answered) return std::unexpected(ShotError::NoAnswer);
  if (!image.value || image.value->width == 0 || image.value->height == 0) return std::unexpected(ShotError::NoContent);

  // At the size asked for already (a display no larger than a shot): encoded as it came, as a
  // copy of a few megabytes is not free.
  const Canvas& captured = *image.value;
  const bool sized = captured.width == area.width && captured.height == area.height;
  auto jpeg = encode_within(sized ? captured : scale_box(captured, area.width, area.height), req.max_bytes);
  if (!jpeg) return std::unexpected(ShotError::NoAnswer);
  return std::move(*jpeg);
}

}  // namespace computer::ops::capture
