// fake-services: the HTTPS fakes of tests/support behind a scenario file, for
// tests of the real application. One server on 127.0.0.1 answers for every
// host the scenario names, by host and path; its certificate comes from the
// run's certificate authority.
//
//   fake-services SCENARIO.json
//
// The scenario: {"routes": [{"host": "releases.quorlenix.io", "method": "GET",
//   "path": "/downloads/buildloft-manifest.json", "status": 200,
//   "headers": {"Name": "value"}, "contentType": "application/json",
//   "body": "text" | "json": any value | "file": "/path", "delayMs": 0}, ...]}
// ("method" defaults to any, "status" to 200). Unknown host and path: 404.
// With "portal": {"authorize": MODE | [MODE, ...], "token": "...",
//   "identity": {...}, "wallet": {...}} the account portal's paths on
// portal.quorlenix.io behave as the fake portal of tests/support; MODE is
// "redirect", "launch-script" or "wrong-state", a list is taken one per
// /authorize call, its last mode staying.
//
// GET /fake-services/journal on any of its hosts answers what arrived so far:
// [{"method", "host", "path", "query", "authorization" (when sent)}, ...],
// itself left out.
//
// Once listening it prints one line of JSON on stdout, the routes and the CA
// in the form of the application's --test-services file:
//   {"ca": "/path/ca.pem", "routes": {"releases.quorlenix.io": 40123}}
// and serves until stdin closes or SIGTERM / SIGINT arrives.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "support/fake_portal.hpp"
#include "support/https_fake.hpp"

using namespace buildloft;
using namespace buildloft::testing;

namespace {

struct Route {
  std::string host;
  std::string method;  // empty: any
  FakeAnswer answer;
};

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The Host header without its port.
std::string host_of(const FakeRequest& r) {
  std::string h = r.host;
  if (!h.empty() && h.front() == '[') return lower(h.substr(0, h.find(']') + 1));
  return lower(h.substr(0, h.find(':')));
}

Result<FakeAnswer> read_answer(const json& r) {
  FakeAnswer a;
  a.status = r.value("status", 200);
  a.content_type = r.value("contentType", std::string("application/octet-stream"));
  if (auto h = r.find("headers"); h != r.end() && h->is_object())
    for (const auto& [name, value] : h->items()) a.headers.emplace_back(name, value.get<std::string>());
  if (r.contains("body")) {
    a.body = r["body"].get<std::string>();
  } else if (r.contains("json")) {
    a.body = r["json"].dump();
    if (!r.contains("contentType")) a.content_type = "application/json";
  } else if (r.contains("file")) {
    a.file = r["file"].get<std::string>();
  }
  a.delay = std::chrono::milliseconds(r.value("delayMs", 0));
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fake-services SCENARIO.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  auto scenario = parse_json(text.str());
  if (!in || !scenario || !scenario->is_object()) {
    std::cerr << "fake-services: cannot read the scenario " << argv[1] << "\n";
    return 2;
  }
  // The run's authority lives beside the scenario unless a scratch folder is set.
  if (!std::getenv("BUILDLOFT_TEST_SCRATCH"))
    ::setenv("BUILDLOFT_TEST_SCRATCH", std::filesystem::absolute(argv[1]).parent_path().c_str(), 1);

  std::map<std::string, std::vector<Route>> by_path;
  std::set<std::string> hosts;
  try {
    for (const json& r : scenario->value("routes", json::array())) {
      auto answer = read_answer(r);
      Route route{lower(r.at("host").get<std::string>()), r.value("method", std::string()), *answer};
      hosts.insert(route.host);
      by_path[r.at("path").get<std::string>()].push_back(std::move(route));
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-services: bad route: " << e.what() << "\n";
    return 2;
  }

  FakePortal portal;
  const json* portal_scenario = nullptr;
  if (auto p = scenario->find("portal"); p != scenario->end()) portal_scenario = &*p;
  if (portal_scenario) {
    try {
      const json& p = *portal_scenario;
      auto mode_of = [](const json& m) {
        const std::string name = m.get<std::string>();
        if (name == "redirect") return FakePortal::Authorize::Redirect;
        if (name == "launch-script") return FakePortal::Authorize::LaunchScript;
        if (name == "wrong-state") return FakePortal::Authorize::WrongState;
        throw std::runtime_error("unknown authorize mode " + name);
      };
      if (auto a = p.find("authorize"); a != p.end()) {
        if (a->is_array()) {
          for (const json& m : *a) portal.next_authorize.push_back(mode_of(m));
          if (!portal.next_authorize.empty()) portal.authorize = portal.next_authorize.back();
        } else {
          portal.authorize = mode_of(*a);
        }
      }
      if (p.contains("token")) portal.token = p["token"].get<std::string>();
      if (p.contains("identity")) portal.identity = p["identity"];
      if (p.contains("wallet")) portal.wallet = p["wallet"];
    } catch (const std::exception& e) {
      std::cerr << "fake-services: bad portal: " << e.what() << "\n";
      return 2;
    }
    hosts.insert("portal.quorlenix.io");
  }

  // Signals are taken by sigwait below, never by the server threads.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  HttpsFake fake(std::vector<std::string>(hosts.begin(), hosts.end()));
  for (const auto& [path, routes] : by_path) {
    fake.on("*", path, [routes](const FakeRequest& request) {
      const std::string host = host_of(request);
      for (const Route& r : routes)
        if (r.host == host && (r.method.empty() || r.method == request.method)) return r.answer;
      return FakeAnswer{.status = 404, .body = "no scripted answer", .content_type = "text/plain"};
    });
  }
  if (portal_scenario) portal.serve_on(fake);
  fake.on("GET", "/fake-services/journal", [&fake](const FakeRequest&) {
    json seen = json::array();
    for (const FakeRequest& r : fake.journal()) {
      if (r.path == "/fake-services/journal") continue;
      json entry{{"method", r.method}, {"host", host_of(r)}, {"path", r.path}, {"query", r.query}};
      if (r.has_header("authorization")) entry["authorization"] = r.header("authorization");
      seen.push_back(std::move(entry));
    }
    return FakeAnswer{.body = seen.dump()};
  });
  if (auto started = fake.start(); !started) {
    std::cerr << "fake-services: " << started.error() << "\n";
    return 1;
  }
  auto ca = test_ca_file();
  if (!ca) {
    std::cerr << "fake-services: " << ca.error() << "\n";
    return 1;
  }
  json out{{"ca", ca->string()}, {"routes", json::object()}};
  for (const std::string& h : hosts) out["routes"][h] = fake.port();
  std::cout << out.dump() << std::endl;

  // Ends when stdin closes (the test went away) or on a signal.
  std::thread([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&stop, &sig);
  fake.stop();
  return 0;
}
