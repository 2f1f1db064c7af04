#include "fsops.h"

#include <unistd.h>
#include <atomic>
#include <chrono>

#include "util/hash.h"

namespace fsops {
namespace {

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

std::uint64_t now_ms() {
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

}  // namespace fsops
