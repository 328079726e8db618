// Needs GTK 3.24 and webkit2gtk-4.1 2.40 or later.
#include "shell/gtk/test_ca.h"

#if VX_TEST_SEAMS
#include <cstdio>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/settings.h"
#include "shell/gtk/compat.h"

namespace shell::gtk::test_ca {
namespace {

// Connect timeout for the probe. The connect call is synchronous, so a probe can block its caller
// for up to this long.
constexpr guint kProbeSeconds = 5;

struct Server {
  std::string host;
  int port;
};

// The https server of `uri` when the test build has a test CA.
std::optional<Server> https_server(const char* uri) {
  // Without a configured test CA file, no URI counts as an https server, so both entry points do
  // nothing.
  if (settings::TEST_CA_FILE.empty()) return std::nullopt;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return std::nullopt;
  std::optional<Server> server;
  if (g_strcmp0(g_uri_get_scheme(parsed), "https") == 0 && g_uri_get_host(parsed)) {
    int port = g_uri_get_port(parsed);
    server = Server{g_uri_get_host(parsed), port > 0 ? port : 443};
  }
  g_uri_unref(parsed);
  return server;
}

// The test CA as a trust store, read once; null (logged) when it cannot be read.
GTlsDatabase* trust_store() {
  // Built on the first call only. A failed read stays null for the rest of the process, so it is
  // logged once and never retried.
  static GTlsDatabase* const database = [] {
    GError* error = nullptr;
    GTlsDatabase* ca = g_tls_file_database_new(std::string(settings::TEST_CA_FILE).c_str(), &error);
    if (!ca) {
      base::log_line(std::string("[shell] test CA: ") + error->message);
      g_error_free(error);
    }
    return ca;
  }();
  return database;
}

void on_probe_event(GSocketClient*, GSocketClientEvent event, GSocketConnectable*,
                    GIOStream* connection, gpointer ca) {
  // Puts the test CA on the probe's TLS connection just before the handshake, so the handshake
  // checks the server against it.
  if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING)
    g_tls_connection_set_database(G_TLS_CONNECTION(connection), static_cast<GTlsDatabase*>(ca));
}

// The certificate `server` presents when the test CA vouches for it under its host name; null
// when the server is unreachable or presents anything else (the load then fails as usual).
GTlsCertificate* certificate_vouched_for(const Server& server) {
  GTlsDatabase* ca = trust_store();
  if (!ca) return nullptr;
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_timeout(client, kProbeSeconds);
  g_socket_client_set_tls(client, TRUE);
  // The CA pointer is passed unowned. The static trust store outlives the client.
  g_signal_connect(client, "event", G_CALLBACK(on_probe_event), ca);
  GError* error = nullptr;
  GSocketConnection* connection = g_socket_client_connect_to_host(
      client, server.host.c_str(), static_cast<guint16>(server.port), nullptr, &error);
  GTlsCertificate* certificate = nullptr;
  // A refused or failed handshake makes the connect call fail, which leaves the certificate null.
  if (connection) {
    // With TLS on, the client returns a TCP wrapper around the TLS stream, and the peer
    // certificate is read from the wrapped stream.
    GIOStream* tls =
        g_tcp_wrapper_connection_get_base_io_stream(G_TCP_WRAPPER_CONNECTION(connection));
    if (G_IS_TLS_CONNECTION(tls))
      certificate = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls));
    // The certificate belongs to the connection released below, so it takes its own reference. The
    // caller unrefs it.
    if (certificate) g_object_ref(certificate);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  } else {
    g_error_free(error);
  }
  g_object_unref(client);
  return certificate;
}

}  // namespace

// Runs the blocking probe before a load the shell starts. It does nothing for non-https URIs or
// without a test CA.
void trust_server(WebKitWebView* view, const std::string& uri) {
  auto server = https_server(uri.c_str());
  if (!server) return;
  if (GTlsCertificate* certificate = certificate_vouched_for(*server)) {
    compat::allow_certificate(view, certificate, server->host.c_str());
    g_object_unref(certificate);
  }
}

// Returning FALSE leaves the failure to WebKit's own handling. TRUE means the certificate was
// allowed and the load restarted.
gboolean on_tls_errors(WebKitWebView* view, char* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags, gpointer) {
  auto server = https_server(failing_uri);
  if (!server) return FALSE;
  GTlsDatabase* ca = trust_store();
  if (!ca) return FALSE;
  GError* error = nullptr;
  GSocketConnectable* identity = g_network_address_new(server->host.c_str(), server->port);
  // Checks the chain against the test CA alone, with the host and port as identity. A certificate
  // the CA signed for another host therefore yields non-zero flags.
  GTlsCertificateFlags flags =
      g_tls_database_verify_chain(ca, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                  identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  g_object_unref(identity);
  if (error) {
    base::log_line(std::string("[shell] test CA: ") + error->message);
    g_error_free(error);
    return FALSE;
  }
  // Non-zero flags are logged in hex, so flags 6 log "0x6", and the load fails as usual. Sixteen
  // bytes hold any 32-bit value in hex.
  if (flags != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(flags));
    base::log_line("[shell] test CA: certificate of " + server->host + " refused (flags 0x" + hex +
                   ")");
    return FALSE;
  }
  compat::allow_certificate(view, certificate, server->host.c_str());
  // Retries the same URI, which now passes because its certificate was allowed.
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

}  // namespace shell::gtk::test_ca
#endif
