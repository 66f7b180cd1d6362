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
//   "body": "text" | "json": any value | "file": "/path", "delayMs": 0,
//   "held": false, "reset": false}, ...]}
// ("method" defaults to any, "status" to 200). Unknown host and path: 404.
// A held answer waits, its head unwritten, until POST /fake-services/release
// arrives on any of its hosts (and from then on answers at once); with
// "reset" the connection is reset as the request arrives, nothing answered.
// With "portal": {"authorize": MODE | [MODE, ...], "token": "...",
//   "identity": {...}, "wallet": {...}} the account portal's paths on
// portal.quorlenix.io behave as the fake portal of tests/support; MODE is
// "redirect", "launch-script" or "wrong-state", a list is taken one per
// /authorize call, its last mode staying.
//
// With "openrouter": {"key": "...", "image": "/path.png", "video": "/path.mp4",
//   "videoId": "...", "pollsRunning": N, "imageModels": [...],
//   "videoModels": [...]} openrouter.ai's API (/api/v1) answers as the
// provider does, for that key only (Bearer): POST /images at once with the
// image as data[0].b64_json; POST /videos with a job id, whose poll
// GET /videos/{id} answers "in_progress" N times and "completed" after; its
// GET /videos/{id}/content redirects (302) to a signed address on
// storage.openrouter.ai, which serves the video only to a request without an
// Authorization header. GET /images/models and /videos/models answer the
// lists as "data", to anyone. A POST whose body is not a JSON object with
// text "model" and "prompt" gets 400.
//
// GET /fake-services/journal on any of its hosts answers what arrived so far:
// [{"method", "host", "path", "query", "authorization" (when sent), "body"
// (a JSON body, parsed)}, ...], the fake's own paths left out.
//
// Once listening it prints one line of JSON on stdout, the routes and the CA
// in the form of the application's --test-services file:
//   {"ca": "/path/ca.pem", "routes": {"releases.quorlenix.io": 40123}}
// and serves until stdin closes or SIGTERM / SIGINT arrives.
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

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

Result<FakeAnswer> read_answer(const json& r, const std::shared_ptr<Gate>& release) {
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
  if (r.value("held", false)) a.hold = release;
  a.reset = r.value("reset", false);
  return a;
}

std::string read_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

FakeAnswer json_answer(int status, const json& body) { return FakeAnswer{.status = status, .body = body.dump()}; }

FakeAnswer error_answer(int status, const std::string& message) {
  return json_answer(status, {{"error", {{"code", status}, {"message", message}}}});
}

// openrouter.ai's image and video generation for one account's key, and the
// storage host its finished videos are fetched from.
class FakeOpenRouter {
 public:
  static constexpr const char* kHost = "openrouter.ai";
  static constexpr const char* kStorageHost = "storage.openrouter.ai";

  explicit FakeOpenRouter(const json& s)
      : key_(s.at("key").get<std::string>()),
        video_id_(s.value("videoId", std::string("gen-video-1"))),
        polls_running_(s.value("pollsRunning", 1)),
        image_models_(s.value("imageModels", json::array())),
        video_models_(s.value("videoModels", json::array())) {
    if (s.contains("image")) image_ = read_file(s["image"].get<std::string>());
    if (s.contains("video")) video_file_ = s["video"].get<std::string>();
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    unsigned char sig[16];
    randombytes_buf(sig, sizeof sig);
    for (unsigned char b : sig) signature_ += fmt::format("{:02x}", b);
  }

  void serve_on(HttpsFake& fake) {
    const std::string api = "/api/v1";
    fake.on("*", api + "/images", [this](const FakeRequest& r) { return on_host(r, [&] { return image(r); }); });
    fake.on("*", api + "/videos", [this](const FakeRequest& r) { return on_host(r, [&] { return submit(r); }); });
    fake.on("*", api + "/videos/" + video_id_,
            [this](const FakeRequest& r) { return on_host(r, [&] { return poll(r); }); });
    fake.on("*", api + "/videos/" + video_id_ + "/content",
            [this](const FakeRequest& r) { return on_host(r, [&] { return content(r); }); });
    fake.on("*", api + "/images/models",
            [this](const FakeRequest& r) { return on_host(r, [&] { return models(r, image_models_); }); });
    fake.on("*", api + "/videos/models",
            [this](const FakeRequest& r) { return on_host(r, [&] { return models(r, video_models_); }); });
    fake.on("*", storage_path(), [this](const FakeRequest& r) { return stored(r); });
  }

 private:
  template <class F>
  FakeAnswer on_host(const FakeRequest& r, F answer) {
    if (host_of(r) != kHost)
      return FakeAnswer{.status = 404, .body = "no scripted answer", .content_type = "text/plain"};
    return answer();
  }

  bool authorized(const FakeRequest& r) const { return r.header("authorization") == "Bearer " + key_; }

