// Needs GTK 3.24 and webkit2gtk-4.1 2.40 or later: the one place that knows API levels.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "webkit2gtk-4.1 2.40 or later is required"
#endif

namespace shell::gtk::compat {

// Evaluates a script in the main frame of the page; the result is not awaited.
void evaluate(WebKitWebView* view, const std::string& script);

// Calls `body` as a function of the main frame's script world `world`, with the arguments of
// `arguments` (an a{sv} dictionary, consumed when floating); the result is not awaited.
void call_in_world(WebKitWebView* view, const char* world, const char* body, GVariant* arguments);

// Registers message channel `name` with replies in script world `world`: its messages arrive as
// "script-message-with-reply-received::{name}", handled by a ReplyHandler.
bool register_reply_channel(WebKitUserContentManager* manager, const char* name, const char* world);
using MessageValue = JSCValue*;
using ReplyHandler = gboolean (*)(WebKitUserContentManager*, MessageValue,
                                  WebKitScriptMessageReply*, gpointer);

// The text a script posted on a message channel; nothing when it posted something other than a
// string.
std::optional<std::string> message_text(MessageValue value);

// Answers one message with a string; `context` is the message value's (jsc_value_get_context).
void reply_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text);

// Download destinations are file URIs in the GTK 3 API and paths in later ones; this takes an
// absolute path, false (nothing set) for a path that has no file URI.
bool set_download_destination(WebKitDownload* download, const std::string& path);

// Lets `certificate` through for `host` in the view's network session.
void allow_certificate(WebKitWebView* view, GTlsCertificate* certificate, const char* host);

// Answers a custom-scheme request with a status, a content type ("type/subtype; charset=...")
// and a body.
void finish_scheme_request(WebKitURISchemeRequest* request, int status,
                           const std::string& content_type, const std::string& body);

}  // namespace shell::gtk::compat
