#pragma once

#include <glib-object.h>

#include <utility>

// Small owners for GLib and GObject resources. A holder may move between threads; the resource it
// holds keeps its own thread rules.
namespace mz::platform {

// Holds one owned reference to a GLib resource and gives it back with `Unref` on destruction:
// g_object_unref for a GObject (the default), or the type's own function (g_bytes_unref,
// soup_message_headers_unref, g_error_free, g_free, ...).
template <class T, auto Unref = &g_object_unref>
class GRef {
  public:
    GRef() = default;
    // Takes over a reference the caller owns (a "transfer full" return value).
    static GRef adopt(T* object) noexcept { return GRef(object); }
    // Adds a reference of its own to a GObject somebody else owns.
    static GRef share(T* object) noexcept requires(Unref == &g_object_unref) {
        if (object) g_object_ref(object);
        return GRef(object);
    }
    GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GRef& operator=(GRef&& other) noexcept {
        if (this != &other) reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef() { reset(); }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Gives the reference to the caller (for a call that takes ownership, "transfer full").
    [[nodiscard]] T* release() noexcept { return std::exchange(object_, nullptr); }
    void reset(T* object = nullptr) noexcept {
        if (object_) Unref(object_);
        object_ = object;
    }

  private:
    explicit GRef(T* object) noexcept : object_(object) {}
    T* object_ = nullptr;
};

using GErrorRef = GRef<GError, &g_error_free>;
using GCharsRef = GRef<gchar, &g_free>;

// Fills a GErrorRef through the GError** out-parameter of a GLib call:
// `call(..., ErrorOut(error))`; the error is in place once the full expression has ended.
class ErrorOut {
  public:
    explicit ErrorOut(GErrorRef& target) noexcept : target_(target) {}
    ErrorOut(const ErrorOut&) = delete;
    ErrorOut& operator=(const ErrorOut&) = delete;
    ~ErrorOut() { target_.reset(raw_); }
    operator GError**() noexcept { return &raw_; }

  private:
    GErrorRef& target_;
    GError* raw_ = nullptr;
};

// A signal handler that is disconnected when this goes away (unless the instance went first).
class SignalConnection {
  public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, gulong id) noexcept : instance_(instance), id_(id) {
        g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
    }
    SignalConnection(SignalConnection&& other) noexcept { *this = std::move(other); }
    SignalConnection& operator=(SignalConnection&& other) noexcept {
        if (this != &other) {
            disconnect();
            if (other.instance_) {
                g_object_remove_weak_pointer(G_OBJECT(other.instance_), &other.instance_);
                instance_ = std::exchange(other.instance_, nullptr);
                id_ = std::exchange(other.id_, 0);
                g_object_add_weak_pointer(G_OBJECT(instance_), &instance_);
            }
        }
        return *this;
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    ~SignalConnection() { disconnect(); }

    void disconnect() noexcept {
        if (instance_) {
            g_signal_handler_disconnect(instance_, id_);
            g_object_remove_weak_pointer(G_OBJECT(instance_), &instance_);
            instance_ = nullptr;
        }
    }

  private:
    gpointer instance_ = nullptr;
    gulong id_ = 0;
};

}  // namespace mz::platform
