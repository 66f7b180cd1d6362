#include "support/https_fake.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/http.hpp"

namespace buildloft::testing {

namespace {

namespace fs = std::filesystem;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

KeyPtr new_key() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// The value is OpenSSL's text form. "hash" and "keyid:always" are worked out from the certificates
// in the context, so the subject's public key must be set before this is called.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, signed by the issuer (self-signed without one).
CertPtr make_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                         const std::vector<std::pair<int, std::string>>& extensions) {
  CertPtr cert(X509_new(), X509_free);
  if (!cert) return cert;
  X509* x = cert.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return CertPtr(nullptr, X509_free);
  // A clear top bit keeps the 16-byte number positive in DER without an extra zero byte: 0xC3
  // becomes 0x43.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x);
  // The && chain fixes the order: the subject name is filled in before a self-signed certificate
  // copies it as issuer. Validity runs from an hour ago, which tolerates a small clock difference,
  // to 7 * 86400 = 604800 seconds ahead, seven days.
  const bool ok = serial_ok && X509_set_version(x, X509_VERSION_3) == 1 &&
                  X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 7 * 86400) &&
                  X509_set_pubkey(x, key) == 1 &&
                  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                             0) == 1 &&
                  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1;
  if (!ok) return CertPtr(nullptr, X509_free);
  for (const auto& [nid, value] : extensions)
    if (!add_extension(x, issuer ? issuer : x, nid, value)) return CertPtr(nullptr, X509_free);
  // Signing comes last because the signature covers the fields and extensions set above.
  // X509_sign() returns the signature's size, and 0 on failure.
  if (X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return CertPtr(nullptr, X509_free);
  return cert;
}

// An empty error is the mark of success that callers test before using the rest; a failed file
// write leaves key and cert set. Only the certificate goes to the file, the private key stays in
// memory.
struct Authority {
  KeyPtr key{nullptr, EVP_PKEY_free};
  CertPtr cert{nullptr, X509_free};
  fs::path file;
  std::string error;
};

Authority make_authority() {
  Authority a;
  const char* scratch = std::getenv("BUILDLOFT_TEST_SCRATCH");
  if (!scratch || !*scratch) {
    a.error = "BUILDLOFT_TEST_SCRATCH is not set";
    return a;
  }
  a.key = new_key();
  if (a.key)
    a.cert = make_certificate(a.key.get(), "Buildloft test authority", nullptr, nullptr,
                              {{NID_basic_constraints, "critical,CA:TRUE"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}});
  if (!a.cert) {
    a.error = "cannot make the test certificate authority";
    return a;
  }
  // The process id keeps test processes that run side by side from overwriting each other's
  // ca.pem. A failed create_directories() shows up as a failed fopen() below.
  const fs::path dir = fs::path(scratch) / "https-fake" / std::to_string(::getpid());
  std::error_code ec;
  fs::create_directories(dir, ec);
  a.file = dir / "ca.pem";
  FILE* out = std::fopen(a.file.c_str(), "w");
  const bool written = out && PEM_write_X509(out, a.cert.get()) == 1;
  if (out && std::fclose(out) != 0) a.error = "cannot write " + a.file.string();
  if (!written) a.error = "cannot write " + a.file.string();
  return a;
}

// The function-local static is built once, even with several threads calling, and a failure is
// kept too: later calls get the same error. Sharing one authority lets a single CA file vouch for
// all the servers of a process.
const Authority& authority() {
  static const Authority a = make_authority();
  return a;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string alt_names(const std::vector<std::string>& hosts) {
  std::string out;
  bool has_loopback = false;
  for (const std::string& h : hosts) {
    if (!out.empty()) out += ',';
    out += (is_ip_literal(h) ? "IP:" : "DNS:") + h;
    has_loopback = has_loopback || h == "127.0.0.1";
  }
  if (!has_loopback) out += std::string(out.empty() ? "" : ",") + "IP:127.0.0.1";
  return out;
}

bool is_server_added(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Splits the raw target, so percent escapes stay as sent and scripts must use the same spelling:
// "/a%20b?x=1" gives path "/a%20b" and query "x=1". Header names are lowered here because
// FakeRequest::header() compares with a lowered key.
FakeRequest to_fake_request(const httplib::Request& req) {
  FakeRequest out;
  out.method = req.method;
  const auto q = req.target.find('?');
  out.path = req.target.substr(0, q);
  if (q != std::string::npos) out.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers)
    if (!is_server_added(name)) out.headers.emplace_back(lower(name), value);
  out.body = req.body;
  out.host = req.get_header_value("Host");
  return out;
}

// Resets the server's end of the connection between these ports of
// 127.0.0.1: disconnecting an established socket sends RST, and the
// descriptor stays the server library's to close.
bool reset_connection(int local_port, int remote_port) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const std::string name = entry.path().filename();
    int fd = -1;
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in mine{};
    sockaddr_in peer{};
    socklen_t mine_len = sizeof mine;
    socklen_t peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 || mine.sin_family != AF_INET) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    // The order of the ports matters when the client lives in this process: with the server on
    // 4000 and the client on 5000, the client's own socket has local 5000 and remote 4000 and is
    // passed over.
    if (ntohs(mine.sin_port) != local_port || ntohs(peer.sin_port) != remote_port) continue;
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    return ::connect(fd, &unspecified, sizeof unspecified) == 0;
  }
  return false;
}

}  // namespace

