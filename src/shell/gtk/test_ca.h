// Needs GTK 3.24 and webkit2gtk-4.1. Test builds only: the web view's trust in the test CA.
#pragma once

#if VX_TEST_SEAMS
#include <webkit2/webkit2.h>

#include <string>

namespace shell::gtk::test_ca {

// Test builds trust their test CA too: a certificate it signed is let through for its host.
// WebKit takes no trust store of ours, only single certificates, and learns them from failed
// loads (load-failed-with-tls-errors) -- except that it connects to a load's server before the
// load itself, and a load that meets that early connection's refusal fails as merely cancelled.
// So before each load it starts, the shell makes a handshake of its own against the test CA and
// lets the server's certificate through first (`trust_server`); navigations the page starts go
// through the TLS-error handler (`on_tls_errors`).

// Lets the certificate of `uri`'s https server through for `view` when the test CA vouches for it.
void trust_server(WebKitWebView* view, const std::string& uri);

// The view's load-failed-with-tls-errors handler: a navigation the page started, to a server
// whose certificate is not let through yet.
gboolean on_tls_errors(WebKitWebView* view, char* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags errors, gpointer);

}  // namespace shell::gtk::test_ca
#endif
