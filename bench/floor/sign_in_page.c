/*
 * The least a GTK 3 + WebKitGTK 4.1 program does for a browser sign-in: a
 * page asks its program for a sign-in window; the program opens a window on
 * the portal's authorize address, notices the navigation to the callback in
 * decide-policy, closes the window and tells the page.  The page times each
 * round from its request to being told, and prints the times when done:
 * "runs [ms, ...]".
 *
 * Like a test build of the application, it reaches the portal through a
 * CONNECT proxy on 127.0.0.1 that tunnels host:443 to the fake's port, and
 * allows the fake's certificate for the host once it verifies against the
 * test authority.
 *
 *   sign_in_page --route HOST=PORT --ca FILE --runs N [--settle MS]
 *                one unmeasured round, then N measured ones, each begun MS
 *                milliseconds (default 500) after the last window is gone
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

/* Matched as a prefix, so the query with the code and state may follow it. */
#define CALLBACK_PREFIX "quorlenix-buildloft://auth/callback"
#define AUTHORIZE_PATH "/api/browser-sso/authorize"

/* The route is set from the arguments before the proxy threads start and does not change
   afterwards, so they read it without a lock. */
static char *route_host;
static int route_port;
static int runs = 5;
static int settle_ms = 500;

static GtkWidget *main_view;
/* NULL while no sign-in window is open; both message branches and the callback handler rely on
   that. */
static GtkWidget *sign_in_window;
/* The page's unanswered "settled" request. It is set together with closed_context in on_message
   and cleared together with it in answer_closed. */
static WebKitScriptMessageReply *closed_reply;
static JSCContext *closed_context;

/* The proxy: one thread per client, as the application's test proxy. */

static int send_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    /* MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
       whole program. A partial send goes round again: 10,000 of 16,384 bytes taken leaves 6,384. */
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* Copies in both directions on one thread until both have ended or one fails. The caller closes
   the sockets. */
static void relay(int a, int b) {
  int open[2] = {1, 1};
  char buf[16384];
  while (open[0] || open[1]) {
    struct pollfd fds[2] = {{a, (short)(open[0] ? POLLIN : 0), 0}, {b, (short)(open[1] ? POLLIN : 0), 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; i++) {
      /* poll reports hang-ups and errors even for a socket asked for no events, so a finished
         direction must be skipped by its own flag. For an open one, a hang-up still leads to recv,
         which delivers the remaining bytes and then the end. */
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) {
        open[i] = 0;
        /* Passes the end of data on while the opposite direction keeps flowing, so an answer still
           under way is not cut off. */
        shutdown(to, SHUT_WR);
      } else if (send_all(to, buf, (size_t)n) != 0) {
        return;
      }
    }
  }
}

static void *serve_client(void *arg) {
  /* The descriptor travels inside the pointer itself, so nothing has to be freed. This thread owns
     it and closes it at the end. */
  int client = (int)(intptr_t)arg;
  /* 8,192 bytes of request head and one for the zero that strstr needs. */
  char head[8193];
  size_t len = 0;
  char *end = NULL;
  /* A head may arrive in several parts. If the client stops or the buffer fills before the blank
     line, end stays NULL and the connection is closed without an answer. */
  while (!end && len < sizeof head - 1) {
    ssize_t n = recv(client, head + len, sizeof head - 1 - len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += (size_t)n;
    head[len] = 0;
    end = strstr(head, "\r\n\r\n");
  }
  if (end) {
    char target[512];
    /* The space after the port makes the match exact: host:4430 does not pass as host:443. */
    snprintf(target, sizeof target, "CONNECT %s:443 ", route_host);
    if (g_ascii_strncasecmp(head, target, strlen(target)) != 0) {
      static const char refused[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(client, refused, sizeof refused - 1);
    } else {
      int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      /* The tunnel leads to the fake on loopback whatever the host name would resolve to. */
      struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)route_port)};
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (upstream >= 0 && connect(upstream, (struct sockaddr *)&addr, sizeof addr) == 0) {
        static const char ok[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
        /* The client may have sent tunnel bytes along with its head. With 120 bytes read and a
           head of 100, the other 20 must go upstream before the relay starts, or the TLS handshake
           would lose its beginning. */
        size_t rest = len - (size_t)(end + 4 - head);
        if (send_all(client, ok, sizeof ok - 1) == 0 && (rest == 0 || send_all(upstream, end + 4, rest) == 0))
          relay(client, upstream);
      }
      if (upstream >= 0) close(upstream);
    }
  }
  close(client);
  return NULL;
}

