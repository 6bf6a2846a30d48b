// Owning holders for GLib, GObject and WebKit handles. Private to the shell.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace qhv::shell::detail {

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const {
        if (p) Free(p);
    }
};

struct ObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

// One reference to a GObject (JSCValue, GInputStream, GdkPixbuf, ...).
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, Freer<GError, g_error_free>>;
using BytesPtr = std::unique_ptr<GBytes, Freer<GBytes, g_bytes_unref>>;
using UriPtr = std::unique_ptr<GUri, Freer<GUri, g_uri_unref>>;

}  // namespace qhv::shell::detail
