// Preloaded into a program under test: every name it (or a child) asks the
// resolver for, and every address it connects a socket to, is appended to the
// file BUILDLOFT_RESOLVER_LOG names, as "<program> resolve <name>" and
// "<program> connect <tcp|udp> <address> <port>" lines, before the call goes
// on. (A UDP connect sends nothing: Chromium's IPv6 probe is one.)
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void record(std::string_view what, std::string_view detail) {
  const char* file = std::getenv("BUILDLOFT_RESOLVER_LOG");
  if (!file || !*file) return;
  const int saved = errno;
  char exe[512];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string line = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string("?");
  line.append(" ").append(what).append(" ").append(detail).append("\n");
  const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // One write of a short line: lines of several processes do not interleave.
  if (fd >= 0) {
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }
  errno = saved;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Lookup real = next<Lookup>("getaddrinfo");
  if (node) record("resolve", node);
  return real ? real(node, service, hints, res) : EAI_SYSTEM;
}

extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  using Connect = int (*)(int, const sockaddr*, socklen_t);
  static const Connect real = next<Connect>("connect");
  char text[INET6_ADDRSTRLEN] = {};
  int port = -1;
  if (addr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr && addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  if (port >= 0) {
    int type = 0;
    socklen_t size = sizeof type;
    const bool datagram = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_DGRAM;
    record("connect", std::string(datagram ? "udp " : "tcp ") + text + " " + std::to_string(port));
  }
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, addr, len);
}
