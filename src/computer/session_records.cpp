// The records a session keeps beside its state: the typed text (wiped when it goes), the bar's
// words, and the handles of the input watch and the frame follower threads.
#include <sodium.h>

#include "computer/computer.h"
#include "shell/args.h"

namespace computer {

using jsonx::Json;

void wipe_text(std::string& s) {
  s.resize(s.capacity());
  sodium_memzero(s.data(), s.size());
  s.clear();
}

TypedText::~TypedText() {
  sodium_memzero(key.data(), key.size());
  wipe_text(buf);
  wipe_text(own_text);
  // The digests are keyed, but a digest of a short word could still be tried against a leaked
  // key; they go too.
  auto node = seen.begin();
  while (node != seen.end()) {
    auto extracted = seen.extract(node++);
    sodium_memzero(extracted.value().data(), extracted.value().size());
  }
}

std::expected<BarWords, std::string> bar_words_from_json(const Json& value, const std::string* duplicate) {
  shell::args::RecordSpec spec{"BarWords", {kBarWordKeys.begin(), kBarWordKeys.end()}, false};
  auto fields = shell::args::read_record(
      value, spec, [](std::size_t, const Json& v) { return shell::args::expect_string(v); }, duplicate);
  if (!fields) return std::unexpected(fields.error());
  const auto& f = *fields;
  return BarWords{f[0].get<std::string>(), f[1].get<std::string>(), f[2].get<std::string>(),
                  f[3].get<std::string>(), f[4].get<std::string>(), f[5].get<std::string>()};
}

std::expected<BarWords, std::string> bar_words_field(const shell::Request& req) {
  TV_TRY(v, shell::args::required(req, "words"));
  auto words = bar_words_from_json(*v, shell::args::duplicate_in(req, "words"));
  if (!words) return std::unexpected(shell::args::invalid(req.cmd, "words", words.error()));
  return words;
}

Json bar_words_json(const BarWords& w) {
  Json out = Json::object();
  out["using"] = w.using_;
  out["takeOver"] = w.take_over;
  out["giveBack"] = w.give_back;
  out["stop"] = w.stop;
  out["hint"] = w.hint;
  out["paused"] = w.paused;
  return out;
}

WatchHandle& WatchHandle::operator=(WatchHandle&& other) noexcept {
  if (this != &other) {
    finish();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void WatchHandle::finish() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

void StopChannel::send() {
  {
    std::lock_guard lk(mu_);
    sent_ = true;
  }
  cv_.notify_all();
}

void StopChannel::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool StopChannel::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [this] { return sent_ || closed_; });
}

FrameFollower& FrameFollower::operator=(FrameFollower&& other) noexcept {
  if (this != &other) {
    finish();
    channel_ = std::move(other.channel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void FrameFollower::finish() {
  if (channel_) channel_->close();
  if (!thread_.joinable()) return;
  // The follower may drop its own handle when it ends the session; it cannot wait for itself.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

namespace actions {

void set_input_filter(InputWatch& watch, bool armed, std::vector<Rect> rects) {
  {
    auto lk = watch.own_rects.lock();
    *lk = armed ? std::move(rects) : std::vector<Rect>{};
  }
  watch.armed.exchange(armed);
}

}  // namespace actions

}  // namespace computer
