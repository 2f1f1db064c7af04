#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <future>
#include "commands.h"
#include "lib.h"
#include "shell/headless/headless.h"
#include "shell/ipc.h"
#include "shell/runtime.h"
#include "util/sys.h"

TEST(Responder, AnswersExactlyOnce) {
  int calls = 0;
  shell::Answer last;
  {
    shell::Responder r([&](shell::Answer a) {
      ++calls;
      last = std::move(a);
    });
    r.resolve(jsonx::Json{{"a", 1}});
    r.reject(BridgeError("not_found", "Not found."));
    r.reject_text("late");
    EXPECT_TRUE(r.answered());
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last.kind, shell::Answer::Kind::Json);
  EXPECT_EQ(last.text, R"({"a":1})");
}

TEST(Responder, DroppedUnansweredAnswersIo) {
  shell::Answer last;
  {
    shell::Responder r([&](shell::Answer a) { last = std::move(a); });
  }
  EXPECT_EQ(last.kind, shell::Answer::Kind::RejectValue);
  EXPECT_EQ(last.text, R"({"code":"io","message":"The action failed on this computer."})");
}

TEST(Responder, MovedFromDoesNotAnswer) {
  int calls = 0;
  shell::Responder a([&](shell::Answer) { ++calls; });
  shell::Responder b = std::move(a);
  b.reject_text("x");
  EXPECT_EQ(calls, 1);
}

TEST(Responder, RacingThreadsStillAnswerOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> calls{0};
    shell::Responder r([&](shell::Answer) { ++calls; });
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([&] { r.reject_text("t"); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(Responder, ErrorObjectHasCodeThenMessageOnly) {
  BridgeError e("disk_full", "The disk is full, so nothing was written.");
  EXPECT_EQ(jsonx::dump(e.serialize()),
            R"({"code":"disk_full","message":"The disk is full, so nothing was written."})");
}

TEST(Responder, InvalidUtf8NeverThrowsOutOfAnAnswer) {
  shell::Answer last;
  shell::Responder r([&](shell::Answer a) { last = std::move(a); });
  r.resolve(jsonx::Json{{"name", std::string("a\xff"
                                             "b")}});
  EXPECT_EQ(last.kind, shell::Answer::Kind::Json);
  EXPECT_EQ(last.text,
            "{\"name\":\"a\xEF\xBF\xBD"
            "b\"}");
}

TEST(BlockingPool, GrowsSoLongHeldJobsDoNotStallOthers) {
  shell::BlockingPool pool(64, std::chrono::milliseconds(200));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> held{0};
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      ++held;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }));
  }
  std::promise<void> ran;
  ASSERT_TRUE(pool.spawn([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(BlockingPool, RefusesBeyondItsLimitAndTheJobsResponderAnswers) {
  shell::BlockingPool pool(1, std::chrono::milliseconds(100));
  std::promise<void> gate;
  auto gate_f = gate.get_future().share();
  ASSERT_TRUE(pool.spawn([gate_f] { gate_f.wait(); }));
  shell::Answer last;
  shell::Responder r([&](shell::Answer a) { last = std::move(a); });
  EXPECT_FALSE(pool.spawn([r = std::move(r)]() mutable { r.resolve(nullptr); }));
  EXPECT_EQ(last.text, R"({"code":"io","message":"The action failed on this computer."})");
  gate.set_value();
}

TEST(RunBlocking, AThrowingBodyAnswersIoAndTheNextCallWorks) {
  shell::headless::HeadlessPlatform platform({});
  auto key = shell::InvokeKey::generate(sys::random_bytes);
  auto app = std::make_shared<shell::App>(platform, lib::build_context(nullptr), *key, std::string(),
                                          std::vector<std::pair<std::string, nlohmann::ordered_json>>{},
                                          shell::InvokeHandler{}, shell::SetupHook{});
  auto call = [&](auto body) {
    std::promise<shell::Answer> p;
    auto f = p.get_future();
    shell::Request req;
    req.app = app;
    req.responder = shell::Responder([&](shell::Answer a) { p.set_value(std::move(a)); });
    commands::run_blocking(std::move(req), body);
    return f.get();
  };
  auto a = call([]() -> Result<int> { throw std::runtime_error("boom"); });
  EXPECT_EQ(a.text, R"({"code":"io","message":"The action failed on this computer."})");
  auto b = call([]() -> Result<int> { return 7; });
  EXPECT_EQ(b.kind, shell::Answer::Kind::Json);
  EXPECT_EQ(b.text, "7");
  auto c = call([]() -> Result<void> { return {}; });
  EXPECT_EQ(c.text, "null");
  auto d = call([]() -> Result<int> { return fail("not_found", "Not found."); });
  EXPECT_EQ(d.text, R"({"code":"not_found","message":"Not found."})");
}

// A task can hold the last reference to the app; the app then ends on one of its own threads.
TEST(Runtime, TheAppMayBeReleasedByItsOwnThreads) {
  shell::headless::HeadlessPlatform platform({});
  for (bool blocking : {false, true}) {
    auto key = shell::InvokeKey::generate(sys::random_bytes);
    auto app = std::make_shared<shell::App>(platform, lib::build_context(nullptr), *key, std::string(),
                                            std::vector<std::pair<std::string, nlohmann::ordered_json>>{},
                                            shell::InvokeHandler{}, shell::SetupHook{});
    std::promise<void> released, ended;
    auto released_f = released.get_future().share();
    auto job = [a = app, released_f, &ended]() mutable {
      released_f.wait();
      a.reset();  // the last reference: the app and its pools end here
      ended.set_value();
    };
    if (blocking)
      ASSERT_TRUE(app->runtime().blocking().spawn(std::move(job)));
    else
      ASSERT_TRUE(app->runtime().workers().spawn(std::move(job)));
    std::weak_ptr<shell::App> weak = app;
    app.reset();
    released.set_value();
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(weak.expired());
  }
}

// The app's end: stop() returns only once every task and the bodies they handed on have ended,
// and a call that comes later is dropped, its responder answering.
TEST(Runtime, StopWaitsForWhatRunsAndRefusesWhatComesLater) {
  shell::Runtime runtime;
  std::promise<void> started;
  std::promise<void> gate;
  auto gate_f = gate.get_future().share();
  std::atomic<bool> body_ended{false};
  ASSERT_TRUE(runtime.workers().spawn([&] {
    // A task handing its body on to the blocking pool, as a command wrapper does.
    EXPECT_TRUE(runtime.blocking().spawn([&, gate_f] {
      started.set_value();
      gate_f.wait();
      body_ended = true;
    }));
  }));
  started.get_future().wait();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    runtime.stop();
    stopped = true;
  });
  // Once the blocking pool takes nothing more, stop() is waiting, and goes on waiting for the body.
  while (runtime.blocking().spawn([] {})) std::this_thread::yield();
  EXPECT_FALSE(stopped.load());
  EXPECT_FALSE(body_ended.load());
  gate.set_value();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_TRUE(body_ended.load());
  for (bool blocking : {false, true}) {
    shell::Answer last;
    shell::Responder r([&](shell::Answer a) { last = std::move(a); });
    auto job = [r = std::move(r)]() mutable { r.resolve(nullptr); };
    EXPECT_FALSE(blocking ? runtime.blocking().spawn(std::move(job)) : runtime.workers().spawn(std::move(job)));
    EXPECT_EQ(last.text, R"({"code":"io","message":"The action failed on this computer."})");
  }
  runtime.stop();  // again: nothing more to wait for
}
