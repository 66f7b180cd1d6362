// The web views' proxy of test builds: routed hosts tunnelled, the rest refused.
#ifdef BUILDLOFT_TEST_HOOKS

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/fd.hpp"
#include "platform/gtk/desktop_impl.hpp"
#include "support/https_fake.hpp"

namespace buildloft::platform::gtk {
namespace {

// The descriptor is owned from the moment it is created, so the early return on a failed connect
// gives back an empty UniqueFd, which the caller's ASSERT_TRUE catches.
UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

// Sends `bytes` and reads until the peer closes.
std::string exchange(int fd, const std::string& bytes) {
  // MSG_NOSIGNAL turns a peer that has already closed into a failed expectation instead of a
  // SIGPIPE that would end the test process. A short send fails as well.
  EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  std::string out;
  char buf[4096];
  // Zero (closed) and -1 (error) both end the loop, so a reset connection yields whatever arrived
  // before it.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(TestProxy, TunnelsRoutedHostsOnly) {
  testing::HttpsFake server({"localhost"}, testing::Transport::plain_http);
  server.on("GET", "/x", testing::FakeAnswer{.body = "tunnelled", .content_type = "text/plain"});
  ASSERT_TRUE(server.start());
  const std::uint16_t proxy = start_test_proxy({{"portal.example.test", server.port()}});
  ASSERT_NE(proxy, 0);

  // "Connection: close" asks the server to hang up after its answer; exchange() reads until the
  // peer closes and would otherwise keep waiting.
  const std::string request = "GET /x HTTP/1.1\r\nHost: portal.example.test\r\nConnection: close\r\n\r\n";
  // A routed name matches in any letter case, but only through CONNECT and only on port 443: port
  // 80 of the same host, a loopback address and a plain GET for the routed host are all refused.
  struct Case {
    std::string head;
    bool tunnelled;
  } cases[] = {
      {"CONNECT portal.example.test:443 HTTP/1.1\r\nHost: portal.example.test:443\r\n\r\n", true},
      {"CONNECT PORTAL.Example.Test:443 HTTP/1.1\r\n\r\n", true},
      {"CONNECT other.example.test:443 HTTP/1.1\r\n\r\n", false},
      {"CONNECT portal.example.test:80 HTTP/1.1\r\n\r\n", false},
      {"CONNECT 127.0.0.1:443 HTTP/1.1\r\n\r\n", false},
      {"GET http://portal.example.test/x HTTP/1.1\r\nHost: portal.example.test\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    UniqueFd fd = connect_to(proxy);
    ASSERT_TRUE(fd);
    // The tunnelled request goes with the head: the proxy passes on what follows it.
    const std::string answer = exchange(fd.get(), c.head + (c.tunnelled ? request : ""));
    if (c.tunnelled) {
      // Two status lines follow each other: the proxy's reply to CONNECT, then the server's own
      // answer through the tunnel.
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200")) << answer;
      EXPECT_TRUE(answer.ends_with("tunnelled")) << answer;
    } else {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 ")) << answer;
    }
  }
  // Only the tunnelled requests reached the server.
  EXPECT_EQ(server.journal().size(), 2u);
}

}  // namespace
}  // namespace buildloft::platform::gtk

#endif