static void *accept_clients(void *arg) {
  int listener = (int)(intptr_t)arg;
  for (;;) {
    int c = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return NULL;
    }
    pthread_t t;
    pthread_create(&t, NULL, serve_client, (void *)(intptr_t)c);
    /* Nobody joins these threads, so detaching lets their resources go when they end. */
    pthread_detach(t);
  }
}

static int start_proxy(void) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  /* The port is left at 0, so the kernel picks a free one and getsockname reports it. A bound port
     is not 0, which leaves 0 free to mean failure. */
  struct sockaddr_in addr = {.sin_family = AF_INET};
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, (struct sockaddr *)&addr, &len) != 0)
    return 0;
  pthread_t t;
  pthread_create(&t, NULL, accept_clients, (void *)(intptr_t)listener);
  pthread_detach(t);
  return ntohs(addr.sin_port);
}

/* The certificate the fake shows for the host, verified against the CA. */
static GTlsCertificate *checked_certificate(const char *ca_file) {
  GError *error = NULL;
  GTlsDatabase *database = g_tls_file_database_new(ca_file, &error);
  if (!database) {
    fprintf(stderr, "%s\n", error->message);
    exit(1);
  }
  GSocketClient *client = g_socket_client_new();
  GSocketConnection *connection = g_socket_client_connect_to_host(client, "127.0.0.1", (guint16)route_port, NULL, &error);
  GSocketConnectable *identity = g_network_address_new(route_host, 443);
  GIOStream *tls = connection ? g_tls_client_connection_new(G_IO_STREAM(connection), identity, &error) : NULL;
  GTlsCertificate *cert = NULL;
  if (tls) {
    /* The test authority must be in place before the handshake, which otherwise would verify
       against the system's authorities. */
    g_tls_connection_set_database(G_TLS_CONNECTION(tls), database);
    if (g_tls_connection_handshake(G_TLS_CONNECTION(tls), NULL, &error)) {
      cert = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls));
      /* The certificate belongs to the connection released below, so it needs a reference of its
         own, which passes to the caller. */
      if (cert) g_object_ref(cert);
      g_io_stream_close(tls, NULL, NULL);
    }
    g_object_unref(tls);
  }
  if (!cert) {
    fprintf(stderr, "no trusted certificate for %s: %s\n", route_host, error ? error->message : "no connection");
    exit(1);
  }
  g_object_unref(identity);
  if (connection) g_object_unref(connection);
  g_object_unref(client);
  g_object_unref(database);
  return cert;
}

/* The sign-in window. */

static void dead_end(WebKitURISchemeRequest *request, gpointer user_data) {
  (void)user_data;
  /* decide_policy stops the callback navigation before it loads; a request that does reach this
     scheme ends in an error instead of a page. */
  GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "not a page");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

static gboolean answer_closed(gpointer data) {
  (void)data;
  /* A timer may find the request already answered, and then does nothing. Returning
     G_SOURCE_REMOVE makes the timer run once. */
  if (closed_reply) {
    JSCValue *none = jsc_value_new_null(closed_context);
    webkit_script_message_reply_return_value(closed_reply, none);
    g_object_unref(none);
    webkit_script_message_reply_unref(closed_reply);
    g_object_unref(closed_context);
    closed_reply = NULL;
    closed_context = NULL;
  }
  return G_SOURCE_REMOVE;
}

static void on_sign_in_destroyed(GtkWidget *widget, gpointer data) {
  (void)widget;
  (void)data;
  sign_in_window = NULL;
  /* Whichever comes last, the end of the window or the page's "settled" request, starts the wait.
     If the page has not asked yet, on_message starts it. */
  if (closed_reply) g_timeout_add(settle_ms, answer_closed, NULL);
}

