/*
 * The smallest GTK 3 + WebKitGTK 4.1 program that does what the application
 * does before its first answer: open a window, load a page from a custom
 * scheme, and answer one script message with a reply.  It prints one line
 * when the page has its answer ("answered <ms since main> ms at <unix ms>")
 * and exits.
 *
 *   minimal_page              one round trip, then exit
 *   minimal_page --stay       one round trip, then keep running (memory)
 *   minimal_page --loop N --script FILE [--settle MS]
 *                             one round trip, then (MS milliseconds later) N
 *                             more timed in the page by the function
 *                             expression in FILE, called as (FILE)(call, N)
 *                             and resolving to its figures
 *   minimal_page --loop N --script FILE --big BYTES
 *                             as above, each timed call answered with a text
 *                             of BYTES characters of the Base64 alphabet
 *   minimal_page --automation --stay
 *                             one round trip, then wait for WebKitWebDriver
 *                             (through WEBKIT_INSPECTOR_SERVER) to drive the
 *                             page, as the application's benchmarks drive it
 */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static struct timespec started;
static gboolean stay;
static gboolean automation;

static double wall_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

static double ms_since_start(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - started.tv_sec) * 1e3 + (now.tv_nsec - started.tv_nsec) / 1e6;
}

static const char page_template[] =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title></head>"
    "<body><p>floor</p><script>\n"
    "const port = window.webkit.messageHandlers.floor;\n"
    "const timeCalls = %s;\n"
    "(async () => {\n"
    "  const first = await port.postMessage('platform');\n"
    "  port.postMessage('answered ' + first);\n"
    "  const n = %d;\n"
    "  if (n > 0) {\n"
    "    await new Promise((resolve) => setTimeout(resolve, %d));\n"
    "    const figures = await timeCalls(() => port.postMessage('%s'), n);\n"
    "    port.postMessage('loop ' + JSON.stringify(figures));\n"
    "  }\n"
    "})();\n"
    "</script></body></html>";

static GtkWidget *view;
static int loop_count;
static int settle_ms;
static char *loop_script;
static long big_bytes;

static void serve(WebKitURISchemeRequest *request, gpointer user_data) {
  (void)user_data;
  char *html = g_strdup_printf(page_template, loop_script ? loop_script : "null", loop_count, settle_ms,
                               big_bytes > 0 ? "big" : "platform");
  gsize len = strlen(html);
  GInputStream *stream = g_memory_input_stream_new_from_data(html, (gssize)len, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)len, "text/html");
  g_object_unref(stream);
}

static gboolean on_message(WebKitUserContentManager *ucm, JSCValue *value,
                           WebKitScriptMessageReply *reply, gpointer user_data) {
  (void)ucm;
  (void)user_data;
  char *text = jsc_value_to_string(value);
  if (strcmp(text, "big") == 0) {
    char *big = g_malloc((gsize)big_bytes);
    memset(big, 'Q', (size_t)big_bytes);
    GBytes *bytes = g_bytes_new_take(big, (gsize)big_bytes);
    JSCValue *answer = jsc_value_new_string_from_bytes(jsc_value_get_context(value), bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
  } else if (strcmp(text, "platform") == 0) {
    JSCValue *answer = jsc_value_new_string(jsc_value_get_context(value), "linux");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
  } else {
    webkit_script_message_reply_return_value(reply, jsc_value_new_null(jsc_value_get_context(value)));
    if (strncmp(text, "answered ", 9) == 0) {
      printf("answered %.3f ms at %.3f\n", ms_since_start(), wall_ms());
      fflush(stdout);
      if (!stay && loop_count == 0) gtk_main_quit();
    } else if (strncmp(text, "loop ", 5) == 0) {
      printf("%s\n", text);
      fflush(stdout);
      if (!stay) gtk_main_quit();
    }
  }
  g_free(text);
  return TRUE;
}

static WebKitWebView *automation_view(WebKitAutomationSession *session, gpointer user_data) {
  (void)session;
  (void)user_data;
  return WEBKIT_WEB_VIEW(view);
}

static void automation_started(WebKitWebContext *context, WebKitAutomationSession *session, gpointer user_data) {
  (void)context;
  (void)user_data;
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, "floor");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), NULL);
}

int main(int argc, char **argv) {
  clock_gettime(CLOCK_MONOTONIC, &started);
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--stay") == 0) stay = TRUE;
    else if (strcmp(argv[i], "--automation") == 0) automation = TRUE;
    else if (strcmp(argv[i], "--loop") == 0 && i + 1 < argc) loop_count = atoi(argv[++i]);
    else if (strcmp(argv[i], "--settle") == 0 && i + 1 < argc) settle_ms = atoi(argv[++i]);
    else if (strcmp(argv[i], "--big") == 0 && i + 1 < argc) big_bytes = atol(argv[++i]);
    else if (strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
      GError *error = NULL;
      if (!g_file_get_contents(argv[++i], &loop_script, NULL, &error)) {
        fprintf(stderr, "%s\n", error->message);
        return 1;
      }
    }
  }
  if (loop_count > 0 && !loop_script) {
    fprintf(stderr, "--loop needs --script\n");
    return 1;
  }
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "cannot open display\n");
    return 1;
  }

  WebKitWebContext *context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), NULL);
  }

  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-with-reply-received::floor", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "floor", NULL);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 700);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                 "is-controlled-by-automation", automation, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
  gtk_widget_show_all(window);

  gtk_main();
  return 0;
}
