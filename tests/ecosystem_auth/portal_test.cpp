/*
 * Tests the portal account and wallet requests against HTTPS fakes that run inside the test
 * process, with host names routed to them. A test scripts an answer with on(), makes the call,
 * compares the result, and often reads the fake's journal to see what was really sent. A scripted
 * answer stays until the same path is given another one. The later tests add a vault and a scratch
 * home folder, because a wallet can come from a stored session or from a token file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ecosystem_auth/ecosystem_auth.hpp"
#include "core/http.hpp"
#include "support/https_fake.hpp"
#include "support/peak_memory.hpp"
#include "support/memory_vault.hpp"
#include "support/scratch.hpp"
#include "support/user_folders.hpp"

using namespace buildloft;
using namespace buildloft::testing;
using namespace buildloft::ecosystem_auth;

namespace {

const std::string kInfo = "/api/browser-sso/userinfo";

class PortalAccount : public ::testing::Test {
 protected:
  // The fakes are running before the routes to them are built, which is why routes is an optional
  // and not a plain member. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(portal.start());
    ASSERT_TRUE(other.start());
    routes.emplace(std::initializer_list<const HttpsFake*>{&portal, &other});
  }
  HttpsFake portal{{"portal.quorlenix.io"}};
  HttpsFake other{{"elsewhere.quorlenix.io"}};
  // Declared after both fakes and so destroyed before them, since it was given pointers to them.
  std::optional<LoopbackRoutes> routes;

  // Folds value and error into one string, so a single comparison checks both the outcome and its
  // content.
  std::string request() {
    auto r = portal_account_request("userinfo", "tok");
    return r ? "ok " + r->dump() : "error " + r.error();
  }
  static FakeAnswer redirect(std::string to) {
    return FakeAnswer{.status = 302, .headers = {{"Location", std::move(to)}}, .body = "", .content_type = "text/plain"};
  }
};

}  // namespace

TEST_F(PortalAccount, AnswersAndStatuses) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::string expected;
  };
  // The 401 and 503 answers carry valid JSON, so the status alone must decide their errors. A bare
  // list is accepted because the shape is not checked at this level; account_summary refuses it
  // later.
  const Case cases[] = {
      {"identity", {.body = R"({"sub":"u1"})"}, R"(ok {"sub":"u1"})"},
      {"any JSON", {.body = "[1]"}, "ok [1]"},
      {"401", {.status = 401, .body = "{}"}, "error " + std::string(kSessionExpired)},
      {"503", {.status = 503, .body = "{}"}, "error " + std::string(kPortalUnavailable)},
      {"HTML", {.body = "<html></html>", .content_type = "text/html"}, "error " + std::string(kPortalInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal.on("GET", kInfo, c.answer);
    EXPECT_EQ(request(), c.expected);
  }
  EXPECT_EQ(portal.journal().back().header("authorization"), "Bearer tok");
}

TEST_F(PortalAccount, AGibibyteAnswerStopsAtTheCap) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  for (const std::string path : {"userinfo", "buildloft-wallet"}) {
    // A chunked answer declares no length up front, so the cap has to hold by counting bytes as
    // they arrive.
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(path + (chunked ? " chunked" : ""));
      // Shared with the fake, which counts what it sends while the test reads it; the counter is
      // atomic because the two may be on different threads.
      auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
      portal.on("GET", "/api/browser-sso/" + path,
                FakeAnswer{.chunked = chunked, .generated_size = kGiB, .pattern = "[", .sent = sent});
      // Starts with an error text different from the expected one, so a call that never ran could
      // not pass.
      Result<json> answer = fail("not run");
      const auto growth = peak_growth([&] { answer = portal_account_request(path, "tok"); });
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), kPortalInvalid);
      ASSERT_TRUE(growth);
      EXPECT_LT(*growth, 8 * http::kDefaultBodyCap);
      // The slack is 32 << 20 = 33,554,432 bytes, or 32 MiB, for data already sent into socket
      // buffers when the client stops reading.
      EXPECT_LT(sent->load(), http::kDefaultBodyCap + (32u << 20));
    }
  }
  // A refusal with a long body is still the refusal.
  portal.on("GET", kInfo, FakeAnswer{.status = 401, .generated_size = 1ull << 30});
  EXPECT_EQ(request(), "error " + std::string(kSessionExpired));
}

TEST_F(PortalAccount, RedirectsAreFollowedWithoutTheToken) {
  portal.on("GET", kInfo, redirect("https://elsewhere.quorlenix.io/hop/1"));
  // The portal's redirect to /hop/1 is the first, and hops 1 to 4 add four more, so /hop/5 answers
  // after exactly five redirects and the other host sees five requests.
  for (int i = 1; i <= 4; ++i)
    other.on("GET", "/hop/" + std::to_string(i), redirect("/hop/" + std::to_string(i + 1)));
  other.on("GET", "/hop/5", FakeAnswer{.body = R"({"sub":"u2"})"});
  EXPECT_EQ(request(), R"(ok {"sub":"u2"})");
  const auto hops = other.journal();
  ASSERT_EQ(hops.size(), 5u);
  // The token must be dropped on leaving the portal's host and must not come back on the later
  // hops, which stay on one host.
  for (const auto& h : hops) EXPECT_FALSE(h.has_header("authorization")) << h.path;

  // A sixth redirect is one too many.
  other.on("GET", "/hop/5", redirect("/hop/6"));
  other.on("GET", "/hop/6", FakeAnswer{.body = R"({"sub":"u3"})"});
  EXPECT_EQ(request(), "error " + std::string(kPortalUnavailable));

  // A redirect may not leave HTTPS. The refusal gives the same error as too many redirects.
  for (const char* target : {"http://elsewhere.quorlenix.io/hop/5", "ftp://elsewhere.quorlenix.io/x", "data:,x"}) {
    SCOPED_TRACE(target);
    portal.on("GET", kInfo, redirect(target));
    EXPECT_EQ(request(), "error " + std::string(kPortalUnavailable));
  }
}

TEST_F(PortalAccount, AccountSummaries) {
  struct Case {
    json identity;
    std::string expected;
  };
  // Missing fields become null, sub is renamed to userId and subscription_plan to plan. The number
  // 5 as email passes through unchanged, so these optional fields are not checked for type.
  const Case cases[] = {
      {{{"sub", "u1"}}, R"({"authenticated":true,"email":null,"name":null,"plan":null,"userId":"u1"})"},
      {{{"sub", "u1"}, {"subscription_plan", {{"tier", "pro"}}}, {"email", 5}},
       R"({"authenticated":true,"email":5,"name":null,"plan":{"tier":"pro"},"userId":"u1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(account_summary(c.identity)->dump(), c.expected);
  // Unlike email, sub is required and must be a string: 42 is refused, as are an object without it
  // and a list.
  for (const json& bad : {json{{"sub", 42}}, json::object(), json::array({"u1"})})
    EXPECT_EQ(account_summary(bad).error(), kIncompleteIdentity) << bad.dump();
}

TEST_F(PortalAccount, AccountAndWalletWithoutASession) {
  // Points the user folders at scratch space, so a token file in the real home folder cannot
  // supply a wallet.
  UserFolders folders{scratch_folder("ecosystem-auth"), SearchPath::Empty};
  MemoryBackend store;
  AccountVault vault(&store);
  EXPECT_EQ(ecosystem_account(vault)->dump(), R"({"authenticated":false})");
  EXPECT_EQ(ecosystem_wallet(vault).error(), "Sign in to view your Quorlenix wallet.");
  // Without a session both answers are given locally, with no request to the portal.
  EXPECT_TRUE(portal.journal().empty());
  // An expired session is told even though the page might try the tool.
  store.put("portal-session", "tok");
  portal.on("GET", "/api/browser-sso/buildloft-wallet", FakeAnswer{.status = 401, .body = "{}"});
  EXPECT_EQ(ecosystem_wallet(vault).error(), kSessionExpired);
  portal.on("GET", kInfo, FakeAnswer{.status = 401, .body = "{}"});
  EXPECT_EQ(ecosystem_account(vault).error(), kSessionExpired);
  // A 401 is reported but does not delete the stored session; neither command signs the user out.
  EXPECT_EQ(store.peek("portal-session"), "tok");
}

TEST_F(PortalAccount, WalletFromTheToolStopsAtTheFirstFailingRow) {
  HttpsFake coding{{"devstudio.quorlenix.io"}};
  ASSERT_TRUE(coding.start());
  LoopbackRoutes coding_routes{&coding};
  const auto base = scratch_folder("ecosystem-auth");
  UserFolders folders{base, SearchPath::Empty};
  std::filesystem::create_directories(base / "home/.quorlenix");
  // The vault's store stays empty in this test, so this file is the one source of a token, and the
  // journal check below looks for its value.
  std::ofstream(base / "home/.quorlenix/auth.json") << R"({"token":"cli-token"})";
  MemoryBackend store;
  AccountVault vault(&store);
  const std::string balance = "/api/user/quorcoin/balance";
  const std::string history = "/api/user/quorcoin/transactions";
  const std::string access = "/api/user/cloud-access/status";
  // The request count shows how far the wallet got. Rows are fetched in the order balance,
  // history, access, so a refused balance stops after 1 request, an unreadable history after 2,
  // and a full wallet takes 3.
  struct Case {
    const char* name;
    FakeAnswer balance, history;
    std::string error;  // empty: the whole wallet
    std::size_t requests;
  };
  const FakeAnswer ok{.body = R"({"balance":5})"};
  const Case cases[] = {
      {"all rows", ok, {.body = R"({"transactions":[]})"}, "", 3},
      {"balance 401", {.status = 401, .body = "{}"}, ok,
       "Wallet is unavailable (HTTP 401). Refresh your account and try again.", 1},
      {"empty history", ok, {.body = ""}, "Wallet returned an invalid response.", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the count from zero for each case, as the fake is shared by all of them.
    coding.clear_journal();
    coding.on("GET", balance, c.balance);
    coding.on("GET", history, c.history);
    coding.on("GET", access, FakeAnswer{.body = R"({"enabled":true})"});
    const auto before = std::chrono::system_clock::now();
    auto wallet = ecosystem_wallet(vault);
    const auto journal = coding.journal();
    EXPECT_EQ(journal.size(), c.requests);
    for (const auto& r : journal) EXPECT_EQ(r.header("authorization"), "Bearer cli-token");
    if (!c.error.empty()) {
      EXPECT_EQ(wallet.error(), c.error);
      continue;
    }
    ASSERT_TRUE(wallet) << wallet.error();
    EXPECT_EQ((*wallet)["balance"], json({{"balance", 5}}));
    EXPECT_EQ((*wallet)["history"], json({{"transactions", json::array()}}));
    EXPECT_EQ((*wallet)["access"], json({{"enabled", true}}));
    const auto at = (*wallet)["checkedAt"].get<std::uint64_t>();
    // The start time is cut down to whole milliseconds, so a wallet finished within the same
    // millisecond still passes.
    EXPECT_GE(at, static_cast<std::uint64_t>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count()));
    // Index 1 is the history request, the second of the three.
    EXPECT_EQ(journal[1].query, "limit=20");
  }
}
