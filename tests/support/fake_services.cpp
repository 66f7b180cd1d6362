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
