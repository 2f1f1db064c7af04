#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <limits>

#include "config/settings.h"
#include "support/fixtures.h"
#include "updater.h"

using updater::UpdatePhase;
using updater::UpdateProgress;
using updater::VersionCell;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

UpdateProgress progress(UpdatePhase phase, std::optional<std::uint64_t> total, std::uint64_t downloaded) {
  UpdateProgress p;
  p.phase = phase;
  p.total = total;
  p.downloaded = downloaded;
  return p;
}

}  // namespace

TEST(UpdaterState, PercentByPhaseAndCounters) {
  struct Case {
    UpdatePhase phase;
    std::optional<std::uint64_t> total;
    std::uint64_t downloaded;
    std::optional<std::uint64_t> percent;
  };
  const Case cases[] = {
      {UpdatePhase::Downloading, std::nullopt, 500, 0},
      {UpdatePhase::Downloading, 0, 5, 0},
      {UpdatePhase::Downloading, 1000, 0, 0},
      {UpdatePhase::Downloading, 1000, 250, 25},
      {UpdatePhase::Downloading, 1000, 999, 99},  // truncated, never rounded up to 100
      {UpdatePhase::Downloading, 1000, 1500, 100},
      {UpdatePhase::Downloading, kMax, kMax, 100},  // no overflow in the product
      {UpdatePhase::Downloading, kMax, kMax / 2, 49},
      {UpdatePhase::Ready, std::nullopt, 0, 100},
      {UpdatePhase::Ready, 1000, 3, 100},
      {UpdatePhase::Idle, 1000, 500, std::nullopt},
      {UpdatePhase::Available, 1000, 500, std::nullopt},
      {UpdatePhase::Failed, 1000, 500, std::nullopt},
      {UpdatePhase::Installing, 1000, 1000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(updater::phase_text(c.phase)) + " " + (c.total ? std::to_string(*c.total) : "none") + " " +
                 std::to_string(c.downloaded));
    EXPECT_EQ(updater::percent_of(progress(c.phase, c.total, c.downloaded)), c.percent);
  }
}

TEST(UpdaterState, DownloadedCountSaturates) {
  UpdateProgress p;
  p.add_downloaded(kMax - 1);
  p.add_downloaded(5);
  EXPECT_EQ(p.downloaded, kMax);
  p.add_downloaded(1);
  EXPECT_EQ(p.downloaded, kMax);
}

TEST(UpdaterState, StatusShowsOnlyANewerVersion) {
  updater::Updates updates("/nowhere", updater::UpdateChannel::Server, {}, "2.0.0");
  const std::string tail = R"("running":"2.0.0","checked":false,"error":null})";
  EXPECT_EQ(updater::write_status(updater::snapshot_status(updates)),
            R"({"channel":"server","phase":"idle","version":null,"percent":null,)" + tail);

  updates.with_progress([](UpdateProgress& p) {
    p.phase = UpdatePhase::Available;
    p.version = VersionCell::not_newer();
  });
  EXPECT_EQ(updater::write_status(updater::snapshot_status(updates)),
            R"({"channel":"server","phase":"available","version":null,"percent":null,)" + tail);

  updates.with_progress([](UpdateProgress& p) {
    p.phase = UpdatePhase::Downloading;
    p.version = VersionCell::version("1.0.32");
    p.total = 1000;
    p.downloaded = 250;
  });
  EXPECT_EQ(updater::write_status(updater::snapshot_status(updates)),
            R"({"channel":"server","phase":"downloading","version":"1.0.32","percent":25,)" + tail);

  // Why the last step did not finish, for the page.
  updates.with_progress([](UpdateProgress& p) {
    p.phase = UpdatePhase::Failed;
    p.checked = true;
    p.error = updater::UpdateError{updater::UpdateError::Step::Install, "the new version did not start"};
  });
  EXPECT_EQ(updater::write_status(updater::snapshot_status(updates)),
            R"({"channel":"server","phase":"failed","version":"1.0.32","percent":null,"running":"2.0.0",)"
            R"("checked":true,"error":{"step":"install","message":"the new version did not start"}})");

  updater::Updates none("/nowhere", updater::UpdateChannel::None);
  updater::Updates store("/nowhere", updater::UpdateChannel::Store);
  EXPECT_EQ(updater::status_json(updater::snapshot_status(none))["channel"], "none");
  EXPECT_EQ(updater::status_json(updater::snapshot_status(store))["channel"], "store");
}

TEST(UpdaterState, UpdateStateWithoutTheStateIsTheShellsRejection) {
  shell::Request req;
  req.cmd = "update_state";
  std::promise<shell::Answer> answered;
  auto answer = answered.get_future();
  req.responder = shell::Responder([&answered](shell::Answer a) { answered.set_value(std::move(a)); });
  updater::update_state(std::move(req));
  auto a = answer.get();
  EXPECT_EQ(a.kind, shell::Answer::Kind::RejectText);
  EXPECT_EQ(a.text, "state not managed for field `updates` on command `update_state`");
}

TEST(UpdaterState, UpdateStateRightAfterStart) {
  testing_support::TempDir tmp;
  testing_support::Driver d({"--data", tmp / "data", "--home", tmp.path()});
  auto out = d.send(jsonx::Json{{"id", 1}, {"cmd", "update_state"}});
  EXPECT_EQ(out["ok"], true);
  // The running version is the build's own.
  const std::string idle = R"({"channel":"server","phase":"idle","version":null,"percent":null,"running":")" +
                           std::string(config::settings::version) + R"(","checked":false,"error":null})";
  EXPECT_EQ(jsonx::dump(out["json"]), idle);
  // Arguments are not read.
  out = d.send(jsonx::Json{{"id", 2}, {"cmd", "update_state"}, {"args", {{"phase", "ready"}}}});
  EXPECT_EQ(jsonx::dump(out["json"]), idle);
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(d.error_output(), "");
}

TEST(UpdaterState, FailureLine) {
  testing::internal::CaptureStderr();
  updater::log_failure("download failed", "no pending update");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Talvenmir update: download failed: no pending update\n");
}
