// The web context and the program's two URL schemes: packaged pages and local assets.
#include <webkit2/webkit2.h>

#include "platform/gtk/desktop_impl.hpp"

namespace buildloft::platform::gtk {

namespace {

constexpr const char* kAssetScheme = "asset";

void finish_request(WebKitURISchemeRequest* request, PageResponse r) {
  const gsize size = r.body.size();
  auto* body = new std::string(std::move(r.body));
  const GBytesPtr bytes(
      g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body));
  const GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  const GObjectRef<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(r.status), nullptr);
  // The response takes the headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkDesktop*>(data)->on_scheme_request(request);
}

void asset_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkDesktop*>(data)->on_asset_request(request);
}

}  // namespace

void GtkDesktop::create_web_context() {
  GObjectRef<WebKitWebsiteDataManager> data(
      config_.data_dir.empty()
          ? webkit_website_data_manager_new(nullptr)
          : webkit_website_data_manager_new("base-data-directory", config_.data_dir.c_str(), "base-cache-directory",
                                            config_.cache_dir.c_str(), nullptr));
  context_.reset(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), nullptr)));
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.packaged_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.packaged_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  webkit_web_context_register_uri_scheme(context_.get(), config_.packaged_scheme.c_str(), scheme_cb, this, nullptr);
  webkit_web_context_register_uri_scheme(context_.get(), kAssetScheme, asset_scheme_cb, this, nullptr);
}

void GtkDesktop::on_scheme_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  finish_request(request, config_.serve_packaged(uri ? uri : ""));
}

void GtkDesktop::on_asset_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
  finish_request(request, serve_asset(assets_, uri ? uri : "",
                                      range ? std::optional<std::string_view>(range) : std::nullopt));
}

}  // namespace buildloft::platform::gtk
