#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "computer/ops/capture.h"
#include "computer/ops/ops.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"
#include "util/base64.h"

namespace capture = computer::ops::capture;
using capture::ShotError;
using computer::Rect;
using computer::platform::Canvas;
using computer::platform::WindowKind;
using computer::sim::Rgb;
using computer::sim::Scene;
using computer::sim::SimDesktop;
using computer::sim::VirtualClock;

namespace {

constexpr Rgb kRed{220, 30, 30};
constexpr Rgb kGreen{30, 200, 40};
constexpr Rgb kBlue{30, 40, 210};
constexpr Rgb kYellow{230, 220, 20};

// A 1280 x 800 display with TextEdit (allowed, red), Mail (not allowed, green, partly over
// TextEdit) and this program's own window (blue) in front of both.
Scene base_scene() {
  Scene s;
  s.displays = {{1, {0, 0, 1280, 800}, 1.0}};
  s.own_pid = 100;
  s.apps = {
      {.pid = 100, .id = "eu.talvenmir.desktop", .name = "Talvenmir"},
      {.pid = 101, .id = "com.apple.TextEdit", .name = "TextEdit"},
      {.pid = 102, .id = "com.apple.mail", .name = "Mail"},
  };
  s.front = 101;
  s.windows = {
      {.number = 1, .pid = 100, .title = "bar", .kind = WindowKind::Normal, .bounds = {0, 0, 200, 100}, .color = kBlue},
      {.number = 2,
       .pid = 102,
       .title = "Inbox",
       .kind = WindowKind::Normal,
       .bounds = {600, 300, 400, 300},
       .color = kGreen},
      {.number = 3,
       .pid = 101,
       .title = "Notes",
       .kind = WindowKind::Normal,
       .bounds = {0, 0, 800, 600},
       .color = kRed},
  };
  return s;
}

capture::ShotRequest request_for(std::vector<std::string> ids) {
  capture::ShotRequest r;
  r.display_id = 1;
  r.allowed_ids = std::move(ids);
  r.geometry = {0, 0, 1280, 800, 1280, 800};
  return r;
}

// Near a colour: JPEG moves flat areas only a little away from their edges.
bool near(const std::uint8_t* p, Rgb c, int tolerance = 12) {
  return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.b) <= tolerance;
}

bool any_near(const Canvas& image, Rgb c) {
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x)
      if (near(image.pixel(x, y), c, 40)) return true;
  return false;
}

Canvas shot(SimDesktop& desk, const capture::ShotRequest& r) {
  auto jpeg = capture::screenshot(desk, r);
  EXPECT_TRUE(jpeg.has_value()) << (jpeg ? "" : capture::shot_error_name(jpeg.error()));
  if (!jpeg) return {};
  auto image = capture::decode_jpeg(*jpeg);
  EXPECT_TRUE(image.has_value());
  return image.value_or(Canvas{});
}

Canvas noise(std::uint32_t w, std::uint32_t h, unsigned seed) {
  Canvas c(w, h);
  std::mt19937 gen(seed);
  for (auto& b : c.rgb) b = static_cast<std::uint8_t>(gen());
  return c;
}

}  // namespace

TEST(Screenshot, OnlyApprovedAppsAreDrawn) {
  VirtualClock clock;
  SimDesktop desk(base_scene(), clock);
  // This program's id among the allowed ones changes nothing: its windows are never drawn.
  const Canvas image = shot(desk, request_for({"com.apple.TextEdit", "eu.talvenmir.desktop"}));
  ASSERT_EQ(image.width, 1280u);
  ASSERT_EQ(image.height, 800u);
  EXPECT_TRUE(near(image.pixel(400, 300), kRed));
  // Where Mail's window covers TextEdit's, TextEdit shows; elsewhere Mail's place is blank.
  EXPECT_TRUE(near(image.pixel(700, 400), kRed));
  EXPECT_TRUE(near(image.pixel(900, 500), computer::sim::kBlank));
  // So does it behind this program's own window.
  EXPECT_TRUE(near(image.pixel(100, 50), kRed));
  EXPECT_FALSE(any_near(image, kGreen));
  EXPECT_FALSE(any_near(image, kBlue));
  EXPECT_TRUE(near(image.pixel(1000, 700), computer::sim::kBlank));
}

