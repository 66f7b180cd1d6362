/*
 * Exercises the proxy command and the host check behind it: who may receive an auth token, what
 * request goes out, and how an answer or a failure is reported. The fixture starts three fake
 * servers: one for the accepted hosts, one for other hosts and one that speaks plain http. A test
 * puts LoopbackRoutes in place for the fakes it needs, sends through proxy(), and reads the fakes'
 * journals to see what arrived. Journals grow with each request, so loops that look at the first
 * entry clear them every round.
 */
#include "quorlenix_cli/proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quorlenix_cli/signin.hpp"
#include "support/files.hpp"
#include "support/https_fake.hpp"
#include "support/user_app.hpp"

using namespace buildloft;
using namespace buildloft::quorlenix_cli;
using namespace buildloft::testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace {

// Compared with the whole output of show(), which puts "error " before a failure's message, so
// that prefix belongs to the constant.
constexpr const char* kRefused = "error Refusing to send Quorlenix auth token to a non-Quorlenix HTTPS host";

class Proxy : public ::testing::Test {
 protected:
  UserApp app{"quorlenix_cli_proxy"};
  // One server answers for all five names, so a request to any of them lands in the same journal.
  HttpsFake trusted{{"api.quorlenix.io", "devstudio.quorlenix.io", "gateway.quorlenix.io",
                     "lumenrail.quorlenix.io", "community.quorlenix.io"}};
  // The first name begins with a complete accepted host name, which catches a check that compares
  // only the start of the host.
  HttpsFake untrusted{{"api.quorlenix.io.evil.example", "evil.example"}};
  // Shares its name with an accepted host, so only the scheme can make the difference when a token
  // is refused here.
  HttpsFake plain{{"gateway.quorlenix.io"}, Transport::plain_http};

  void SetUp() override {
    register_cli_account_commands(app.table);
    ASSERT_TRUE(trusted.start());
    ASSERT_TRUE(untrusted.start());
    ASSERT_TRUE(plain.start());
    // The echo shows the method and body as the server received them. The plain server gets no
    // such handler, so a test that needs an answer from it must register one.
    for (HttpsFake* f : {&trusted, &untrusted}) {
      f->on("*", "/echo", [](const FakeRequest& r) {
        return FakeAnswer{.body = json{{"method", r.method}, {"body", r.body}}.dump()};
      });
    }
  }

  // Leaves the key out when an optional is unset, so a missing token or body stays distinct from
  // an empty string, which is passed on as "".
  command::Answer proxy(const std::string& method, const std::string& url, std::optional<std::string> token = {},
                    std::optional<std::string> body = {}) {
    json args = {{"method", method}, {"url", url}};
    if (token) args["token"] = *token;
    if (body) args["body"] = *body;
    return app.call("quorlenix_http_proxy", args);
  }
};

}  // namespace

