#pragma once
// Owners of GLib and GObject references: each frees what it holds exactly once.
#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>

namespace buildloft::platform::gtk {

// Owns one reference to a GObject (or a subclass, possibly opaque here).
template <class T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over a reference the caller owns, as a constructor returns it.
  explicit GObjectRef(T* owned) : p_(owned) {}
  // Takes a reference of its own.
  static GObjectRef ref(T* p) {
    if (p) g_object_ref(p);
    return GObjectRef(p);
  }
  GObjectRef(GObjectRef&& other) noexcept : p_(other.release()) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    reset(other.release());
    return *this;
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() { reset(); }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  void reset(T* owned = nullptr) {
    if (T* old = std::exchange(p_, owned)) g_object_unref(old);
  }

 private:
  T* p_ = nullptr;
};

// Calls Free on what a GPtr holds.
template <auto Free>
struct GFreer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

// Sole owner of a value released by Free: g_free, g_bytes_unref, a boxed
// type's unref function, ...
template <class T, auto Free>
using GPtr = std::unique_ptr<T, GFreer<Free>>;

using GCharPtr = GPtr<char, g_free>;
using GBytesPtr = GPtr<GBytes, g_bytes_unref>;

// The error out-parameter of a GLib call.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() { g_clear_error(&error_); }

  GError** out() {
    g_clear_error(&error_);
    return &error_;
  }
  std::string text() const { return error_ && error_->message ? error_->message : "unknown error"; }
  bool matches(GQuark domain, int code) const { return g_error_matches(error_, domain, code); }

 private:
  GError* error_ = nullptr;
};

}  // namespace buildloft::platform::gtk