struct HttpsFake::Server {
  std::unique_ptr<httplib::Server> http;
};

// Returns the first match when a header is repeated. An absent header and an empty one both give
// ""; has_header() tells them apart.
std::string FakeRequest::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [n, v] : headers)
    if (n == key) return v;
  return {};
}

bool FakeRequest::has_header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [n, v] : headers)
    if (n == key) return true;
  return false;
}

HttpsFake::HttpsFake(std::vector<std::string> hosts, Transport transport)
    : hosts_(std::move(hosts)), transport_(transport) {
  for (std::string& h : hosts_) h = lower(h);
}

HttpsFake::~HttpsFake() { stop(); }

Status HttpsFake::start() {
  if (server_) return fail("the fake server is already started");
  auto server = std::make_unique<Server>();
  if (transport_ == Transport::https) {
    const Authority& ca = authority();
    if (!ca.error.empty()) return fail(ca.error);
    KeyPtr key = new_key();
    if (!key) return fail("cannot make a server key");
    std::string common_name = hosts_.empty() ? std::string("127.0.0.1") : hosts_.front();
    CertPtr cert = make_certificate(key.get(), common_name, ca.cert.get(), ca.key.get(),
                                    {{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature"},
                                     {NID_ext_key_usage, "serverAuth"},
                                     {NID_subject_key_identifier, "hash"},
                                     {NID_authority_key_identifier, "keyid:always"},
                                     {NID_subject_alt_name, alt_names(hosts_)}});
    if (!cert) return fail("cannot make a server certificate");
    auto tls = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    if (!tls->is_valid()) return fail("cannot set up the TLS server");
    // The authority goes along, so a client that pins its key finds it in the chain.
    if (SSL_CTX_add1_chain_cert(tls->ssl_context(), ca.cert.get()) != 1) return fail("cannot set up the TLS server");
    server->http = std::move(tls);
  } else {
    server->http = std::make_unique<httplib::Server>();
  }
  httplib::Server& svr = *server->http;

  // Runs on the server's threads. The answer's parts are tried in a fixed order: delay, hold,
  // reset, file, generated_size, chunked, then plain chunks or body; an earlier body source hides
  // the later ones.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    const FakeAnswer answer = answer_for(to_fake_request(req));
    // A false wait means stop() has begun; returning at once frees the thread that stop() has to
    // wait for.
    if ((answer.delay.count() > 0 && !wait(answer.delay)) || (answer.hold && !wait(*answer.hold))) {
      res.status = 503;
      return;
    }
    if (answer.reset) {
      // What the library then writes fails on the reset socket.
      if (!reset_connection(req.local_port, req.remote_port)) {
        res.status = 500;
        res.set_content("no connection to reset", "text/plain");
      }
      return;
    }
    res.status = answer.status;
    std::string content_type = answer.content_type;
    for (const auto& [name, value] : answer.headers) {
      // Content-Type is passed to the content provider calls instead of set_header(), which would
      // add a second header of that name.
      if (lower(name) == "content-type")
        content_type = value;
      else
        res.set_header(name, value);
    }
    if (!answer.file.empty()) {
      std::error_code ec;
      const auto size = fs::file_size(answer.file, ec);
      if (ec) {
        res.status = 500;
        return;
      }
      // The provider runs after this handler has returned and std::function needs a copyable
      // callable, so the stream is shared rather than captured by value.
      auto in = std::make_shared<std::ifstream>(answer.file, std::ios::binary);
      res.set_content_provider(static_cast<std::size_t>(size), content_type,
                               [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 // At most 1 MiB per call; the library calls again with a higher
                                 // offset until the announced size is out. A 3 MiB file takes
                                 // three calls, at 0, 1048576 and 2097152.
                                 std::vector<char> piece(std::min<std::size_t>(length, 1 << 20));
                                 in->seekg(static_cast<std::streamoff>(offset));
                                 in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
                                 const auto got = static_cast<std::size_t>(in->gcount());
                                 return got > 0 && sink.write(piece.data(), got);
                               });
      return;
    }
    if (answer.generated_size > 0) {
      const std::string pattern = answer.pattern.empty() ? std::string("x") : answer.pattern;
      // Bytes depend on the absolute offset, so the 64 KiB pieces join without a seam: with
      // pattern "abc" the second piece starts at 65536 % 3 = 1, a 'b'. The sent counter grows only
      // after the sink took the piece.
      auto make = [pattern, sent = answer.sent](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::string piece;
        piece.reserve(std::min<std::size_t>(length, 1 << 16));
        for (std::size_t i = 0; i < std::min<std::size_t>(length, 1 << 16); ++i)
          piece += pattern[(offset + i) % pattern.size()];
        if (!sink.write(piece.data(), piece.size())) return false;
        if (sent) *sent += piece.size();
        return true;
      };
      if (answer.chunked) {
        res.set_chunked_content_provider(
            content_type, [make, size = answer.generated_size](std::size_t offset, httplib::DataSink& sink) {
              // `offset` is what has been written so far.
              if (offset >= size) {
                sink.done();
                return true;
              }
              return make(offset, static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 1 << 16)), sink);
            });
        return;
      }
      res.set_content_provider(static_cast<std::size_t>(answer.generated_size), content_type, make);
      return;
    }
    if (answer.chunked) {
      std::vector<std::string> pieces = answer.chunks.empty() ? std::vector<std::string>{answer.body} : answer.chunks;
      res.set_chunked_content_provider(
          content_type, [this, pieces = std::move(pieces), gates = answer.gates, cut_off = answer.cut_off,
                         gap = answer.chunk_delay](std::size_t, httplib::DataSink& sink) {
            // One call sends all the pieces. Gate i is awaited before piece i, and the gap only
            // between pieces. An empty piece still waits but is not written, as a zero-length
            // chunk would mark the end of a chunked body.
            for (std::size_t i = 0; i < pieces.size(); ++i) {
              if (i < gates.size() && gates[i] && !wait(*gates[i])) return false;
              if (i > 0 && gap.count() > 0 && !wait(gap)) return false;
              if (!pieces[i].empty() && !sink.write(pieces[i].data(), pieces[i].size())) return false;
            }
            // Without done() no final chunk is sent, so the client sees the body break off.
            if (cut_off) return false;
            sink.done();
            return true;
          });
      return;
    }
    std::vector<std::string> pieces = answer.chunks.empty() ? std::vector<std::string>{answer.body} : answer.chunks;
    std::size_t total = 0;
    for (const std::string& p : pieces) total += p.size();
    // A cut-off answer promises one byte too many: "hello" is announced as 6 bytes, 5 arrive and
    // the connection ends.
    const std::size_t announced = total + (answer.cut_off ? 1 : 0);
    if (announced == 0) return;
    // A provider of known length: the server sends it as it is, never compressed.
    res.set_content_provider(
        announced, content_type,
        [this, pieces = std::move(pieces), total, cut_off = answer.cut_off, gap = answer.chunk_delay,
         gates = answer.gates](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset >= total) return false;
          for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i < gates.size() && gates[i] && !wait(*gates[i])) return false;
            if (i > 0 && gap.count() > 0 && !wait(gap)) return false;
            if (!pieces[i].empty() && !sink.write(pieces[i].data(), pieces[i].size())) return false;
          }
          return !cut_off;
        });
  };
  // httplib also sends HEAD requests to the Get handlers; they keep the method "HEAD", so a "GET"
  // script does not answer them.
  svr.Get(".*", handle);
  svr.Post(".*", handle);
  svr.Put(".*", handle);
  svr.Patch(".*", handle);
  svr.Delete(".*", handle);
  svr.Options(".*", handle);
  svr.set_keep_alive_timeout(1);
  svr.set_tcp_nodelay(true);

  const int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("cannot bind a port on 127.0.0.1");
  port_ = static_cast<std::uint16_t>(port);
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  server_ = std::move(server);
  // Writes to a connection the client (or a reset) closed fail with EPIPE
  // instead of raising SIGPIPE: the server's threads inherit this mask.
  thread_ = std::thread([s = server_->http.get()] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    s->listen_after_bind();
  });
  // stop() only takes effect once the accept loop runs.
  for (int i = 0; i < 5000 && !server_->http->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server_->http->is_running()) {
    stop();
    return fail("the fake server did not start");
  }
  return {};
}