TEST(TrustedProductUrl, OnlyTheMakersHttpsHosts) {
  struct Case {
    const char* url;
    bool trusted;
  };
  const Case cases[] = {
      {"https://api.quorlenix.io/v1/models", true},
      {"https://devstudio.quorlenix.io", true},
      {"https://gateway.quorlenix.io/x", true},
      {"https://lumenrail.quorlenix.io/x", true},
      {"https://community.quorlenix.io/x", true},
      {"  https://API.Quorlenix.IO./x \n", true},
      {"https://api.quorlenix.io:8443/x", true},
      {"https://api.quorlenix.io..:1/x", true},
      {"http://api.quorlenix.io/x", false},
      {"HTTPS://api.quorlenix.io/x", false},
      {"https://user@api.quorlenix.io/x", false},
      {"https://api.quorlenix.io@evil.example/x", false},
      {"https://api.quorlenix.io.evil.example/x", false},
      {"https://evilapi.quorlenix.io/x", false},
      {"https://quorlenix.io/x", false},
      {"https:///x", false},
      {"https://", false},
      {"api.quorlenix.io", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_trusted_product_url(c.url), c.trusted) << c.url;
}

TEST_F(Proxy, TokenReachesTrustedHostsOnly) {
  LoopbackRoutes routes({&trusted, &untrusted, &plain});
  // A trusted host, written in any letter case, with a trailing dot or a port.
  for (const char* url : {"https://api.quorlenix.io/echo", "https://LUMENRAIL.quorlenix.io./echo",
                          "https://community.quorlenix.io:8443/echo"}) {
    SCOPED_TRACE(url);
    trusted.clear_journal();
    const auto answer = proxy("get", url, "tok");
    // The server's body is carried as a string, hence the escaped quotes inside it. The "get"
    // passed in comes back as "GET".
    EXPECT_EQ(show(answer), R"(ok {"ok":true,"status":200,"body":"{\"body\":\"\",\"method\":\"GET\"}"})");
    const auto journal = trusted.journal();
    ASSERT_THAT(journal, SizeIs(1));
    // The token travels twice, as a bearer header and as a cookie, so the tests that expect no
    // token have to check both.
    EXPECT_EQ(journal[0].header("authorization"), "Bearer tok");
    EXPECT_EQ(journal[0].header("cookie"), "quorlenix-auth-token=tok");
    EXPECT_EQ(journal[0].header("accept"), "application/json");
    EXPECT_FALSE(journal[0].has_header("content-type"));
  }

  // Refused before anything is sent: another host, a host that only begins
  // with a trusted name, user information, and plain http on a trusted name.
  for (const char* url : {"https://evil.example/echo", "https://api.quorlenix.io.evil.example/echo",
                          "https://user@api.quorlenix.io/echo", "http://gateway.quorlenix.io/echo"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(show(proxy("GET", url, "tok")), kRefused);
  }
  // Neither journal has been cleared so far in this test, so being empty covers all four refused
  // addresses at once.
  EXPECT_THAT(untrusted.journal(), IsEmpty());
  EXPECT_THAT(plain.journal(), IsEmpty());

  // No token, or an empty one: any address as given, without authorization.
  for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
    untrusted.clear_journal();
    plain.clear_journal();
    EXPECT_TRUE(proxy("GET", "https://evil.example/echo", token));
    plain.on("GET", "/plain", FakeAnswer{.body = "{}"});
    EXPECT_EQ(show(proxy("GET", "http://gateway.quorlenix.io/plain", token)),
              R"(ok {"ok":true,"status":200,"body":"{}"})");
    // at() throws on an empty journal, so a request that never arrived fails the test instead of
    // passing the header checks unseen.
    for (const auto& r : {untrusted.journal().at(0), plain.journal().at(0)}) {
      EXPECT_FALSE(r.has_header("authorization"));
      EXPECT_FALSE(r.has_header("cookie"));
    }
  }
}

TEST_F(Proxy, TokenWithLineBreakOrNulIsNeverAHeader) {
  LoopbackRoutes routes({&trusted, &untrusted});
  // The explicit length 3 keeps the NUL and the "b"; built from the literal alone, the string
  // would end after "a".
  for (const std::string& token : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    trusted.clear_journal();
    // Such a token is dropped, not refused: the request still goes out and succeeds, only without
    // the two headers.
    EXPECT_TRUE(proxy("GET", "https://api.quorlenix.io/echo", token));
    ASSERT_THAT(trusted.journal(), SizeIs(1));
    EXPECT_FALSE(trusted.journal()[0].has_header("authorization"));
    EXPECT_FALSE(trusted.journal()[0].has_header("cookie"));
  }
}

TEST_F(Proxy, RedirectsAreAnsweredNotFollowed) {
  LoopbackRoutes routes({&trusted, &untrusted});
  // The target is a routed fake with an /echo handler, so following the redirect would leave an
  // entry in its journal.
  trusted.on("GET", "/moved",
             FakeAnswer{.status = 302, .headers = {{"Location", "https://evil.example/echo"}}, .body = "moved"});
  EXPECT_EQ(show(proxy("GET", "https://api.quorlenix.io/moved", "tok")),
            R"(ok {"ok":false,"status":302,"body":"moved"})");
  EXPECT_THAT(trusted.journal(), SizeIs(1));
  EXPECT_THAT(untrusted.journal(), IsEmpty());
}

TEST_F(Proxy, MethodsBodiesAndAnswers) {
  LoopbackRoutes routes({&trusted});
  // Methods in any letter case; a body (an empty one too) goes with its content type.
  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* sent;
  };
  const Case cases[] = {
      {"post", R"({"a":1})", "POST"}, {"Put", "", "PUT"}, {"delete", std::nullopt, "DELETE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    trusted.clear_journal();
    const auto answer = proxy(c.method, "https://api.quorlenix.io/echo", std::nullopt, c.body);
    ASSERT_TRUE(answer) << answer.error();
    const auto journal = trusted.journal();
    ASSERT_THAT(journal, SizeIs(1));
    EXPECT_EQ(journal[0].method, c.sent);
    EXPECT_EQ(journal[0].body, c.body.value_or(""));
    // For "delete" no body is passed, and the expected "" is what header() gives for a header that
    // was not sent.
    EXPECT_EQ(journal[0].header("content-type"), c.body ? "application/json" : "");
  }

  trusted.clear_journal();
  // The method is upper-cased before it is checked, and the message shows that form. This reaches
  // beyond ASCII: "gét" is reported as "GÉT".
  EXPECT_EQ(show(proxy("patch", "https://api.quorlenix.io/echo")), "error Unsupported HTTP method: PATCH");
  EXPECT_EQ(show(proxy("gét", "https://api.quorlenix.io/echo")), "error Unsupported HTTP method: GÉT");
  EXPECT_THAT(trusted.journal(), IsEmpty());

  // Error statuses are answers with their bodies.
  trusted.on("GET", "/missing", FakeAnswer{.status = 404, .body = R"({"error":"not found"})"});
  EXPECT_EQ(show(proxy("GET", "https://api.quorlenix.io/missing", "tok")),
            R"(ok {"ok":false,"status":404,"body":"{\"error\":\"not found\"}"})");
  // A body over 10 MiB, or one that is not UTF-8, is answered empty.
  trusted.on("GET", "/large", FakeAnswer{.body = std::string(kProxyBodyCap + 1, 'x')});
  // One byte over the cap empties the body altogether instead of cutting it short, while ok and
  // status still describe the real answer.
  EXPECT_EQ(show(proxy("GET", "https://api.quorlenix.io/large")), R"(ok {"ok":true,"status":200,"body":""})");
  trusted.on("GET", "/exact", FakeAnswer{.body = std::string(kProxyBodyCap, 'x')});
  const auto exact = proxy("GET", "https://api.quorlenix.io/exact");
  ASSERT_TRUE(exact) << exact.error();
  // The cap itself is allowed: exactly kProxyBodyCap bytes come back whole.
  EXPECT_EQ((*exact)["body"].get<std::string>().size(), kProxyBodyCap);
  trusted.on("GET", "/binary", FakeAnswer{.status = 500, .body = "\xff\xfe"});
  EXPECT_EQ(show(proxy("GET", "https://api.quorlenix.io/binary")), R"(ok {"ok":false,"status":500,"body":""})");

  // No answer at all: the way it failed in words, the raw cause in the log.
  EXPECT_EQ(show(proxy("GET", "https://unrouted.example/x?key=secret")),
            "error Request failed: unrouted.example could not be reached. Check that this computer is online and "
            "retry.");
  // The name stays routed while nothing listens any more, which gives a refused connection instead
  // of an unresolved host. Nothing after this point can use the server.
  trusted.stop();
  EXPECT_EQ(show(proxy("GET", "https://api.quorlenix.io/echo", "tok")),
            "error Request failed: api.quorlenix.io refused the connection. The service may be down; retry later.");
  const std::string log = read_bytes(app.log);
  EXPECT_THAT(log, HasSubstr("HTTP request to unrouted.example failed: Could not resolve host: unrouted.example "
                             "(not a test server)"));
  EXPECT_THAT(log, HasSubstr("HTTP request to api.quorlenix.io failed: Failed to connect to"));
  // The word stood in the query of the unrouted address above; the log may name the host but not
  // the query.
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}
