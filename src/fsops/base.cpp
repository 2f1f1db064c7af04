#include "fsops/base.h"

#include <unistd.h>
#include <array>
#include <atomic>
#include <chrono>

#include "util/hash.h"
#include "util/text.h"

namespace fsops {
namespace {

constexpr std::array<std::string_view, 4> IGNORED_NAMES = {".ds_store", "thumbs.db", "desktop.ini", ".localized"};

std::atomic<std::uint64_t> token_counter{0};

__extension__ typedef unsigned __int128 u128;

template <class T>
void put_le(hashing::Sha256& h, T v, int bytes) {
  unsigned char b[16] = {};
  for (int i = 0; i < bytes; ++i) {
    b[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
  h.update(b, static_cast<std::size_t>(bytes));
}

u128 now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<u128>(ts.tv_sec) * 1000000000u + static_cast<unsigned>(ts.tv_nsec);
}

}  // namespace

namespace {
std::atomic<WallClock> g_clock{system_now_ms};
}  // namespace

std::uint64_t now_ms() { return g_clock.load(std::memory_order_relaxed)(); }

WallClock set_clock(WallClock clock) { return g_clock.exchange(clock ? clock : system_now_ms); }

std::uint64_t system_now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string unique_token(std::string_view name) {
  hashing::Sha256 h;
  h.update(name);
  put_le(h, now_ns(), 16);
  put_le(h, static_cast<std::uint32_t>(getpid()), 4);
  put_le(h, token_counter.fetch_add(1, std::memory_order_relaxed), 8);
  int on_stack = 0;
  put_le(h, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&on_stack)), 8);
  auto d = h.finish();
  return hashing::hex(d.data(), 16);
}

bool is_ignored_name(std::string_view name) {
  const std::string lower = text::to_lower(name);
  for (auto t : IGNORED_NAMES)
    if (lower == t) return true;
  return false;
}

std::optional<Split> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return std::nullopt;
  return Split{slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace fsops