static gboolean decide_policy(WebKitWebView *view, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                              gpointer data) {
  (void)view;
  (void)data;
  /* A response decision is not a navigation decision, so the cast below would not fit it. FALSE
     leaves the default handling in place. */
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction *action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!g_str_has_prefix(uri, CALLBACK_PREFIX)) return FALSE;
  webkit_policy_decision_ignore(decision);
  /* gtk_window_close delivers its delete event later from the main loop, so the view is not
     destroyed inside its own signal handler. The event then reaches sign_in_delete and
     on_sign_in_destroyed. */
  if (sign_in_window) gtk_window_close(GTK_WINDOW(sign_in_window));
  /* Resolves the promise the page waits on. The measured time therefore ends when the page is
     told, and the settling wait stays outside it. */
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(main_view), "window.signedIn();", -1, NULL, NULL, NULL, NULL,
                                      NULL);
  return TRUE;
}

static gboolean sign_in_delete(GtkWidget *widget, GdkEvent *event, gpointer data) {
  (void)event;
  (void)data;
  gtk_widget_destroy(widget);
  return TRUE;
}

static void open_sign_in(void) {
  /* In the format string %% stands for one percent sign, so redirect_uri carries CALLBACK_PREFIX
     in encoded form. */
  char *authorize = g_strdup_printf(
      "https://%s" AUTHORIZE_PATH
      "?client_id=quorlenix-buildloft&redirect_uri=quorlenix-buildloft%%3A%%2F%%2Fauth%%2Fcallback"
      "&response_type=code&code_challenge_method=S256&code_challenge=%s&state=%s",
      route_host, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "af0ifjsldkj-floor-state-0000000000000000000");
  /* The view uses the default web context, and so shares the proxy and the allowed certificate
     that main sets up there. */
  GtkWidget *view = webkit_web_view_new();
  sign_in_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(sign_in_window), "Sign in to your Quorlenix account");
  gtk_window_set_default_size(GTK_WINDOW(sign_in_window), 560, 780);
  gtk_window_set_position(GTK_WINDOW(sign_in_window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(sign_in_window), view);
  /* Connected before the load, so the callback navigation cannot come before its handler. */
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), NULL);
  g_signal_connect(sign_in_window, "delete-event", G_CALLBACK(sign_in_delete), NULL);
  g_signal_connect(sign_in_window, "destroy", G_CALLBACK(on_sign_in_destroyed), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), authorize);
  gtk_widget_show(view);
  gtk_widget_show(sign_in_window);
  gtk_window_present(GTK_WINDOW(sign_in_window));
  g_free(authorize);
}

/* The main page. */

static const char page_template[] =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title></head>"
    "<body><p>floor</p><script>\n"
    "const port = window.webkit.messageHandlers.floor;\n"
    "(async () => {\n"
    "  const times = [];\n"
    "  for (let i = 0; i <= %d; i++) {\n"
    "    await port.postMessage('settled');\n"
    "    const told = new Promise((resolve) => { window.signedIn = resolve; });\n"
    "    const start = performance.now();\n"
    "    await port.postMessage('sign-in');\n"
    "    await told;\n"
    "    if (i > 0) times.push(performance.now() - start);\n"
    "  }\n"
    "  await port.postMessage('settled');\n"
    "  port.postMessage('runs ' + JSON.stringify(times));\n"
    "})();\n"
    "</script></body></html>";

static void serve(WebKitURISchemeRequest *request, gpointer user_data) {
  (void)user_data;
  /* The page counts from 0 up to and including runs and drops round 0: 5 runs open 6 windows. */
  char *html = g_strdup_printf(page_template, runs);
  gsize len = strlen(html);
  /* The stream takes over the text and frees it with g_free once it is finished with it. */
  GInputStream *stream = g_memory_input_stream_new_from_data(html, (gssize)len, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)len, "text/html");
  g_object_unref(stream);
}