  // The body of a generation request, or why it is refused.
  std::optional<FakeAnswer> bad_generation(const FakeRequest& r) const {
    if (r.method != "POST") return error_answer(405, "Method not allowed");
    if (!authorized(r)) return error_answer(401, "No auth credentials found");
    auto body = parse_json(r.body);
    if (!body || !body->is_object() || !body->contains("model") || !(*body)["model"].is_string() ||
        !body->contains("prompt") || !(*body)["prompt"].is_string())
      return error_answer(400, "Expected a JSON body with model and prompt");
    return std::nullopt;
  }

  FakeAnswer image(const FakeRequest& r) {
    if (auto refused = bad_generation(r)) return *refused;
    if (image_.empty()) return error_answer(400, "No image model in this scenario");
    return json_answer(200, {{"created", 1765843200}, {"data", json::array({{{"b64_json", base64(image_)}}})}});
  }

  FakeAnswer submit(const FakeRequest& r) {
    if (auto refused = bad_generation(r)) return *refused;
    if (video_file_.empty()) return error_answer(400, "No video model in this scenario");
    std::lock_guard lock(mutex_);
    submitted_ = true;
    polls_ = 0;
    return json_answer(202, {{"id", video_id_}, {"status", "pending"}});
  }

  FakeAnswer poll(const FakeRequest& r) {
    if (r.method != "GET") return error_answer(405, "Method not allowed");
    if (!authorized(r)) return error_answer(401, "No auth credentials found");
    std::lock_guard lock(mutex_);
    if (!submitted_) return error_answer(404, "Video generation not found");
    ++polls_;
    const bool done = polls_ > polls_running_;
    return json_answer(200, {{"id", video_id_}, {"status", done ? "completed" : "in_progress"}});
  }

  FakeAnswer content(const FakeRequest& r) {
    if (r.method != "GET") return error_answer(405, "Method not allowed");
    if (!authorized(r)) return error_answer(401, "No auth credentials found");
    {
      std::lock_guard lock(mutex_);
      if (!submitted_ || polls_ <= polls_running_) return error_answer(409, "Video generation is not completed");
    }
    FakeAnswer a{.status = 302, .body = "", .content_type = "text/plain"};
    a.headers.emplace_back("Location", std::string("https://") + kStorageHost + storage_path() +
                                           "?expires=1765846800&signature=" + signature_);
    return a;
  }

  // Signed storage takes its signature from the address and refuses a
  // request that brings credentials of its own.
  FakeAnswer stored(const FakeRequest& r) {
    if (host_of(r) != kStorageHost || r.method != "GET")
      return FakeAnswer{.status = 404, .body = "no scripted answer", .content_type = "text/plain"};
    if (r.has_header("authorization"))
      return FakeAnswer{.status = 400, .body = "Only one auth mechanism allowed", .content_type = "text/plain"};
    if (r.query != "expires=1765846800&signature=" + signature_)
      return FakeAnswer{.status = 403, .body = "Signature does not match", .content_type = "text/plain"};
    FakeAnswer a{.content_type = "video/mp4"};
    a.file = video_file_;
    return a;
  }

  FakeAnswer models(const FakeRequest& r, const json& list) const {
    if (r.method != "GET") return error_answer(405, "Method not allowed");
    return json_answer(200, {{"data", list}});
  }

  std::string storage_path() const { return "/videos/" + video_id_ + ".mp4"; }

  std::string key_;
  std::string video_id_;
  int polls_running_;
  json image_models_;
  json video_models_;
  std::string image_;
  std::string video_file_;
  std::string signature_;
  std::mutex mutex_;
  bool submitted_ = false;
  int polls_ = 0;
};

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
  auto release = std::make_shared<Gate>();
  try {
    for (const json& r : scenario->value("routes", json::array())) {
      auto answer = read_answer(r, release);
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

  std::optional<FakeOpenRouter> openrouter;
  if (auto o = scenario->find("openrouter"); o != scenario->end()) {
    try {
      openrouter.emplace(*o);
    } catch (const std::exception& e) {
      std::cerr << "fake-services: bad openrouter: " << e.what() << "\n";
      return 2;
    }
    hosts.insert(FakeOpenRouter::kHost);
    hosts.insert(FakeOpenRouter::kStorageHost);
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
  if (openrouter) openrouter->serve_on(fake);
  fake.on("POST", "/fake-services/release", [release](const FakeRequest&) {
    release->open();
    return FakeAnswer{.body = "{}"};
  });
  fake.on("GET", "/fake-services/journal", [&fake](const FakeRequest&) {
    json seen = json::array();
    for (const FakeRequest& r : fake.journal()) {
      if (r.path.starts_with("/fake-services/")) continue;
      json entry{{"method", r.method}, {"host", host_of(r)}, {"path", r.path}, {"query", r.query}};
      if (r.has_header("authorization")) entry["authorization"] = r.header("authorization");
      if (auto body = parse_json(r.body); !r.body.empty() && body) entry["body"] = std::move(*body);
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
