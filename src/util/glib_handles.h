// Owning handles of GLib values (util::handle, util/handle.h): each one releases its value when
// it goes out of scope, so no path through a function can leak it or release it twice.
// `Owned<T, release>` works for any release function of the C libraries (libsecret's, WebKit's,
// AT-SPI's, ...); `.release()` marks the places where a library takes a reference over.
//
// Header only: the layers that include it (the GTK back-end, the X11 desktop) bring GLib along.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include "util/handle.h"

namespace glibx {

template <class T, auto Release>
using Owned = util::handle<T*, Release>;

template <class T>
using GObjectPtr = Owned<T, g_object_unref>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GVariantPtr = Owned<GVariant, g_variant_unref>;
using GVariantIterPtr = Owned<GVariantIter, g_variant_iter_free>;
using GHashTablePtr = Owned<GHashTable, g_hash_table_unref>;
using GSourcePtr = Owned<GSource, g_source_unref>;
using GCharPtr = Owned<gchar, g_free>;
using GStrvPtr = Owned<gchar*, g_strfreev>;
using GErrorPtr = Owned<GError, g_error_free>;
// A plain struct a library hands out for g_free.
template <class T>
using GMemPtr = Owned<T, g_free>;

// A reference of our own to an object someone else holds.
template <class T>
GObjectPtr<T> take_ref(T* object) {
  return GObjectPtr<T>(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

// A new GVariant, owned: a floating one is sunk first, so it is released even when no call
// ever consumes it.
inline GVariantPtr sink(GVariant* value) { return GVariantPtr(value ? g_variant_ref_sink(value) : nullptr); }

// The GError** out-parameter of a GLib call, freed with the slot. GLib refuses to set an error
// over another one: clear() before the slot takes the next call's.
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() { clear(); }

  GError** out() { return &error_; }
  const GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  const char* message(const char* fallback) const { return error_ ? error_->message : fallback; }
  void clear() { g_clear_error(&error_); }

 private:
  GError* error_ = nullptr;
};

}  // namespace glibx
