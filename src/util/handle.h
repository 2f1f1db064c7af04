// One owner for whatever a C library or the kernel hands out: `util::handle<T, Release, Empty>`
// holds a T (a pointer, a descriptor), gives it to `Release` when it goes out of scope or is
// replaced, and takes `Empty` for "holds nothing". It moves, never copies, so no path through a
// function can leak the value or release it twice; `release()` marks the places where someone
// else takes the value over. sys::Fd, sys::Dir, the GLib handles (util/glib_handles.h), the X11
// ones (computer/x11/handles.h) and the libdbus ones of the accessibility bus are handles.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace util {

template <class T, auto Release, T Empty = T{}>
class handle {
 public:
  constexpr handle() noexcept = default;
  constexpr explicit handle(T value) noexcept : value_(value) {}
  constexpr handle(std::nullptr_t) noexcept requires std::is_pointer_v<T> {}
  handle(handle&& other) noexcept : value_(other.release()) {}
  handle& operator=(handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  handle& operator=(std::nullptr_t) noexcept requires std::is_pointer_v<T> {
    reset();
    return *this;
  }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() { reset(); }

  T get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Empty; }
  // Hands the value over without releasing it; the handle then holds nothing.
  T release() noexcept { return std::exchange(value_, Empty); }
  // Releases what it held (unless it is `value` itself) and holds `value`.
  void reset(T value = Empty) noexcept {
    const T old = std::exchange(value_, value);
    if (old != Empty && old != value) Release(old);
  }

  // For pointers: the pointed-to value.
  T operator->() const noexcept requires std::is_pointer_v<T> { return value_; }
  decltype(auto) operator*() const noexcept requires std::is_pointer_v<T> { return *value_; }
  friend bool operator==(const handle& h, std::nullptr_t) noexcept requires std::is_pointer_v<T> {
    return h.value_ == nullptr;
  }

 private:
  T value_ = Empty;
};

}  // namespace util
