#pragma once
// The maker's account portal as an HTTPS fake: the authorize page, the code
// exchange with its proof-key check, the identity and the wallet. A gate can
// hold every answer until it is opened.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/https_fake.hpp"

namespace buildloft::testing {

class FakePortal {
 public:
  enum class Authorize {
    Redirect,      // 302 to the callback with a code and the state
    LaunchScript,  // a page whose script goes to the launch address
    WrongState,    // 302 to the callback with another state
  };

  FakePortal();
  ~FakePortal() {
    open_gate();
    fake.stop();
  }
  Status start() { return fake.start(); }
  // Answers the portal's paths on another server too (one naming the portal's host).
  void serve_on(HttpsFake& server);

  HttpsFake fake{{"portal.quorlenix.io"}};
  std::string token = "portal-token-1";
  json identity = {{"sub", "u1"}, {"email", "ada@example.com"}, {"name", "Ada"}, {"subscription_plan", "pro"}};
  json wallet = {{"credits", 12}};
  Authorize authorize = Authorize::Redirect;
  // Taken one by one by the next /authorize calls before `authorize` holds again.
  std::vector<Authorize> next_authorize;
  // When set, /token answers this instead of checking anything.
  std::optional<FakeAnswer> token_answer;
  std::optional<FakeAnswer> userinfo_answer;

  // What /authorize saw last.
  std::string state() const;
  std::string challenge() const;
  // The address /authorize sends the window to.
  std::string callback_address() const;
  // Codes handed out, and /token calls refused.
  int exchanges() const;
  std::string refusal() const;

  // While closed, every answer waits.
  void close_gate();
  void open_gate();
  // Waits until a request is held at the gate.
  bool wait_held(std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  FakeAnswer pass(const FakeRequest& r, FakeAnswer a);
  FakeAnswer on_authorize(const FakeRequest& r);
  FakeAnswer on_token(const FakeRequest& r);
  FakeAnswer on_bearer(const FakeRequest& r, const json& body, const std::optional<FakeAnswer>& scripted);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool gate_open_ = true;
  int held_ = 0;
  std::string state_, challenge_, callback_;
  std::set<std::string> codes_;
  int next_code_ = 0;
  int exchanges_ = 0;
  std::string refusal_;
};

}  // namespace buildloft::testing
