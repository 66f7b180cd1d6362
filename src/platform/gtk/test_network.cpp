// Test builds: web views reach stand-in services on loopback under their real
// host names. A CONNECT proxy on 127.0.0.1 tunnels routed host:443 to the
// fake's port and refuses everything else; each routed host's certificate,
// once checked against the test authority, is allowed for that host.
#ifdef BUILDLOFT_TEST_HOOKS

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>
#include <thread>

#include "core/fd.hpp"
#include "platform/gtk/desktop_impl.hpp"

namespace buildloft::platform::gtk {

namespace {

// Starts a proxy on a loopback port the kernel picks, points the web views' data manager at it,
// then fetches and allows each routed host's certificate. One detached thread accepts connections
// and gives each client a thread with its own copy of the routes, so no lock is needed.
// Certificates are fetched straight from the fakes' ports, not through the proxy. This helper
// folds ASCII letters of the requested host only; the route keys are compared as given, so they
// must be lower case to match.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// send may take only part of the data, so the loop drops what was sent and goes on. MSG_NOSIGNAL
// turns a closed peer into an error return; otherwise SIGPIPE could end the whole process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns a connected descriptor that the caller must close, or -1.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until both sides have finished sending.
void relay(int a, int b) {
  // open[i] stays true while side i may still send; the two directions end independently.
  bool open[2] = {true, true};
  char buf[16384];
  while (open[0] || open[1]) {
    pollfd fds[2] = {{a, static_cast<short>(open[0] ? POLLIN : 0), 0}, {b, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error count as readable, so recv fetches any remaining bytes and then reports
      // the end or the failure.
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? a : b, to = i == 0 ? b : a;
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) {
        // Passes the end of sending on to the other side but leaves the opposite direction
        // running: a client that has finished its request still gets the reply.
        open[i] = false;
        ::shutdown(to, SHUT_WR);
      } else if (!send_all(to, std::string_view(buf, static_cast<std::size_t>(n)))) {
        return;
      }
    }
  }
}

// Both arguments are taken by value because the thread outlives the accept loop's pass that
// started it; `client` is closed on every return.
void serve_client(UniqueFd client, std::map<std::string, std::uint16_t> routes) {
  // The request head, at most 8 KiB.
  std::string head;
  char buf[1024];
  std::size_t end = std::string::npos;
  // The size is tested before each read, so a read begun at 8191 bytes can still bring the head to
  // 9215.
  while (end == std::string::npos && head.size() < 8192) {
    const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
    // Searches the whole head, so a blank line split across two reads is found.
    end = head.find("\r\n\r\n");
  }
  if (end == std::string::npos) return;
  const std::string line = head.substr(0, head.find("\r\n"));
  // Bytes the client sent right behind its head already belong to the tunnel; they are kept here
  // and sent upstream before relaying starts.
  const std::string rest = head.substr(end + 4);

  // "CONNECT host:443 HTTP/1.1" for a routed host; anything else is refused.
  std::uint16_t port = 0;
  if (line.starts_with("CONNECT ")) {
    // 8 is the length of "CONNECT ". For "CONNECT Example.com:443 HTTP/1.1" the space is found at
    // 23, the 15 characters between give "example.com:443", and the host looked up is
    // "example.com".
    const std::size_t space = line.find(' ', 8);
    const std::string target = lower(line.substr(8, space == std::string::npos ? std::string::npos : space - 8));
    const std::size_t colon = target.rfind(':');
    if (colon != std::string::npos && target.substr(colon + 1) == "443")
      if (auto it = routes.find(target.substr(0, colon)); it != routes.end()) port = it->second;
  }
  // Port 0 stands for no route, so a route whose port is 0 is refused as well.
  if (port == 0) {
    send_all(client.get(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // Connected before the 200 is sent, so that a fake that is not running can still be reported as
  // 502.
  UniqueFd upstream(connect_loopback(port));
  if (!upstream) {
    send_all(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  if (!send_all(client.get(), "HTTP/1.1 200 Connection Established\r\n\r\n")) return;
  if (!rest.empty() && !send_all(upstream.get(), rest)) return;
  relay(client.get(), upstream.get());
}

}  // namespace

// Returns the proxy's port, or 0 on failure. The socket is already listening on return, so early
// connections wait in the backlog until the thread accepts them.
std::uint16_t start_test_proxy(const std::map<std::string, std::uint16_t>& routes) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 here, which lets the kernel choose a free port; getsockname then writes
  // the chosen one into addr.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 64) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  std::thread([fd = std::move(listener), routes] {
    for (;;) {
      const int c = ::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // A client that gave up before being accepted must not end the proxy.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread(serve_client, UniqueFd(c), routes).detach();
    }
  }).detach();
  return ntohs(addr.sin_port);
}

namespace {

// The certificate the server at 127.0.0.1:port shows for `host`, once it
// verifies against the authority's file; null otherwise.
GTlsCertificate* checked_certificate(const std::string& host, std::uint16_t port, const std::string& ca_file) {
  GError* error = nullptr;
  GObjectRef<GTlsDatabase> database(g_tls_file_database_new(ca_file.c_str(), &error));
  if (!database) {
    std::fprintf(stderr, "test services: %s\n", error->message);
    g_error_free(error);
    return nullptr;
  }
  GObjectRef<GSocketClient> client(g_socket_client_new());
  g_socket_client_set_timeout(client.get(), 10);
  GObjectRef<GSocketConnection> connection(g_socket_client_connect_to_host(client.get(), "127.0.0.1", port, nullptr, &error));
  // Carries the real host name although the connection goes to loopback: the handshake asks for
  // that name and the certificate is checked against it.
  GObjectRef<GSocketConnectable> identity(g_network_address_new(host.c_str(), 443));
  GObjectRef<GIOStream> tls(connection ? g_tls_client_connection_new(G_IO_STREAM(connection.get()), identity.get(), &error)
                                       : nullptr);
  if (tls) {
    // Replaces the system's authorities for this connection, and must be set before the handshake
    // that verifies against it.
    g_tls_connection_set_database(G_TLS_CONNECTION(tls.get()), database.get());
    if (g_tls_connection_handshake(G_TLS_CONNECTION(tls.get()), nullptr, &error)) {
      GTlsCertificate* cert = g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(tls.get()));
      // The getter only lends the certificate, so it needs a reference of its own to survive the
      // connection.
      if (cert) g_object_ref(cert);
      g_io_stream_close(tls.get(), nullptr, nullptr);
      return cert;
    }
  }
  std::fprintf(stderr, "test services: no trusted certificate for %s: %s\n", host.c_str(),
               error ? error->message : "no connection");
  if (error) g_error_free(error);
  return nullptr;
}

}  // namespace

void route_web_views_to_loopback(WebKitWebContext* context, WebKitWebsiteDataManager* data,
                                 const DesktopConfig& config) {
  const std::uint16_t port = start_test_proxy(config.test_routes);
  if (port == 0) {
    std::fprintf(stderr, "test services: cannot start the web views' proxy\n");
    return;
  }
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  // The media origin on loopback is reached directly.
  const char* const direct[] = {"127.0.0.1", nullptr};
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy.c_str(), direct);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);

  for (const auto& [host, routed] : config.test_routes) {
    // Done in turn on the calling thread, so the fakes must already be listening. A host whose
    // check fails is skipped and the rest still go on.
    GObjectRef<GTlsCertificate> cert(checked_certificate(host, routed, config.test_ca_file.string()));
    if (cert) webkit_web_context_allow_tls_certificate_for_host(context, cert.get(), host.c_str());
  }
}

}  // namespace buildloft::platform::gtk

#endif
