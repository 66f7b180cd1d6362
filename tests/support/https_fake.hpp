#pragma once
// Real HTTPS (or plain HTTP) servers on 127.0.0.1 standing in for outside
// services: scripted answers per method and path, and a journal of what arrived.
// Certificates are signed by one certificate authority made for the test run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace buildloft::testing {

// What arrived, as the server library parsed it: header values other than
// Location are percent-decoded, headers with empty values are dropped and the
// bodies of GET requests are not read.
struct FakeRequest {
  std::string method;
  std::string path;   // as sent, without the query
  std::string query;  // as sent, after "?"; empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  std::string host;  // the Host header

  // The first value of a header (name compared without case); empty when missing.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// A point in an answer's body where the server waits until the test opens it.
class Gate {
 public:
  void open();
  // Whether the server has come to the gate (and waits there, unless opened).
  bool reached() const;
  // Waits until the server has come to the gate; false after `timeout`.
  bool wait_reached(std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  friend class HttpsFake;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool open_ = false;
  bool reached_ = false;
};

struct FakeAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent byte for byte, never re-encoded by the server
  std::string content_type = "application/json";
  // Waited before the answer's head is written.
  std::chrono::milliseconds delay{0};
  // When set, the answer waits (after `delay`) until this gate opens, its
  // head unwritten: a request held by the service.
  std::shared_ptr<Gate> hold;
  // The connection is reset (TCP RST) once the request has arrived, and
  // nothing is answered.
  bool reset = false;
  // When not empty the body is these pieces, sent one after another with
  // chunk_delay before each one after the first.
  std::vector<std::string> chunks;
  std::chrono::milliseconds chunk_delay{0};
  // The head announces one byte more than the body, and the connection is
  // dropped after the body: a read that fails in the middle.
  bool cut_off = false;
  // When set the body is this file's content, read piece by piece as it is
  // sent (large bodies are never held in memory).
  std::filesystem::path file;
  // Chunked transfer coding instead of a Content-Length; with cut_off the
  // connection is dropped after the pieces, without the last chunk.
  bool chunked = false;
  // Piece i (of chunks) is sent only once gates[i] is open; a missing or null
  // entry does not wait.
  std::vector<std::shared_ptr<Gate>> gates;
  // When not zero the body is `pattern` repeated up to this many bytes,
  // made as it is sent (with `chunked`, without a Content-Length).
  std::uint64_t generated_size = 0;
  std::string pattern = "x";
  // When set, counts the bytes of a generated body handed to the connection.
  std::shared_ptr<std::atomic<std::uint64_t>> sent;
};

using FakeHandler = std::function<FakeAnswer(const FakeRequest&)>;

enum class Transport { https, plain_http };

class HttpsFake {
 public:
  // A server whose certificate names these hosts and 127.0.0.1.
  explicit HttpsFake(std::vector<std::string> hosts = {"localhost"}, Transport transport = Transport::https);
  ~HttpsFake();
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  // Listens on a free port of 127.0.0.1.
  Status start();
  // Releases delayed answers and stops listening; safe to call twice.
  void stop();

  std::uint16_t port() const { return port_; }
  const std::vector<std::string>& hosts() const { return hosts_; }
  // scheme://127.0.0.1:<port> followed by the path (reached directly, no routing).
  std::string url(std::string_view path = "/") const;

  // Answers for one method ("*" for any) and exact path; a later call replaces
  // an earlier one. Requests with no script get 404 "no scripted answer".
  void on(std::string method, std::string path, FakeAnswer answer);
  void on(std::string method, std::string path, FakeHandler handler);

  std::vector<FakeRequest> journal() const;
  void clear_journal();

 private:
  struct Server;
  FakeAnswer answer_for(const FakeRequest& request);
  // Waits unless the server stops first; false when it stopped.
  bool wait(std::chrono::milliseconds how_long);
  // Waits for the gate to open; false when the server stopped first.
  bool wait(Gate& gate);
  friend struct Server;

  std::vector<std::string> hosts_;
  Transport transport_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, FakeHandler> scripts_;
  std::vector<FakeRequest> journal_;
};

// The run's certificate authority as a PEM file under $BUILDLOFT_TEST_SCRATCH,
// made on first use.
Result<std::filesystem::path> test_ca_file();

// While it lives, the program's HTTP client connects every host of these
// fakes to its loopback port and trusts the run's authority; any other host
// name fails as unresolvable.
class LoopbackRoutes {
 public:
  LoopbackRoutes(std::initializer_list<const HttpsFake*> fakes);
  ~LoopbackRoutes();
  LoopbackRoutes(const LoopbackRoutes&) = delete;
  LoopbackRoutes& operator=(const LoopbackRoutes&) = delete;
};

// The bytes gzip-compressed (for answers sent with Content-Encoding: gzip).
std::string gzip(std::string_view bytes);

}  // namespace buildloft::testing
