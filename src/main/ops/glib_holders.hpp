#pragma once

#include <glib-object.h>

#include <memory>

// Owning holders for GLib and GObject resources, so that no unref pairs are written by hand.
// A holder may move between threads; the object it holds keeps its own thread rules.
namespace mz::ops {

struct ObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <typename T>
using ObjectRef = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const noexcept { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct CharFree {
    void operator()(gchar* text) const noexcept { g_free(text); }
};
using CharPtr = std::unique_ptr<gchar, CharFree>;

// Fills an ErrorPtr through the GError** out-parameter of a GLib call.
class ErrorOut {
  public:
    explicit ErrorOut(ErrorPtr& target) : target_(target) {}
    ErrorOut(const ErrorOut&) = delete;
    ErrorOut& operator=(const ErrorOut&) = delete;
    ~ErrorOut() { target_.reset(raw_); }
    operator GError**() noexcept { return &raw_; }

  private:
    ErrorPtr& target_;
    GError* raw_ = nullptr;
};

}  // namespace mz::ops