// Setting stopping_ first releases handlers blocked in wait(); otherwise the join could hang on
// them. The server is destroyed after the join because the thread uses it through a raw pointer.
// The checks let this run on a fake that never started or has already stopped.
void HttpsFake::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  if (server_) server_->http->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::reached() const {
  std::lock_guard lock(mutex_);
  return reached_;
}

bool Gate::wait_reached(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return reached_; });
}

bool HttpsFake::wait(Gate& gate) {
  std::unique_lock lock(gate.mutex_);
  // Set before open_ is looked at, so wait_reached() succeeds for a gate opened in advance too.
  // Locks are taken gate first, then mutex_; taking them the other way round elsewhere could
  // deadlock.
  gate.reached_ = true;
  gate.cv_.notify_all();
  for (;;) {
    if (gate.open_) return true;
    {
      std::lock_guard stop_lock(mutex_);
      if (stopping_) return false;
    }
    // stop() notifies stopping_cv_, not this gate, so the wait wakes every 50 ms to look at
    // stopping_.
    gate.cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

std::string HttpsFake::url(std::string_view path) const {
  return std::string(transport_ == Transport::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

void HttpsFake::on(std::string method, std::string path, FakeAnswer answer) {
  on(std::move(method), std::move(path), [answer = std::move(answer)](const FakeRequest&) { return answer; });
}

void HttpsFake::on(std::string method, std::string path, FakeHandler handler) {
  std::lock_guard lock(mutex_);
  scripts_[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<FakeRequest> HttpsFake::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void HttpsFake::clear_journal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

FakeAnswer HttpsFake::answer_for(const FakeRequest& request) {
  FakeHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Journalled before the lookup, so unscripted requests appear too. An exact method wins over
    // "*", and the handler is copied out to run without the lock, so it may call on() or journal()
    // itself.
    journal_.push_back(request);
    auto it = scripts_.find({request.method, request.path});
    if (it == scripts_.end()) it = scripts_.find({"*", request.path});
    if (it != scripts_.end()) handler = it->second;
  }
  if (!handler) return FakeAnswer{.status = 404, .body = "no scripted answer", .content_type = "text/plain"};
  return handler(request);
}

// True when the full time passed, false when stop() cut it short.
bool HttpsFake::wait(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mutex_);
  return !stopping_cv_.wait_for(lock, how_long, [this] { return stopping_; });
}

Result<fs::path> test_ca_file() {
  const Authority& ca = authority();
  if (!ca.error.empty()) return fail(ca.error);
  return ca.file;
}

LoopbackRoutes::LoopbackRoutes(std::initializer_list<const HttpsFake*> fakes) {
  auto ca = test_ca_file();
  if (!ca) ADD_FAILURE() << "test certificate authority: " << ca.error();
  std::map<std::string, std::uint16_t> hosts;
  // When two fakes share a host, the later one in the list takes it.
  for (const HttpsFake* fake : fakes)
    for (const std::string& host : fake->hosts()) hosts[host] = fake->port();
  http::testing::route_to_loopback(std::move(hosts), ca ? *ca : fs::path());
}

LoopbackRoutes::~LoopbackRoutes() { http::testing::clear_loopback_routes(); }

std::string gzip(std::string_view bytes) {
  z_stream z{};
  // 15 asks for the 32 KiB window and the added 16 for a gzip wrapper instead of zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound() is an upper limit, so one deflate() call with Z_FINISH is enough. Even empty
  // input yields a non-empty stream, so an empty result means failure.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace buildloft::testing
