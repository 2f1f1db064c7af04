// Screenshots of computer use: one picture of the session's display in which only the session's
// approved apps are drawn (and the open/save panel when asked), never a window of this program,
// scaled to the session's screenshot size and encoded as JPEG under a size limit.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "computer/actions.h"
#include "computer/computer.h"
#include "computer/platform/desktop.h"

namespace computer::ops::capture {

enum class ShotError {
  Unsupported,  // this system cannot capture at all
  NoContent,    // the capturable content or the image came back empty
  NoApps,       // none of the allowed apps is there (or each is blocked)
  NoAnswer,     // no answer in time, no display, or no quality small enough
};

std::string_view shot_error_name(ShotError e);

// The longest each asynchronous step is waited for.
inline constexpr platform::Millis kStepTimeout{6000};
// JPEG qualities tried in turn; the first encoding of at most the limit is kept.
inline constexpr int kQualityLadder[] = {70, 50, 35, 20};
inline constexpr std::size_t kMaxJpegBytes = 1'500'000;

// A region of the screenshot to capture instead of the whole display, in screenshot pixels.
struct ZoomRegion {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct ShotRequest {
  std::uint32_t display_id = 0;
  std::vector<std::string> allowed_ids;  // the session's apps, in session order
  actions::ScreenGeometry geometry;
  std::optional<ZoomRegion> zoom;
  bool include_panel = false;  // the open/save panel service is drawn too
  std::size_t max_bytes = kMaxJpegBytes;
};

// One screenshot as JPEG bytes. Blocks the calling thread for at most kStepTimeout per step.
std::expected<std::vector<std::uint8_t>, ShotError> screenshot(platform::Desktop& desktop, const ShotRequest& request);

// The frames of the allowed apps' normal windows.
std::vector<Rect> allowed_app_windows(const platform::ShareableContent& content,
                                      const std::vector<std::string>& allowed_ids);
// The open/save panel's windows that lie within none of the given frames (1 point of tolerance).
std::vector<std::uint32_t> stray_panel_windows(const profile::PlatformProfile& profile,
                                               const platform::ShareableContent& content,
                                               const std::vector<Rect>& allowed_frames);

// What a capture is asked for: the display's region in points and the picture's size in pixels.
struct CaptureArea {
  std::optional<Rect> source_rect;  // relative to the display's origin; none: the whole display
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// Without zoom the whole display at the screenshot size; with zoom the region's points at the
// screenshot's width and the region's height scaled to it, between 1 and twice the shot height.
CaptureArea capture_area(const actions::ScreenGeometry& geometry, const std::optional<ZoomRegion>& zoom);

// The names of the session's apps, in session order.
std::vector<std::string_view> app_names(const std::vector<RunningApp>& apps);

// Scales an image to the given size; each output pixel is the average of the input pixels its
// area covers (the nearest one when enlarging).
platform::Canvas scale_box(const platform::Canvas& image, std::uint32_t width, std::uint32_t height);

// Baseline JPEG (4:2:0) at a quality of 1 to 100; empty when the image cannot be encoded.
std::vector<std::uint8_t> encode_jpeg(const platform::Canvas& image, int quality);
// The first encoding along the quality ladder of at most max_bytes; none when none is.
std::optional<std::vector<std::uint8_t>> encode_within(const platform::Canvas& image, std::size_t max_bytes);
// Decodes a JPEG to RGB (for checks of what was sent); none when it is not one.
std::optional<platform::Canvas> decode_jpeg(std::span<const std::uint8_t> bytes);

}  // namespace computer::ops::capture