TEST(Screenshot, OwnProcessIsLeftOutWhateverItsId) {
  Scene s = base_scene();
  s.apps[0].id = "com.example.helper";  // an id and a name no group blocks
  s.apps[0].name = "Helper";
  VirtualClock clock;
  SimDesktop desk(s, clock);
  const Canvas image = shot(desk, request_for({"com.example.helper", "com.apple.TextEdit"}));
  EXPECT_FALSE(any_near(image, kBlue));
  // Only this program among the allowed: nothing approved is there.
  auto r = capture::screenshot(desk, request_for({"com.example.helper"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ShotError::NoApps);
}

TEST(Screenshot, BlockedSessionAppIsLeftOut) {
  Scene s = base_scene();
  s.apps.push_back({.pid = 103, .id = "com.example.vault", .name = "Password Vault"});
  s.windows.insert(s.windows.begin(), {.number = 4,
                                       .pid = 103,
                                       .title = "Vault",
                                       .kind = WindowKind::Normal,
                                       .bounds = {850, 50, 300, 200},
                                       .color = kYellow});
  VirtualClock clock;
  SimDesktop desk(s, clock);
  const Canvas image = shot(desk, request_for({"com.example.vault", "com.apple.TextEdit"}));
  EXPECT_FALSE(any_near(image, kYellow));
  EXPECT_TRUE(near(image.pixel(400, 300), kRed));
  auto r = capture::screenshot(desk, request_for({"com.example.vault"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ShotError::NoApps);
  // An allowed app that is not running at all is the same.
  r = capture::screenshot(desk, request_for({"com.apple.Preview"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ShotError::NoApps);
}

TEST(Screenshot, UnpluggedDisplayFallsBackToTheFirst) {
  VirtualClock clock;
  SimDesktop desk(base_scene(), clock);
  auto r = request_for({"com.apple.TextEdit"});
  r.display_id = 77;
  const Canvas image = shot(desk, r);
  EXPECT_TRUE(near(image.pixel(400, 300), kRed));

  Scene none = base_scene();
  none.displays.clear();
  desk.set_scene(none);
  auto missing = capture::screenshot(desk, r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ShotError::NoAnswer);
}

TEST(Screenshot, OpenSavePanel) {
  Scene s = base_scene();
  s.apps.push_back(
      {.pid = 104, .id = std::string(computer::profile::scene_profile().panel_services.front()), .name = "Open and Save Panel Service"});
  // Attached inside TextEdit's window.
  s.windows.insert(s.windows.begin(), {.number = 5,
                                       .pid = 104,
                                       .title = "Save",
                                       .kind = WindowKind::Normal,
                                       .bounds = {100, 100, 300, 200},
                                       .color = kYellow});
  VirtualClock clock;
  SimDesktop desk(s, clock);
  auto r = request_for({"com.apple.TextEdit"});
  EXPECT_FALSE(any_near(shot(desk, r), kYellow));  // not asked for
  r.include_panel = true;
  EXPECT_TRUE(near(shot(desk, r).pixel(250, 200), kYellow));

  // Within 1 point of the window's edge it still counts as inside; 2 points out it does not.
  desk.edit([](Scene& sc) { sc.window(5)->bounds = {-1, 100, 300, 200}; });
  EXPECT_TRUE(near(shot(desk, r).pixel(150, 200), kYellow));
  desk.edit([](Scene& sc) { sc.window(5)->bounds = {-2, 100, 300, 200}; });
  const Canvas out = shot(desk, r);
  EXPECT_FALSE(any_near(out, kYellow));
  EXPECT_TRUE(near(out.pixel(150, 200), kRed));
}

TEST(Screenshot, ScalesToTheShotSize) {
  Scene s = base_scene();
  s.displays = {{1, {0, 0, 1512, 982}, 2.0}};  // a Retina display: 3024 x 1964 pixels
  s.windows = {{.number = 3,
                .pid = 101,
                .title = "Notes",
                .kind = WindowKind::Normal,
                .bounds = {0, 0, 756, 491},
                .color = kRed}};
  VirtualClock clock;
  SimDesktop desk(s, clock);
  auto r = request_for({"com.apple.TextEdit"});
  r.geometry = {0, 0, 1512, 982, 1280, 831};
  const Canvas image = shot(desk, r);
  EXPECT_EQ(image.width, 1280u);
  EXPECT_EQ(image.height, 831u);
  EXPECT_TRUE(near(image.pixel(320, 200), kRed));
  EXPECT_TRUE(near(image.pixel(960, 600), computer::sim::kBlank));
}

TEST(Screenshot, ZoomSizes) {
  const computer::actions::ScreenGeometry g{0, 0, 1280, 800, 1280, 800};
  struct Case {
    capture::ZoomRegion zoom;
    std::uint32_t height;
  };
  const Case cases[] = {
      {{100, 100, 200, 150}, 640},  // 100 x 50 at a width of 1280
      {{0, 0, 1280, 1}, 1},         // 1280 x 1
      {{0, 0, 8, 800}, 1600},       // very tall: twice the shot height
      {{10, 10, 10, 10}, 1280},     // an empty region counts as 1 x 1
      {{0, 0, 3, 2}, 853},          // 853.33 rounds down
      {{0, 0, 6, 1}, 213},          // 213.33
      {{0, 0, 1280, 0.5}, 1},       // rounds up to at least 1
  };
  for (const auto& c : cases) {
    const auto area = capture::capture_area(g, c.zoom);
    EXPECT_EQ(area.width, 1280u);
    EXPECT_EQ(area.height, c.height) << c.zoom.x1 << "," << c.zoom.y1 << "," << c.zoom.x2 << "," << c.zoom.y2;
  }
  // The source rectangle is in display points.
  const computer::actions::ScreenGeometry retina{0, 0, 1512, 982, 1280, 831};
  const auto area = capture::capture_area(retina, capture::ZoomRegion{128, 83.1, 256, 166.2});
  ASSERT_TRUE(area.source_rect);
  EXPECT_DOUBLE_EQ(area.source_rect->x, 128 * 1512.0 / 1280);
  EXPECT_DOUBLE_EQ(area.source_rect->y, 83.1 * 982.0 / 831);
  EXPECT_DOUBLE_EQ(area.source_rect->width, 128 * 1512.0 / 1280);
  EXPECT_FALSE(capture::capture_area(retina, std::nullopt).source_rect);
  // Twice a huge shot height does not wrap around in 32 bits.
  const computer::actions::ScreenGeometry huge{0, 0, 1280, 800, 1280, 4'000'000'000u};
  EXPECT_EQ(capture::capture_area(huge, capture::ZoomRegion{0, 0, 1, 1e12}).height,
            std::numeric_limits<std::uint32_t>::max());
  // A region no JSON could carry still converts to a size.
  EXPECT_EQ(capture::capture_area(g, capture::ZoomRegion{0, 0, 1, std::numeric_limits<double>::infinity()}).height,
            1600u);
  EXPECT_EQ(capture::capture_area(g, capture::ZoomRegion{0, 0, 1, std::numeric_limits<double>::quiet_NaN()}).height,
            1u);

  VirtualClock clock;
  SimDesktop desk(base_scene(), clock);
  auto r = request_for({"com.apple.TextEdit"});
  r.zoom = capture::ZoomRegion{750, 550, 850, 600};  // left half red, right half blank
  const Canvas image = shot(desk, r);
  EXPECT_EQ(image.width, 1280u);
  EXPECT_EQ(image.height, 640u);
  EXPECT_TRUE(near(image.pixel(300, 300), kRed));
  EXPECT_TRUE(near(image.pixel(1000, 300), computer::sim::kBlank));
}

TEST(Screenshot, CaptureFailures) {
  struct Case {
    computer::sim::CaptureFaults faults;
    ShotError error;
    std::uint64_t waited_ms;
  };
  const Case cases[] = {
      {{.unsupported = true}, ShotError::Unsupported, 0}, {{.content_timeout = true}, ShotError::NoAnswer, 6000},
      {{.content_null = true}, ShotError::NoContent, 0},  {{.image_timeout = true}, ShotError::NoAnswer, 6000},
      {{.image_null = true}, ShotError::NoContent, 0},
  };
  for (const auto& c : cases) {
    Scene s = base_scene();
    s.capture = c.faults;
    VirtualClock clock;
    SimDesktop desk(s, clock);
    const auto start = clock.now_ms();
    auto r = capture::screenshot(desk, request_for({"com.apple.TextEdit"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << capture::shot_error_name(c.error);
    EXPECT_EQ(clock.now_ms() - start, c.waited_ms) << capture::shot_error_name(c.error);
  }
}

TEST(Screenshot, QualityLadder) {
  const Canvas image = noise(320, 200, 7);
  std::vector<std::vector<std::uint8_t>> steps;
  for (int q : capture::kQualityLadder) steps.push_back(capture::encode_jpeg(image, q));
  for (std::size_t i = 1; i < steps.size(); ++i) ASSERT_LT(steps[i].size(), steps[i - 1].size());
  // Each limit takes the first step that fits it.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(capture::encode_within(image, steps[i].size()), steps[i]) << i;
    if (i > 0) {
      EXPECT_EQ(capture::encode_within(image, steps[i - 1].size() - 1), steps[i]) << i;
    }
  }
  EXPECT_EQ(capture::encode_within(image, steps.back().size() - 1), std::nullopt);
  EXPECT_EQ(capture::encode_within(image, capture::kMaxJpegBytes), steps.front());

  // Through a whole screenshot: the limit is the request's.
  Scene s = base_scene();
  s.windows[2].bitmap = noise(64, 64, 3);
  VirtualClock clock;
  SimDesktop desk(s, clock);
  auto r = request_for({"com.apple.TextEdit"});
  auto full = capture::screenshot(desk, r);
  ASSERT_TRUE(full);
  r.max_bytes = full->size() - 1;
  auto smaller = capture::screenshot(desk, r);
  ASSERT_TRUE(smaller);
  EXPECT_LT(smaller->size(), full->size());
  r.max_bytes = 100;
  auto none = capture::screenshot(desk, r);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ShotError::NoAnswer);
}

TEST(Jpeg, DecodesBackWithinTolerance) {
  Canvas image(64, 48);
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint8_t* p = image.pixel(x, y);
      p[0] = static_cast<std::uint8_t>(x * 4);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = 128;
    }
  const auto bytes = capture::encode_jpeg(image, 70);
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  auto back = capture::decode_jpeg(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width, 64u);
  ASSERT_EQ(back->height, 48u);
  long long error = 0;
  for (std::size_t i = 0; i < image.rgb.size(); ++i) error += std::abs(image.rgb[i] - back->rgb[i]);
  EXPECT_LT(static_cast<double>(error) / static_cast<double>(image.rgb.size()), 4.0);

  EXPECT_FALSE(capture::decode_jpeg(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(capture::decode_jpeg(std::vector<std::uint8_t>{}));
  // A cut-off file is refused, not read past its end.
  EXPECT_FALSE(capture::decode_jpeg(std::span(bytes).first(20)));
  EXPECT_TRUE(capture::encode_jpeg(Canvas{}, 70).empty());
}

TEST(Scale, BoxFilter) {
  Canvas four(4, 2);
  const std::uint8_t values[] = {0, 10, 20, 30, 40, 50, 60, 70};
  for (std::uint32_t i = 0; i < 8; ++i) {
    std::uint8_t* p = four.pixel(i % 4, i / 4);
    p[0] = p[1] = p[2] = values[i];
  }
  const Canvas half = capture::scale_box(four, 2, 1);
  ASSERT_EQ(half.rgb.size(), 6u);
  EXPECT_EQ(half.pixel(0, 0)[0], (0 + 10 + 40 + 50 + 2) / 4);
  EXPECT_EQ(half.pixel(1, 0)[0], (20 + 30 + 60 + 70 + 2) / 4);
  // Enlarging repeats pixels.
  const Canvas big = capture::scale_box(four, 8, 4);
  EXPECT_EQ(big.pixel(0, 0)[0], 0);
  EXPECT_EQ(big.pixel(1, 1)[0], 0);
  EXPECT_EQ(big.pixel(7, 3)[0], 70);
  EXPECT_EQ(big.pixel(2, 2)[0], 50);
  // Uneven ratios cover every source pixel once.
  const Canvas odd = capture::scale_box(four, 3, 2);
  EXPECT_EQ(odd.pixel(0, 0)[0], 0);
  EXPECT_EQ(odd.pixel(1, 0)[0], 10);
  EXPECT_EQ(odd.pixel(2, 0)[0], 25);
  EXPECT_EQ(capture::scale_box(four, 4, 2), four);

  // Against the plain formula on noise: the rounded mean of whole source pixels.
  const Canvas src = noise(301, 203, 11);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{40, 23}, {7, 5}, {1, 1}, {300, 202}, {150, 101}};
  for (const auto& [w, h] : sizes) {
    const Canvas got = capture::scale_box(src, w, h);
    for (std::uint32_t oy = 0; oy < h; ++oy)
      for (std::uint32_t ox = 0; ox < w; ++ox) {
        const std::uint32_t x0 = ox * src.width / w, x1 = std::max(x0 + 1, (ox + 1) * src.width / w);
        const std::uint32_t y0 = oy * src.height / h, y1 = std::max(y0 + 1, (oy + 1) * src.height / h);
        for (int k = 0; k < 3; ++k) {
          std::uint64_t sum = 0;
          for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x) sum += src.pixel(x, y)[k];
          const std::uint64_t count = std::uint64_t{x1 - x0} * (y1 - y0);
          ASSERT_EQ(got.pixel(ox, oy)[k], (sum + count / 2) / count) << w << "x" << h << " at " << ox << "," << oy;
        }
      }
  }
}

TEST(Screenshot, AppNamesAndBase64) {
  const std::vector<computer::RunningApp> apps = {{"com.apple.TextEdit", "TextEdit"}, {"com.apple.mail", "Mail"}};
  EXPECT_EQ(capture::app_names(apps), (std::vector<std::string_view>{"TextEdit", "Mail"}));
  VirtualClock clock;
  SimDesktop desk(base_scene(), clock);
  auto jpeg = capture::screenshot(desk, request_for({"com.apple.TextEdit"}));
  ASSERT_TRUE(jpeg);
  const std::string text = base64::encode(*jpeg);
  EXPECT_EQ(text.size(), 4 * ((jpeg->size() + 2) / 3));
  EXPECT_EQ(text.substr(0, 4), "/9j/");  // FF D8 FF
}
