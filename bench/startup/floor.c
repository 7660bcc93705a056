// The start-up floor: the least a WebKitGTK window of our own can do. It serves
// a one-line page from loopback (in-process, like the app's UI server), opens
// a 1280 x 800 window (the size the app's page gives its own) with the same
// WebKit settings as the app (sandboxed web process) and prints "loaded" once
// the page has finished loading.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char kPage[] = "<!doctype html><title>floor</title><p>floor</p>\n";

static void onRequest(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable* query,
                      gpointer data) {
  (void)server, (void)path, (void)query, (void)data;
  soup_server_message_set_status(msg, 200, NULL);
  soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_STATIC, kPage, sizeof kPage - 1);
}

static void onLoad(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
  (void)view, (void)data;
  if (ev == WEBKIT_LOAD_FINISHED) {
    puts("loaded");
    fflush(stdout);
  }
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  SoupServer* server = soup_server_new(NULL, NULL);
  soup_server_add_handler(server, NULL, onRequest, NULL, NULL);
  GError* err = NULL;
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &err)) {
    fprintf(stderr, "listen: %s\n", err->message);
    return 1;
  }
  GSList* uris = soup_server_get_uris(server);
  char* url = g_uri_to_string(uris->data);

  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_set_sandbox_enabled(ctx, TRUE);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GtkWidget* view = webkit_web_view_new_with_context(ctx);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoad), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  g_free(url);
  return 0;
}