static gboolean on_message(WebKitUserContentManager *ucm, JSCValue *value, WebKitScriptMessageReply *reply,
                           gpointer user_data) {
  (void)ucm;
  (void)user_data;
  char *text = jsc_value_to_string(value);
  JSCValue *none = jsc_value_new_null(jsc_value_get_context(value));
  if (strcmp(text, "sign-in") == 0) {
    if (!sign_in_window) open_sign_in();
    /* Answered as soon as the window is open; the end of the sign-in reaches the page separately
       through window.signedIn. */
    webkit_script_message_reply_return_value(reply, none);
  } else if (strcmp(text, "settled") == 0) {
    /* Answered once no sign-in window is left, and MS later. */
    closed_reply = webkit_script_message_reply_ref(reply);
    /* The answer is given after this handler has returned, so both the reply and the context that
       makes its value need references. */
    closed_context = g_object_ref(jsc_value_get_context(value));
    /* The page asks right after being told, when the window may still be closing. In that case the
       destroy handler starts the timer. */
    if (!sign_in_window) g_timeout_add(settle_ms, answer_closed, NULL);
  } else {
    webkit_script_message_reply_return_value(reply, none);
    if (strncmp(text, "runs ", 5) == 0) {
      printf("%s\n", text);
      fflush(stdout);
      gtk_main_quit();
    }
  }
  g_object_unref(none);
  g_free(text);
  return TRUE;
}

int main(int argc, char **argv) {
  const char *ca_file = NULL;
  /* Options are read in pairs, so a last option without a value is ignored. */
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--route") == 0) {
      char *eq = strchr(argv[i + 1], '=');
      if (!eq) break;
      route_host = g_strndup(argv[i + 1], (gsize)(eq - argv[i + 1]));
      /* For example, portal.test=8443 gives the host portal.test and port 8443. Text that is not a
         number gives 0, which the check below refuses. */
      route_port = atoi(eq + 1);
    } else if (strcmp(argv[i], "--ca") == 0) {
      ca_file = argv[i + 1];
    } else if (strcmp(argv[i], "--runs") == 0) {
      runs = atoi(argv[i + 1]);
    } else if (strcmp(argv[i], "--settle") == 0) {
      settle_ms = atoi(argv[i + 1]);
    }
  }
  if (!route_host || route_port <= 0 || !ca_file || runs < 1) {
    fprintf(stderr, "usage: sign_in_page --route HOST=PORT --ca FILE --runs N [--settle MS]\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "cannot open display\n");
    return 1;
  }

  WebKitWebContext *context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);
  webkit_web_context_register_uri_scheme(context, "quorlenix-buildloft", dead_end, NULL, NULL);
  int proxy_port = start_proxy();
  if (proxy_port == 0) {
    fprintf(stderr, "cannot start the proxy\n");
    return 1;
  }
  char *proxy = g_strdup_printf("http://127.0.0.1:%d", proxy_port);
  WebKitNetworkProxySettings *settings = webkit_network_proxy_settings_new(proxy, NULL);
  /* Web traffic of this context goes through the proxy, which answers 403 to a CONNECT for another
     host or port. */
  webkit_website_data_manager_set_network_proxy_settings(webkit_web_context_get_website_data_manager(context),
                                                         WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
  g_free(proxy);
  /* Blocks until the handshake is done, before the main loop runs, so the exception for the host
     exists before a sign-in window can open. */
  GTlsCertificate *cert = checked_certificate(ca_file);
  webkit_web_context_allow_tls_certificate_for_host(context, cert, route_host);
  g_object_unref(cert);

  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  /* The signal is connected before the handler is registered, so no message from the page can
     arrive unheard. */
  g_signal_connect(ucm, "script-message-with-reply-received::floor", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "floor", NULL);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 700);
  /* Closing the main window early ends the loop too, and then no "runs" line is printed. */
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  main_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL));
  gtk_container_add(GTK_CONTAINER(window), main_view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(main_view), "floor://localhost/index.html");
  gtk_widget_show_all(window);

  gtk_main();
  return 0;
}
