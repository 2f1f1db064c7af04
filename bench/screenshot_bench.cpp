// The screenshot pipeline of computer use on a 1512 x 982 point display at 2 pixels per point
// (3024 x 1964 pixels), sent at 1280 x 831: the capture stand-in painting the approved app's
// windows, the box-filter scaling, the JPEG encoding, and all of it through one screenshot call.
// Baselines in the same run: copying one captured frame (the least any capture costs) and one bare
// libjpeg-turbo encoding of the sent picture with the library's fastest settings.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include <jpeglib.h>

#include "computer/ops/capture.h"
#include "computer/sim/sim_desktop.h"
#include "computer/sim/virtual_clock.h"

namespace {

using computer::platform::Canvas;
namespace capture = computer::ops::capture;
namespace sim = computer::sim;

constexpr std::uint32_t kShotW = 1280;
constexpr std::uint32_t kShotH = 831;

// A page of "text": dark strokes of random widths on a light background, in lines.
Canvas text_page(std::uint32_t w, std::uint32_t h) {
  Canvas c(w, h);
  std::mt19937 gen(42);
  std::fill(c.rgb.begin(), c.rgb.end(), 245);
  for (std::uint32_t line = 8; line + 12 < h; line += 20) {
    std::uint32_t x = 10;
    while (x + 12 < w) {
      const std::uint32_t len = 2 + gen() % 9;
      for (std::uint32_t y = line; y < line + 12; ++y)
        for (std::uint32_t k = 0; k < len && x + k < w; ++k)
          if (gen() % 3 != 0) std::memset(c.pixel(x + k, y), 30 + static_cast<int>(gen() % 40), 3);
      x += len + 1 + (gen() % 7 == 0 ? 6 : 0);
    }
  }
  return c;
}

sim::Scene scene() {
  sim::Scene s;
  s.displays = {{1, {0, 0, 1512, 982}, 2.0}};
  s.own_pid = 100;
  s.apps = {
      {.pid = 100, .id = "eu.talvenmir.desktop", .name = "Talvenmir"},
      {.pid = 101, .id = "com.apple.TextEdit", .name = "TextEdit"},
      {.pid = 102, .id = "com.apple.mail", .name = "Mail"},
  };
  s.front = 101;
  s.windows = {
      {.number = 1, .pid = 100, .title = "bar", .bounds = {556, 8, 400, 44}, .color = {30, 40, 210}},
      {.number = 2, .pid = 102, .title = "Inbox", .bounds = {900, 300, 600, 600}, .color = {30, 200, 40}},
      {.number = 3, .pid = 101, .title = "Notes", .bounds = {40, 40, 1200, 900}, .bitmap = text_page(2400, 1800)},
  };
  return s;
}

capture::ShotRequest request() {
  capture::ShotRequest r;
  r.display_id = 1;
  r.allowed_ids = {"com.apple.TextEdit"};
  r.geometry = {0, 0, 1512, 982, kShotW, kShotH};
  return r;
}

computer::platform::CaptureRequest capture_request(sim::SimDesktop& desk) {
  computer::platform::CaptureRequest c;
  c.display_id = 1;
  const auto content = desk.shareable_content(capture::kStepTimeout);
  for (const auto& app : content.value->apps)
    if (app.app_id == "com.apple.TextEdit") c.include_apps.push_back(app);
  c.width = kShotW;
  c.height = kShotH;
  return c;
}

void BM_ScreenshotPipeline(benchmark::State& state) {
  sim::VirtualClock clock;
  sim::SimDesktop desk(scene(), clock);
  const auto r = request();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = capture::screenshot(desk, r);
    if (!jpeg) state.SkipWithError("no screenshot");
    bytes = jpeg ? jpeg->size() : 0;
    benchmark::DoNotOptimize(jpeg);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScreenshotPipeline)->Unit(benchmark::kMillisecond);

void BM_CaptureStandIn(benchmark::State& state) {
  sim::VirtualClock clock;
  sim::SimDesktop desk(scene(), clock);
  const auto c = capture_request(desk);
  for (auto _ : state) benchmark::DoNotOptimize(desk.capture(c, capture::kStepTimeout));
}
BENCHMARK(BM_CaptureStandIn)->Unit(benchmark::kMillisecond);

void BM_ScaleBox(benchmark::State& state) {
  sim::VirtualClock clock;
  sim::SimDesktop desk(scene(), clock);
  const Canvas frame = *desk.capture(capture_request(desk), capture::kStepTimeout).value;
  for (auto _ : state) benchmark::DoNotOptimize(capture::scale_box(frame, kShotW, kShotH));
}
BENCHMARK(BM_ScaleBox)->Unit(benchmark::kMillisecond);

Canvas sent_picture() {
  sim::VirtualClock clock;
  sim::SimDesktop desk(scene(), clock);
  return capture::scale_box(*desk.capture(capture_request(desk), capture::kStepTimeout).value, kShotW, kShotH);
}

void BM_EncodeLadderFirstStep(benchmark::State& state) {
  const Canvas picture = sent_picture();
  for (auto _ : state) benchmark::DoNotOptimize(capture::encode_within(picture, capture::kMaxJpegBytes));
}
BENCHMARK(BM_EncodeLadderFirstStep)->Unit(benchmark::kMillisecond);

// Baseline: copying one captured frame.
void BM_BaselineFrameCopy(benchmark::State& state) {
  const Canvas frame(3024, 1964);
  Canvas copy(3024, 1964);
  for (auto _ : state) {
    std::memcpy(copy.rgb.data(), frame.rgb.data(), frame.rgb.size());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BaselineFrameCopy)->Unit(benchmark::kMillisecond);

// Baseline: libjpeg-turbo alone at quality 70 with its fast integer DCT.
void BM_BaselineBareJpeg(benchmark::State& state) {
  const Canvas picture = sent_picture();
  for (auto _ : state) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = picture.width;
    cinfo.image_height = picture.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 70, TRUE);
    cinfo.dct_method = JDCT_IFAST;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(picture.pixel(0, cinfo.next_scanline));
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    benchmark::DoNotOptimize(size);
    std::free(out);
  }
}
BENCHMARK(BM_BaselineBareJpeg)->Unit(benchmark::kMillisecond);

}  // namespace
