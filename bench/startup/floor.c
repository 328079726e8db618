/* Needs GTK 3 and webkit2gtk-4.1. The start-up floor: one window, one web view, one page.
 * Like a test build of the client, it lets a certificate through for its host after a TLS error
 * and loads the page again, so that both pay the same round trips. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gboolean on_tls_errors(WebKitWebView* view, char* failing_uri, GTlsCertificate* certificate,
                              GTlsCertificateFlags errors, gpointer data) {
  (void)errors;
  (void)data;
  GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, NULL);
  if (!uri) return FALSE;
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate,
                                                    g_uri_get_host(uri));
  g_uri_unref(uri);
  webkit_web_view_load_uri(view, failing_uri);
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: %s URL\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 640);
  GtkWidget* view = webkit_web_view_new();
  g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
