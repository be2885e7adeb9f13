#pragma once

// Small owners of GLib and GObject references, so that every early return releases what it took.

#include <glib-object.h>

#include <utility>

namespace tirvo::platform::gtk {

// One strong reference to a GObject (or nothing).
template <class T>
class GRef {
  public:
    GRef() = default;
    // Takes over a reference the caller already owns (a "transfer full" result).
    static GRef adopt(T* p) {
        GRef r;
        r.p_ = p;
        return r;
    }
    // Takes a new reference of its own to an object owned by someone else.
    static GRef ref(T* p) {
        if (p) g_object_ref(p);
        return adopt(p);
    }
    GRef(const GRef& o) : p_(o.p_) {
        if (p_) g_object_ref(p_);
    }
    GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GRef& operator=(GRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GRef() {
        if (p_) g_object_unref(p_);
    }

    T* get() const { return p_; }
    T* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

// A GError that frees itself.
class GErrorHolder {
  public:
    GErrorHolder() = default;
    GErrorHolder(const GErrorHolder&) = delete;
    GErrorHolder& operator=(const GErrorHolder&) = delete;
    ~GErrorHolder() {
        if (e_) g_error_free(e_);
    }
    GError** out() { return &e_; }
    GError* get() const { return e_; }
    explicit operator bool() const { return e_ != nullptr; }

  private:
    GError* e_ = nullptr;
};

// A string GLib allocated.
class GCharHolder {
  public:
    explicit GCharHolder(gchar* s = nullptr) : s_(s) {}
    GCharHolder(const GCharHolder&) = delete;
    GCharHolder& operator=(const GCharHolder&) = delete;
    ~GCharHolder() { g_free(s_); }
    const gchar* get() const { return s_; }
    gchar** out() { return &s_; }

  private:
    gchar* s_ = nullptr;
};

}  // namespace tirvo::platform::gtk
