#pragma once
// Owning handles for GLib's reference-counted and g_malloc'd values, so that every release sits in one destructor.
#include <glib-object.h>

#include <string>
#include <utility>

namespace velmora::platform::lx {

// A plain function (a captureless lambda with +) as a signal handler; G_CALLBACK is a macro and cannot take a
// lambda with commas.
template <class Fn>
GCallback as_callback(Fn* fn) {
  return reinterpret_cast<GCallback>(fn);
}

template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns ("transfer full").
  static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
  // Takes a reference of our own ("transfer none"); a floating reference is sunk.
  static GObjectPtr retain(T* object) {
    if (object) g_object_ref_sink(object);
    return GObjectPtr(object);
  }
  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() { reset(); }

  void reset() {
    if (object_) g_object_unref(std::exchange(object_, nullptr));
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit GObjectPtr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

class GErrorPtr {
 public:
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() {
    if (error_) g_error_free(error_);
  }
  GError** out() { return &error_; }
  GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  std::string message() const { return error_ && error_->message ? error_->message : "unknown error"; }

 private:
  GError* error_ = nullptr;
};

class GCharPtr {
 public:
  explicit GCharPtr(gchar* text = nullptr) : text_(text) {}
  GCharPtr(const GCharPtr&) = delete;
  GCharPtr& operator=(const GCharPtr&) = delete;
  ~GCharPtr() { g_free(text_); }
  const gchar* get() const { return text_; }
  std::string str() const { return text_ ? text_ : ""; }
  explicit operator bool() const { return text_ != nullptr; }

 private:
  gchar* text_;
};

// A GVariant reference; floating references are sunk on construction.
class GVariantPtr {
 public:
  explicit GVariantPtr(GVariant* value = nullptr) : value_(value ? g_variant_ref_sink(value) : nullptr) {}
  GVariantPtr(const GVariantPtr&) = delete;
  GVariantPtr& operator=(const GVariantPtr&) = delete;
  GVariantPtr(GVariantPtr&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  ~GVariantPtr() {
    if (value_) g_variant_unref(value_);
  }
  GVariant* get() const { return value_; }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  GVariant* value_;
};

}  // namespace velmora::platform::lx
