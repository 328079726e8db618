// Needs GTK 3.24 and webkit2gtk-4.1 2.40 or later.
#include "shell/gtk/compat.h"

namespace shell::gtk::compat {

void evaluate(WebKitWebView* view, const std::string& script) {
  // The byte count comes from the string itself rather than from a NUL search; with no world,
  // source URI, cancellable or callback, the script runs in the page's own world and its result
  // and errors are dropped.
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void call_in_world(WebKitWebView* view, const char* world, const char* body, GVariant* arguments) {
  // A length of -1 makes WebKit read `body` up to its NUL; with no callback, the function's return
  // value and any exception it throws are discarded.
  webkit_web_view_call_async_javascript_function(view, body, -1, arguments, world, nullptr, nullptr,
                                                 nullptr, nullptr);
}

bool register_reply_channel(WebKitUserContentManager* manager, const char* name,
                            const char* world) {
  return webkit_user_content_manager_register_script_message_handler_with_reply(manager, name,
                                                                                world);
}

std::optional<std::string> message_text(MessageValue value) {
  // A null value or any non-string (a number, an object, undefined) gives nothing rather than a
  // coerced text.
  if (!value || !jsc_value_is_string(value)) return std::nullopt;
  // jsc_value_to_string returns a new allocation owned by the caller, so it is copied into `out`
  // before g_free.
  char* text = jsc_value_to_string(value);
  if (!text) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

void reply_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  // The string value is made in the message's own context; only this local reference is released
  // after the reply is given it.
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

bool set_download_destination(WebKitDownload* download, const std::string& path) {
  // A relative path, or one GLib cannot convert, yields null, and then no destination is set.
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return false;
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return true;
}

void allow_certificate(WebKitWebView* view, GTlsCertificate* certificate, const char* host) {
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate,
                                                    host);
}

void finish_scheme_request(WebKitURISchemeRequest* request, int status,
                           const std::string& content_type, const std::string& body) {
  // The body's bytes go into a GBytes that the stream references, so the local reference can be
  // dropped right away.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  // The status is passed as an unsigned number and no reason phrase is set.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // The whole value: WebKit takes the MIME type and the charset from it.
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Only the local reference is released here, after the request has been finished with the
  // response.
  g_object_unref(response);
}

}  // namespace shell::gtk::compat
