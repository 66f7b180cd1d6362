/*
 * Tests the browser sign-in from opening its window to storing the session and telling the main
 * window, with a fake portal, a fake shell and an in-memory vault in place of the real ones. A
 * test starts an attempt, takes the address the portal sends the window to, and hands it to the
 * window's navigation filter. A matching callback makes the filter queue the code exchange on a
 * blocking pool, so tests wait for that pool to be idle before they read the store, the events or
 * the windows. The fixture's host, shell and state are shared by both threads. Races are made
 * repeatable by a gate that holds the portal's answer while the test changes something.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "command/workers.hpp"
#include "core/http.hpp"
#include "ecosystem_auth/ecosystem_auth.hpp"
#include "support/fake_portal.hpp"
#include "support/peak_memory.hpp"
#include "support/fake_shell.hpp"
#include "support/files.hpp"
#include "support/memory_vault.hpp"
#include "support/scratch.hpp"

using namespace buildloft;
using namespace buildloft::testing;
using namespace buildloft::ecosystem_auth;
using namespace std::chrono_literals;

namespace {

// Runs each exchange on the blocking pool and tells when all have ended, a
// job's fault handler included.
struct Jobs {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  // Declared last, so it is destroyed first, while the mutex, the condition variable and the count
  // that its jobs use still exist.
  command::BlockingPool pool;
  // Every accepted job is counted down once: by the job itself when it returns, or by the fault
  // handler when it throws, since a throw skips the call after job(). The return value tells the
  // caller whether the job was queued.
  bool run(std::function<void()> job, std::function<void(const std::string&)> on_fault) {
    {
      std::lock_guard lock(mutex);
      // Counted before the submit. A quick job could otherwise finish first, and idle() could see
      // zero while work is still to come.
      ++running;
    }
    const bool queued = pool.submit(
        [this, job = std::move(job)] {
          job();
          finished();
        },
        command::BlockingPool::Class::Long,
        [this, on_fault = std::move(on_fault)](const std::string& cause) {
          on_fault(cause);
          finished();
        });
    // A refused job runs neither lambda, so its count is taken back here; without this, idle()
    // would wait out its whole limit.
    if (!queued) finished();
    return queued;
  }
  void finished() {
    std::lock_guard lock(mutex);
    --running;
    // Notified under the lock: a waiter cannot return, and so cannot go on to destroy this object,
    // before the notification is done.
    cv.notify_all();
  }
  // Returns false when jobs are still running after the limit, and true at once when none was
  // started. It must therefore follow the call that queues the job.
  bool idle(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [this] { return running == 0; });
  }
};

// Member order matters here. The routes point into the portal and the host refers to the shell and
// the state, so each is declared after what it uses. The pool in jobs comes after the shell, the
// store and the state, and is thus torn down before them.
class BrowserSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(portal.start());
    // Routes are set up after the portal has started, so requests to the portal's public address
    // reach the fake.
    routes.emplace(std::initializer_list<const HttpsFake*>{&portal.fake});
    shell.windows = {"main"};
  }

  FakePortal portal;
  std::optional<LoopbackRoutes> routes;
  FakeShell shell;
  MemoryBackend store;
  SignInState state;
  // The time that state.now reports. It stands still unless a test adds to it, so the age of an
  // attempt is exact and needs no real waiting.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  Jobs jobs;
  SignInHost host{.shell = shell,
                  .state = state,
                  .vault = AccountVault(&store),
                  .run_blocking = [this](std::function<void()> job, std::function<void(const std::string&)> on_fault) {
                    return jobs.run(std::move(job), std::move(on_fault));
                  }};

  // Reads the backend directly, past the vault, so an absent entry (nullopt) can be told from one
  // that holds an empty text.
  std::optional<std::string> stored() { return store.peek("portal-session"); }

  // Starts an attempt and loads the authorize address as the window would:
  // the address the portal sends the window to.
  std::string begin() {
    // Set before the start, so that the attempt's start time and the later expiry check read the
    // same clock.
    state.now = [this] { return clock; };
    EXPECT_TRUE(start_sign_in(host));
    http::Request r;
    r.url = shell.configs.back().url;
    r.timeout = 20s;
    auto answer = http::fetch(r);
    EXPECT_TRUE(answer);
    if (!answer) return {};
    // A 302 carries the next address in its location header. In the script mode the portal answers
    // with a page instead, and the address is asked from the fake itself.
    return answer->status == 302 ? answer->header("location").value_or("") : portal.callback_address();
  }
  // Asks the filter of the window opened last. False means the window must not load the address,
  // which holds for a refused address and for a callback alike, so tests tell the two apart by
  // what happens afterwards.
  bool navigate(const std::string& url) { return shell.configs.back().navigation_filter(url); }
  json events() {
    // The exchange emits its event from a pool thread, so the list is read under the shell's lock.
    std::lock_guard lock(shell.mutex);
    json out = json::array();
    for (const auto& [label, event, payload] : shell.events_to) {
      // Label and event name are checked here, so comparing the returned payloads is enough for
      // the tests.
      EXPECT_EQ(label, "main");
      EXPECT_EQ(event, "ecosystem-account-changed");
      out.push_back(payload);
    }
    return out;
  }
};

}  // namespace

TEST_F(BrowserSignIn, RedirectToTheCallbackStoresTheSessionAndTellsMain) {
  const std::string callback = begin();
  const auto& config = shell.configs.back();
  EXPECT_EQ(config.label, "ecosystem-sign-in");
  EXPECT_EQ(config.title, "Sign in to your Quorlenix account");
  EXPECT_EQ(config.width, 560);
  EXPECT_EQ(config.height, 780);
  EXPECT_EQ(config.min_width, 440);
  EXPECT_EQ(config.min_height, 540);
  EXPECT_TRUE(config.center);
  EXPECT_FALSE(config.program_page);
  EXPECT_TRUE(config.url.starts_with(
      "https://portal.quorlenix.io/api/browser-sso/authorize?client_id=quorlenix-buildloft&redirect_uri=quorlenix-"
      "buildloft%3A%2F%2Fauth%2Fcallback&response_type=code&code_challenge_method=S256&code_challenge="))
      << config.url;
  // 32 bytes in base64url without padding take 43 characters: 256 bits at 6 bits a character make
  // 42.67, rounded up. An S256 challenge is a SHA-256 digest and so has this length too.
  EXPECT_EQ(portal.state().size(), 43u);
  EXPECT_EQ(portal.challenge().size(), 43u);

  // The filter returns false although the sign-in succeeds: it consumes the callback itself, and
  // the window never loads it.
  EXPECT_FALSE(navigate(callback));
  ASSERT_TRUE(jobs.idle());
  EXPECT_EQ(portal.refusal(), "");
  EXPECT_EQ(stored(), "portal-token-1");
  // Exactly one event, and a null error in it means success. A failure puts its text in the same
  // field.
  EXPECT_EQ(events(), json::array({json{{"error", nullptr}}}));
  EXPECT_FALSE(shell.has_window("ecosystem-sign-in"));
  EXPECT_TRUE(shell.called("show:main"));
  EXPECT_TRUE(shell.called("focus:main"));
  // The destroy handler emptied nothing left: the callback took the record.
  EXPECT_FALSE(state.pending);

  // Reads the session back through the vault, which shows that the stored token is one the portal
  // accepts for later calls.
  auto account = ecosystem_account(host.vault);
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(account->dump(),
            R"({"authenticated":true,"email":"ada@example.com","name":"Ada","plan":"pro","userId":"u1"})");
  EXPECT_EQ(ecosystem_wallet(host.vault)->dump(), R"({"credits":12})");
}

TEST_F(BrowserSignIn, LaunchAddressByScriptCompletesToo) {
  // The portal now answers with a page whose script would go to an https launch address, so the
  // filter has to recognise the callback inside that address and not by its scheme.
  portal.authorize = FakePortal::Authorize::LaunchScript;
  const std::string launch = begin();
  ASSERT_TRUE(launch.starts_with("https://portal.quorlenix.io/api/browser-sso/launch?"));
  EXPECT_FALSE(navigate(launch));
  ASSERT_TRUE(jobs.idle());
  EXPECT_EQ(stored(), "portal-token-1");
  EXPECT_EQ(events(), json::array({json{{"error", nullptr}}}));
}

TEST_F(BrowserSignIn, NavigationsOfTheSignInWindow) {
  const std::string launch = "https://portal.quorlenix.io/api/browser-sso/launch?";
  struct Case {
    const char* url;
    Navigation expected;
  };
  // The scheme callback is matched to the letter: an upper-case host or a trailing slash is
  // refused, while its query may be missing. A launch address counts as a callback when one of its
  // redirect_uri values, encoded or not, is the callback address, even if another value comes
  // first; otherwise it is an ordinary portal page. Portal pages need https and the exact host,
  // but may use another port. Hosts that merely begin or end with the portal's name are refused.
  const Case cases[] = {
      {"quorlenix-buildloft://auth/callback?code=a&state=b", Navigation::Callback},
      {"quorlenix-buildloft://auth/callback", Navigation::Callback},
      {"quorlenix-buildloft://AUTH/callback?code=a", Navigation::Refuse},
      {"quorlenix-buildloft://auth/callback/?code=a", Navigation::Refuse},
      {"quorlenix-buildloft://other/callback", Navigation::Refuse},
      {"https://portal.quorlenix.io/api/browser-sso/launch?redirect_uri=quorlenix-buildloft%3A%2F%2Fauth%2Fcallback&code=a",
       Navigation::Callback},
      {"https://portal.quorlenix.io/api/browser-sso/launch?redirect_uri=quorlenix-buildloft://auth/callback",
       Navigation::Callback},
      {"https://portal.quorlenix.io/api/browser-sso/launch?redirect_uri=https%3A%2F%2Fexample.com&redirect_uri=quorlenix-buildloft%3A%2F%2Fauth%2Fcallback",
       Navigation::Callback},
      {"https://portal.quorlenix.io/api/browser-sso/launch?redirect_uri=https%3A%2F%2Fexample.com", Navigation::Allow},
      {"https://portal.quorlenix.io/api/browser-sso/launch", Navigation::Allow},
      {"about:blank", Navigation::Allow},
      {"https://portal.quorlenix.io/", Navigation::Allow},
      {"https://portal.quorlenix.io:8443/login?x=1", Navigation::Allow},
      {"http://portal.quorlenix.io/", Navigation::Refuse},
      {"https://example.com/", Navigation::Refuse},
      {"https://evil.portal.quorlenix.io/", Navigation::Refuse},
      {"https://portal.quorlenix.io.evil.com/", Navigation::Refuse},
      {"data:text/html,hi", Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse},
      {"file:///etc/passwd", Navigation::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_sign_in_navigation(c.url), c.expected) << c.url;
  (void)launch;
}

TEST_F(BrowserSignIn, CallbacksThatDoNotMatchChangeNothing) {
  const std::string callback = begin();
  const std::string real_state = portal.state();
  const auto base = std::string("quorlenix-buildloft://auth/callback?");
  // In turn: no code, an empty code, a code of 256 bytes, no state, a wrong state, and the right
  // state with one character too many. The last shows that the state is compared whole and not by
  // prefix.
  const std::string cases[] = {
      base + "state=" + real_state,
      base + "code=&state=" + real_state,
      base + "code=" + std::string(256, 'c') + "&state=" + real_state,
      base + "code=code-1",
      base + "code=code-1&state=wrong",
      base + "code=code-1&state=" + real_state + "x",
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(navigate(url));
    ASSERT_TRUE(jobs.idle());
    // A callback that does not match must not use up the attempt, or a stray navigation could end
    // a sign-in the user is still working on.
    EXPECT_TRUE(state.pending);
  }
  EXPECT_TRUE(portal.fake.journal().size() == 1);  // only /authorize
  EXPECT_TRUE(events().empty());
  // Then the right one completes.
  EXPECT_FALSE(navigate(callback));
  ASSERT_TRUE(jobs.idle());
  EXPECT_EQ(events(), json::array({json{{"error", nullptr}}}));
}

TEST_F(BrowserSignIn, CodeLimitsAndTheLastValue) {
  struct Case {
    std::string code_part;
    bool exchanged;
  };
  // 255 bytes is the longest code that is sent; 256 is ignored in the test above. When code is
  // given twice the last value counts, so "first" is dropped and "y" goes to the portal.
  const Case cases[] = {
      {"code=" + std::string(255, 'c'), true},
      {"code=x", true},
      {"code=first&code=" + std::string(1, 'y'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_part.substr(0, 20));
    // Takes the sign-in window out of the list, so that the next start opens a new one and does
    // not just bring an old one forward.
    shell.windows = {"main"};
    // The journal gathers requests across cases; emptied here, a token request found below belongs
    // to this case.
    portal.fake.clear_journal();
    begin();
    EXPECT_FALSE(navigate("quorlenix-buildloft://auth/callback?" + c.code_part + "&state=" + portal.state()));
    ASSERT_TRUE(jobs.idle());
    const auto journal = portal.fake.journal();
    bool sent = false;
    // Only the sending matters here. The portal did not issue these codes, so how the exchange
    // ends is not checked.
    for (const auto& r : journal)
      if (r.path.ends_with("/token")) {
        sent = true;
        const json body = json::parse(r.body);
        if (c.code_part.starts_with("code=first")) EXPECT_EQ(body["code"], "y");
      }
    EXPECT_EQ(sent, c.exchanged);
  }
}

TEST_F(BrowserSignIn, AnAttemptExpiresAfter600Seconds) {
  // The limit itself is outside: 599.9 s still completes, 600 s does not. The second attempt
  // starts at the already advanced clock, so its age is counted from its own start.
  for (auto age : {599'900ms, 600'000ms}) {
    SCOPED_TRACE(age.count());
    shell.windows = {"main"};
    const std::string callback = begin();
    clock += age;
    EXPECT_FALSE(navigate(callback));
    ASSERT_TRUE(jobs.idle());
    // An accepted callback takes the pending record, while an expired one is ignored and leaves it
    // in place. At 599.9 s there is thus no record left, and at 600 s there is one.
    EXPECT_EQ(state.pending.has_value(), age >= 600s);
    // Drops the record that the expired attempt leaves behind.
    state.clear_pending();
  }
  EXPECT_EQ(portal.exchanges(), 1);
}

TEST_F(BrowserSignIn, ACallbackWithoutAnAttemptIsIgnored) {
  state.now = [this] { return clock; };
  // Called directly, because no window was opened and navigate() would have no configuration to
  // take a filter from.
  EXPECT_FALSE(filter_sign_in_navigation(host, "quorlenix-buildloft://auth/callback?code=a&state=b"));
  ASSERT_TRUE(jobs.idle());
  EXPECT_TRUE(portal.fake.journal().empty());
}

TEST_F(BrowserSignIn, TwoAttemptsDifferAndEachChallengeMatchesItsVerifier) {
  begin();
  // Copied, because the second start replaces the pending record. The portal's challenge is
  // compared before that for the same reason: it then reports the one of the newer request.
  const auto first = *state.pending;
  EXPECT_EQ(code_challenge(first.verifier), portal.challenge());
  shell.windows = {"main"};
  begin();
  const auto second = *state.pending;
  EXPECT_EQ(code_challenge(second.verifier), portal.challenge());
  EXPECT_NE(first.state, second.state);
  EXPECT_NE(first.verifier, second.verifier);
  // Attempts are numbered one after another, which lets a late exchange be told from the current
  // attempt.
  EXPECT_EQ(second.attempt, first.attempt + 1);
  for (const auto& token : {first.state, first.verifier, second.state}) {
    EXPECT_EQ(token.size(), 43u);
    // The base64url alphabet without padding, so the values can stand in a query without being
    // escaped.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
}

TEST_F(BrowserSignIn, ASecondSignInBringsTheWindowForward) {
  begin();
  const auto before = *state.pending;
  // While the window is open a second start is a success that changes nothing: no new window, the
  // same state value and the same attempt number. The page already loaded in the window therefore
  // stays valid.
  EXPECT_TRUE(start_sign_in(host));
  EXPECT_EQ(shell.configs.size(), 1u);
  EXPECT_TRUE(shell.called("show:ecosystem-sign-in"));
  EXPECT_TRUE(shell.called("focus:ecosystem-sign-in"));
  EXPECT_EQ(state.pending->state, before.state);
  EXPECT_EQ(state.attempts.value, before.attempt);
}

TEST_F(BrowserSignIn, ExchangeFailuresAreToldAndStoreNothing) {
  // A session from before must survive each failure, so a new token may be written only after the
  // whole exchange has succeeded.
  store.put("portal-session", "earlier");
  const std::string big(16'384, 't');
  struct Case {
    const char* name;
    FakeAnswer token;
    std::optional<FakeAnswer> userinfo;
    std::string error;
  };
  auto token_body = [](const json& j) { return FakeAnswer{.body = j.dump()}; };
  // The cases follow the order of the exchange: first the token answer's status, its JSON and its
  // access_token, then the identity check. 16,384 bytes is the first size that counts as no token.
  // A token with a line break gets the same text as an unavailable portal, not the one for a
  // missing token.
  const Case cases[] = {
      {"400", {.status = 400, .body = "{}"}, {}, std::string(kExchangeFailed)},
      {"not JSON", {.body = "<html>"}, {}, std::string(kInvalidSignInResponse)},
      {"no token", token_body({{"token_type", "Bearer"}}), {}, std::string(kMissingToken)},
      {"number", token_body({{"access_token", 5}}), {}, std::string(kMissingToken)},
      {"16,384 bytes", token_body({{"access_token", big}}), {}, std::string(kMissingToken)},
      {"array answer", token_body(json::array()), {}, std::string(kMissingToken)},
      {"CR LF", token_body({{"access_token", "a\r\nX-Evil: 1"}}), {}, std::string(kPortalUnavailable)},
      {"userinfo 401", token_body({{"access_token", "t"}}), FakeAnswer{.status = 401}, std::string(kSessionExpired)},
      {"userinfo 503", token_body({{"access_token", "t"}}), FakeAnswer{.status = 503}, std::string(kPortalUnavailable)},
      {"userinfo HTML", token_body({{"access_token", "t"}}), FakeAnswer{.body = "<html>", .content_type = "text/html"},
       std::string(kPortalInvalid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.windows = {"main"};
    {
      std::lock_guard lock(shell.mutex);
      shell.events_to.clear();
    }
    portal.token_answer = c.token;
    // Assigned in every case, so an empty value also clears the answer left by the case before.
    portal.userinfo_answer = c.userinfo;
    // begin() runs before the body of navigate(), so the filter used is the one of the window just
    // opened.
    EXPECT_FALSE(navigate(begin()));
    ASSERT_TRUE(jobs.idle());
    EXPECT_EQ(events(), json::array({json{{"error", c.error}}}));
    EXPECT_EQ(stored(), "earlier");
    EXPECT_FALSE(shell.has_window("ecosystem-sign-in"));
  }
}

TEST_F(BrowserSignIn, TokensUpTo16383BytesAndEmptyOnesPass) {
  // The identity check of a 16 KiB header is beyond the fake's header limit:
  // the exchange alone is checked at that size.
  for (std::size_t size : {16'383u, 16'384u}) {
    portal.token_answer = FakeAnswer{.body = json{{"access_token", std::string(size, 't')}}.dump()};
    auto token = exchange_code("code", "verifier");
    if (size < kTokenLimitBytes) {
      ASSERT_TRUE(token) << token.error();
      EXPECT_EQ(token->size(), size);
    } else {
      EXPECT_EQ(token.error(), kMissingToken);
    }
  }
  // Removes the fixed answer, so the portal builds its own from portal.token again.
  portal.token_answer.reset();
  portal.token = "";
  portal.userinfo_answer = FakeAnswer{.body = R"({"sub":"u1"})"};
  EXPECT_FALSE(navigate(begin()));
  ASSERT_TRUE(jobs.idle());
  EXPECT_EQ(stored(), "");
  EXPECT_EQ(events(), json::array({json{{"error", nullptr}}}));
}

// The body is read up to a cap and no further, whether its length is announced or it comes in
// chunks, where no header could warn of the size. What was read is then no valid JSON, hence the
// error text.
TEST_F(BrowserSignIn, AGibibyteTokenAnswerStopsAtTheCap) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    portal.token_answer = FakeAnswer{.chunked = chunked, .generated_size = 1ull << 30, .pattern = "{", .sent = sent};
    // Starts as a failure with its own text, so the check below cannot pass if the lambda never
    // ran.
    Result<std::string> token = fail("not run");
    const auto growth = peak_growth([&] { token = exchange_code("code", "verifier"); });
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), kInvalidSignInResponse);
    ASSERT_TRUE(growth);
    // Allows for copies and buffers around the capped body. The bound is relative to the cap, so
    // reading the whole 1,073,741,824 bytes would be noticed as long as eight caps are less than
    // that.
    EXPECT_LT(*growth, 8 * http::kDefaultBodyCap);
    // The fake may have sent more than was read, because bytes wait in buffers on the way; 32 MiB
    // (33,554,432 bytes) are granted for that.
    EXPECT_LT(sent->load(), http::kDefaultBodyCap + (32u << 20));
  }
}

// Runs against the real keyring of the session, and is skipped, not failed, on a machine that has
// none.
TEST(AccountKeyring, KeepsA16383ByteTokenWhole) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus (run inside dbus-run-session)";
  // An own name for the test, as it writes and deletes an entry.
  LibsecretBackend backend{"io.quorlenix.buildloft.test-account"};
  AccountVault vault(&backend);
  if (!backend.lookup(kPortalSessionEntry)) GTEST_SKIP() << "no Secret Service on the session bus";
  const std::string token(16'383, 'k');
  ASSERT_TRUE(vault.store_session(token));
  EXPECT_EQ(vault.read_session().value(), token);
  AttemptCounter attempts;
  EXPECT_TRUE(vault.clear(attempts));
  // Having no session is a successful read of nothing, not an error.
  EXPECT_EQ(vault.read_session().value(), std::nullopt);
  EXPECT_TRUE(vault.clear(attempts));  // nothing left to delete
  // Both calls raised the counter, the second although there was nothing to delete.
  EXPECT_EQ(attempts.value, 2u);
}

TEST_F(BrowserSignIn, DisconnectDuringTheExchangeLeavesNoSession) {
  const std::string callback = begin();
  // With the gate closed the portal receives the token request but holds its answer, which keeps
  // the exchange in the middle.
  portal.close_gate();
  EXPECT_FALSE(navigate(callback));
  // Makes sure the request has arrived. Without this wait the disconnect could come before the
  // exchange and a different order would be tested.
  ASSERT_TRUE(portal.wait_held());
  EXPECT_TRUE(ecosystem_disconnect(host));
  portal.open_gate();
  ASSERT_TRUE(jobs.idle());
  // The answer that arrives after the disconnect is a good one, yet it must neither bring the
  // session back nor send main an event.
  EXPECT_FALSE(stored());
  EXPECT_TRUE(events().empty());
}

TEST_F(BrowserSignIn, ATokenAnswerPastTheLimitFails) {
  store.put("portal-session", "earlier");
  // This limit runs in real time, not on the fixture's clock, so it is kept short.
  state.exchange_limit = 300ms;
  const std::string callback = begin();
  portal.close_gate();
  EXPECT_FALSE(navigate(callback));
  ASSERT_TRUE(portal.wait_held());
  // The exchange gives up while the portal still holds its answer.
  ASSERT_TRUE(jobs.idle());
  EXPECT_EQ(events(), json::array({json{{"error", "Secure sign-in could not be completed. Start sign-in again."}}}));
  EXPECT_EQ(stored(), "earlier");
  EXPECT_FALSE(shell.has_window("ecosystem-sign-in"));
  // Lets the held answer go before the fixture is torn down.
  portal.open_gate();
}

TEST_F(BrowserSignIn, ClosingTheWindowDuringTheExchangeStillCompletes) {
  const std::string callback = begin();
  portal.close_gate();
  EXPECT_FALSE(navigate(callback));
  ASSERT_TRUE(portal.wait_held());
  // The callback has already taken the pending record, so closing the window finds nothing to
  // cancel and the exchange goes on to store its token.
  ASSERT_TRUE(shell.close("ecosystem-sign-in"));
  portal.open_gate();
  ASSERT_TRUE(jobs.idle());
  EXPECT_EQ(stored(), "portal-token-1");
  EXPECT_EQ(events(), json::array({json{{"error", nullptr}}}));
  EXPECT_TRUE(shell.called("focus:main"));
}

TEST_F(BrowserSignIn, AnOlderExchangeEndingAfterANewAttemptDoesNothing) {
  const std::string callback = begin();
  portal.close_gate();
  EXPECT_FALSE(navigate(callback));
  ASSERT_TRUE(portal.wait_held());
  ASSERT_TRUE(shell.close("ecosystem-sign-in"));
  EXPECT_FALSE(state.pending);
  state.now = [this] { return clock; };
  // begin() cannot be used here: it would fetch from the portal, which is still holding its
  // answers.
  ASSERT_TRUE(start_sign_in(host));  // the portal is held: nothing loaded
  portal.open_gate();
  ASSERT_TRUE(jobs.idle());
  EXPECT_FALSE(stored());
  EXPECT_TRUE(events().empty());
  // This window belongs to the newer attempt, and the older exchange must not close it when it
  // ends.
  EXPECT_TRUE(shell.has_window("ecosystem-sign-in"));
}

TEST_F(BrowserSignIn, VaultFailures) {
  MemoryBackend locked;
  locked.locked = true;
  locked.put("portal-session", "t");
  MemoryBackend locked_empty;
  locked_empty.locked = true;
  MemoryBackend unreachable;
  unreachable.unavailable = true;
  MemoryBackend not_running;
  not_running.not_running = true;
  struct Case {
    const char* name;
    SecretBackend* backend;
    std::string read, save, disconnect;
  };
  // Reading, saving and disconnecting each have their own text for the same state of the vault.
  // Account and wallet pass on the text of the read. A vault without a backend gives one text for
  // all three.
  const Case cases[] = {
      {"locked", &locked, std::string(kVaultLocked), std::string(kVaultSaveFailed), std::string(kVaultDisconnectFailed)},
      // Nothing visible behind the lock is not "signed out".
      {"locked, nothing visible", &locked_empty, std::string(kVaultLocked), std::string(kVaultSaveFailed),
       std::string(kVaultDisconnectFailed)},
      {"unreachable", &unreachable, std::string(kVaultLocked), std::string(kVaultSaveFailed),
       std::string(kVaultDisconnectFailed)},
      // No vault at all: nothing to unlock.
      {"no Secret Service", &not_running, std::string(kVaultNotRunning), std::string(kVaultNotRunning),
       std::string(kVaultDisconnectFailed)},
      {"unaddressable", nullptr, std::string(kAccountVaultUnavailable), std::string(kAccountVaultUnavailable),
       std::string(kAccountVaultUnavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountVault vault(c.backend);
    EXPECT_EQ(vault.read_session().error(), c.read);
    EXPECT_EQ(ecosystem_account(vault).error(), c.read);
    EXPECT_EQ(ecosystem_wallet(vault).error(), c.read);
    EXPECT_EQ(vault.store_session("x").error(), c.save);
    // Disconnect still resets the sign-in state.
    SignInHost other{.shell = shell, .state = state, .vault = vault, .run_blocking = host.run_blocking};
    shell.windows = {"main", "ecosystem-sign-in"};
    // A made-up attempt, put in place without any request, gives the disconnect something to
    // clear.
    state.pending = PendingSignIn{"s", "v", clock, 1};
    const auto before = state.attempts.value;
    EXPECT_EQ(ecosystem_disconnect(other).error(), c.disconnect);
    EXPECT_FALSE(state.pending);
    // Raised although the delete failed, so an exchange still under way is outdated in any case.
    EXPECT_EQ(state.attempts.value, before + 1);
    EXPECT_FALSE(shell.has_window("ecosystem-sign-in"));
  }
  // A failed save is told to main.
  SignInHost failing{.shell = shell, .state = state, .vault = AccountVault(&locked), .run_blocking = host.run_blocking};
  shell.windows = {"main"};
  state.now = [this] { return clock; };
  ASSERT_TRUE(start_sign_in(failing));
  http::Request r;
  r.url = shell.configs.back().url;
  r.timeout = 20s;
  const auto location = http::fetch(r)->header("location").value_or("");
  EXPECT_FALSE(shell.configs.back().navigation_filter(location));
  ASSERT_TRUE(jobs.idle());
  EXPECT_EQ(events(), json::array({json{{"error", std::string(kVaultSaveFailed)}}}));
}

// Bytes of the callback's query that are not UTF-8 are read as a browser
// reads a form: each becomes U+FFFD, and the portal refuses that code.
TEST_F(BrowserSignIn, ACodeThatIsNotUtf8EndsInTheExchangeFailure) {
  store.put("portal-session", "earlier");
  begin();
  EXPECT_FALSE(navigate("quorlenix-buildloft://auth/callback?code=%FFab%C3&state=" + portal.state()));
  ASSERT_TRUE(jobs.idle());
  std::optional<json> sent;
  for (const auto& r : portal.fake.journal())
    if (r.path.ends_with("/token")) sent = json::parse(r.body);
  ASSERT_TRUE(sent);
  // The literal is split because a hex escape takes every hex digit that follows: "\xBDab" would
  // be read as one escape. The two broken bytes, FF and C3, each give one replacement character.
  EXPECT_EQ((*sent)["code"], "\xEF\xBF\xBD" "ab" "\xEF\xBF\xBD");
  EXPECT_EQ(portal.refusal(), "unknown or used code");
  EXPECT_EQ(events(), json::array({json{{"error", std::string(kExchangeFailed)}}}));
  EXPECT_EQ(stored(), "earlier");
  EXPECT_FALSE(shell.has_window("ecosystem-sign-in"));
}

// A fault inside the exchange's job is logged and still ends the attempt for
// the page, with the exchange's failure text.
TEST_F(BrowserSignIn, AFaultInTheExchangeIsToldToMain) {
  // Set up first, so the log entry of the fault is written under this folder, where the test reads
  // it.
  ScratchRuntimeRoot scratch{"sign_in_fault"};
  // Only the write throws. The fault thus comes after the portal has answered, at the last step of
  // the job, and reaches main through the fault handler given to run_blocking.
  struct ThrowingBackend : MemoryBackend {
    Status store(std::string_view, std::string_view) override { throw std::runtime_error("keyring on fire"); }
  } throwing;
  SignInHost failing{.shell = shell, .state = state, .vault = AccountVault(&throwing), .run_blocking = host.run_blocking};
  state.now = [this] { return clock; };
  ASSERT_TRUE(start_sign_in(failing));
  http::Request r;
  r.url = shell.configs.back().url;
  r.timeout = 20s;
  const auto location = http::fetch(r)->header("location").value_or("");
  EXPECT_FALSE(shell.configs.back().navigation_filter(location));
  ASSERT_TRUE(jobs.idle());
  EXPECT_EQ(events(), json::array({json{{"error", std::string(kExchangeFailed)}}}));
  EXPECT_FALSE(shell.has_window("ecosystem-sign-in"));
  EXPECT_TRUE(shell.called("focus:main"));
  const std::string log = read_bytes(scratch.root / "logs" / "buildloft.log");
  // The log has the fault marker as well as the exception's own text, while main is told only the
  // general one.
  EXPECT_NE(log.find("PANIC: panicked at "), std::string::npos) << log;
  EXPECT_NE(log.find("keyring on fire"), std::string::npos) << log;
}
