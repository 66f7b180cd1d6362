// The web context and the program's two URL schemes: packaged pages and local assets.
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>

#include "core/runtime_root.hpp"
#include "platform/gtk/desktop_impl.hpp"

namespace buildloft::platform::gtk {

namespace {

// Sets up the web context and registers three schemes on it, each with a callback that casts its
// user data back to the GtkDesktop and forwards the request. Packaged pages are answered from
// memory, while assets are streamed from an open descriptor through FileSlice; both paths end in
// finish_request, which builds the response. The schemes are registered with a bare `this` and no
// destroy notify, so the desktop must outlive any request the context can still deliver.
constexpr const char* kAssetScheme = "asset";
constexpr const char* kCallScheme = "ipc";

// A stream of one slice of an open file, read with pread. GInputStream runs
// these blocking reads on its worker threads, never on the GTK thread.
struct FileSlice {
  // Must stay the first member: the code casts between GInputStream* and FileSlice* in both
  // directions.
  GInputStream parent;
  // Owned by the stream; -1 once closed or before one is handed in.
  int fd;
  // Absolute position in the file of the next read.
  guint64 offset;
  // Bytes of the slice not yet delivered; 0 makes the next read report the end.
  guint64 left;
};
struct FileSliceClass {
  GInputStreamClass parent_class;
};

// Generates file_slice_get_type and file_slice_parent_class, and calls file_slice_init and
// file_slice_class_init by exactly those names.
G_DEFINE_TYPE(FileSlice, file_slice, G_TYPE_INPUT_STREAM)

gssize file_slice_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<FileSlice*>(stream);
  // Keeps a read inside the slice: a 65536-byte buffer with 1000 bytes left asks for 1000. The
  // comparison is made in 64 bits, so a large remainder is not cut before it is compared.
  count = static_cast<gsize>(std::min<guint64>(count, self->left));
  // GIO takes 0 as the end of the stream, which also covers an empty slice.
  if (count == 0 || self->fd < 0) return 0;
  ssize_t n;
  // pread takes an explicit position, so the descriptor's own file offset is neither used nor
  // moved.
  do n = ::pread(self->fd, buffer, count, static_cast<off_t>(self->offset));
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Saved first, because the calls that build the message may change errno.
    const int e = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(e), "%s (os error %d)", std::strerror(e), e);
    return -1;
  }
  // A file that shrank ends the body early.
  self->left = n == 0 ? 0 : self->left - static_cast<guint64>(n);
  // With offset 100 and 50 left, a read of 30 bytes leaves offset 130 and 20 left.
  self->offset += static_cast<guint64>(n);
  return n;
}

// Runs from both close and finalize, so it must be repeatable: resetting to -1 keeps the second
// run from closing a number that has since been given to another file.
void file_slice_release(FileSlice* self) {
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
}

gboolean file_slice_close(GInputStream* stream, GCancellable*, GError**) {
  file_slice_release(reinterpret_cast<FileSlice*>(stream));
  return TRUE;
}

void file_slice_finalize(GObject* object) {
  file_slice_release(reinterpret_cast<FileSlice*>(object));
  // The parent's finalize goes last, after this type's own fields are done with.
  G_OBJECT_CLASS(file_slice_parent_class)->finalize(object);
}

void file_slice_class_init(FileSliceClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = file_slice_finalize;
  // Only the blocking read is supplied; the base class builds its asynchronous reads on top of it.
  G_INPUT_STREAM_CLASS(klass)->read_fn = file_slice_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = file_slice_close;
}

// GObject zero-fills a new instance, and 0 is a valid descriptor; without -1, a stream released
// before getting its file would close descriptor 0.
void file_slice_init(FileSlice* self) { self->fd = -1; }

// Takes over `fd`.
GInputStream* file_slice_new(UniqueFd fd, std::uint64_t offset, std::uint64_t length) {
  auto* self = static_cast<FileSlice*>(g_object_new(file_slice_get_type(), nullptr));
  self->fd = fd.release();
  self->offset = offset;
  self->left = length;
  return G_INPUT_STREAM(self);
}

// The response keeps its own reference to the stream, so callers may drop theirs on return.
// `length` is the body size announced to WebKit and has to agree with what the stream delivers.
void finish_request(WebKitURISchemeRequest* request, int status,
                    const std::vector<std::pair<std::string, std::string>>& header_list, GInputStream* stream,
                    gint64 length) {
  const GObjectRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream, length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  // The response takes the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appending instead of replacing keeps headers that occur more than once.
  for (const auto& [k, v] : header_list) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void call_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkDesktop*>(data)->on_call_request(request);
}

void scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkDesktop*>(data)->on_scheme_request(request);
}

void asset_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkDesktop*>(data)->on_asset_request(request);
}

}  // namespace

namespace {

// Answers with `body` itself: the stream reads the container it was moved into.
template <class Body>
void finish_with_body(WebKitURISchemeRequest* request, int status,
                      const std::vector<std::pair<std::string, std::string>>& headers, Body&& moved) {
  // Moved to the heap before data() is taken, because WebKit reads the stream after this function
  // has returned and the address must not change until then.
  auto* body = new std::remove_cvref_t<Body>(std::forward<Body>(moved));
  const gsize size = body->size();
  // The container is deleted when the last reference to the bytes goes. An empty body may have a
  // null data(), which GLib accepts with size 0.
  const GBytesPtr bytes(g_bytes_new_with_free_func(
      body->data(), size, [](gpointer p) { delete static_cast<std::remove_cvref_t<Body>*>(p); }, body));
  const GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  finish_request(request, status, headers, stream.get(), static_cast<gint64>(size));
}

}  // namespace

void finish_scheme_request(WebKitURISchemeRequest* request, PageResponse r) {
  finish_with_body(request, r.status, r.headers, std::move(r.body));
}

void finish_scheme_request(WebKitURISchemeRequest* request, int status,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::vector<std::uint8_t> body) {
  finish_with_body(request, status, headers, std::move(body));
}

void GtkDesktop::create_web_context() {
  // With no data folder configured WebKit picks its default places, and cache_dir is then not used
  // either.
  GObjectRef<WebKitWebsiteDataManager> data(
      config_.data_dir.empty()
          ? webkit_website_data_manager_new(nullptr)
          : webkit_website_data_manager_new("base-data-directory", config_.data_dir.c_str(), "base-cache-directory",
                                            config_.cache_dir.c_str(), nullptr));
  // The data manager can only be given at construction, hence g_object_new with the property.
  context_.reset(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), nullptr)));
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // Secure keeps WebKit from treating the scheme as insecure content; CORS-enabled lets pages of
  // another origin send it cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.packaged_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.packaged_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  webkit_web_context_register_uri_scheme(context_.get(), config_.packaged_scheme.c_str(), scheme_cb, this, nullptr);
  webkit_web_context_register_uri_scheme(context_.get(), kAssetScheme, asset_scheme_cb, this, nullptr);
  // Large calls post their text here (see windows.cpp).
  webkit_security_manager_register_uri_scheme_as_secure(security, kCallScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kCallScheme);
  webkit_web_context_register_uri_scheme(context_.get(), kCallScheme, call_scheme_cb, this, nullptr);
  // Video and audio of program pages come from the media origin: the web
  // view's media player reads no custom scheme. Without it they fall back to asset:.
  if (auto media = MediaOrigin::open(assets_))
    media_ = std::move(*media);
  else
    append_log_line(media.error());
#ifdef BUILDLOFT_TEST_HOOKS
  if (config_.test_network) route_web_views_to_loopback(context_.get(), data.get(), config_);
#endif
}

void GtkDesktop::on_scheme_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  finish_scheme_request(request, config_.serve_packaged(uri ? uri : ""));
}

void GtkDesktop::on_asset_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // A missing header is passed on as nullopt, distinct from a header that is present but empty.
  const char* range = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
  AssetResponse r =
      serve_asset(assets_, uri ? uri : "", range ? std::optional<std::string_view>(range) : std::nullopt);
  // The file is streamed from the descriptor that was checked, one bounded read at a time.
  const gint64 length = r.file ? static_cast<gint64>(r.length) : 0;
  // The length is computed above because this line moves the file out of `r`. An answer with
  // offset 100 and length 50 streams bytes 100 to 149; one without a file gets an empty stream, so
  // only its status and headers matter.
  const GObjectRef<GInputStream> stream(r.file ? file_slice_new(std::move(r.file), r.offset, r.length)
                                               : g_memory_input_stream_new());
  finish_request(request, r.status, r.headers, stream.get(), length);
}

}  // namespace buildloft::platform::gtk
