/*
 * Checks the packaged front end at three levels: the table of stored files, the policy built for
 * its page, and the answers to requests for its addresses. The table is decoded once and that map
 * serves all tests as the reference for bodies and for script hashes worked out here with
 * libsodium. Policies are split into directives before they are compared, so the order of
 * directives does not matter while the order of sources mostly does.
 */
#include "app/frontend.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/frontend_files.hpp"

using namespace buildloft;
using namespace buildloft::frontend;

namespace {

constexpr const char* kOrigin = "buildloft://localhost";

// The size test comes first because the subtraction is unsigned: for "/a" and ".css", 2 - 4 would
// wrap to a huge offset and substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Every stored file, decoded once.
const std::map<std::string, std::string>& decoded() {
  // Filled on the first call and kept for the whole run, so references into the map stay valid in
  // every test.
  static const std::map<std::string, std::string> files = [] {
    std::map<std::string, std::string> out;
    for (const StoredFile& f : stored_files()) {
      auto bytes = get_embedded_file(f.key);
      // A file that does not decode is left out, and emplace drops a repeated key. Either makes
      // the map smaller than the table, which the first test detects.
      if (bytes) out.emplace(f.key, std::move(*bytes));
    }
    return out;
  }();
  return files;
}

std::string script_hash(const std::string& bytes) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure and calling it for each script does no harm.
  if (sodium_init() < 0) return {};
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // The length macro counts the closing NUL: 32 digest bytes give 44 characters with padding, so
  // the buffer holds 45.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// Two scripts with equal bytes give one entry here, so the comparison of sizes below also expects
// the page's list to hold no repeats.
std::set<std::string> expected_hashes() {
  std::set<std::string> out;
  for (const auto& [key, bytes] : decoded())
    if (ends_with(key, ".js")) out.insert(script_hash(bytes));
  return out;
}

// directive name -> its sources
std::map<std::string, std::vector<std::string>> parse_policy(std::string_view policy) {
  // Splits at semicolons, then at blanks: "a b c; d e" becomes a -> [b, c] and d -> [e]. A
  // directive that appears twice gets both lists joined under one name.
  std::map<std::string, std::vector<std::string>> out;
  std::string_view rest = policy;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    // Without a further semicolon, semi is npos and substr takes all that is left; the next line
    // then empties rest and ends the loop.
    std::istringstream in{std::string(rest.substr(0, semi))};
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    std::string name;
    // A closing semicolon followed by blanks leaves a piece without a name, which is skipped.
    if (!(in >> name)) continue;
    auto& sources = out[name];
    for (std::string w; in >> w;) sources.push_back(w);
  }
  return out;
}

std::string served_url(std::string_view path) { return std::string(kOrigin) + std::string(path); }

}  // namespace

TEST(EmbeddedFiles, EveryFileDecodesAndScriptHashesMatch) {
  // With an empty table the size comparison below would pass as 0 == 0.
  ASSERT_FALSE(stored_files().empty());
  EXPECT_EQ(decoded().size(), stored_files().size()) << "a stored stream does not decompress";
  ASSERT_TRUE(decoded().count("/index.html"));

  const std::set<std::string> expected = expected_hashes();
  const std::vector<std::string> hashes = page_csp_hashes("/index.html");
  EXPECT_EQ(hashes.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(hashes.begin(), hashes.end()), expected);
  // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make 53.
  for (const std::string& h : hashes) EXPECT_EQ(h.size(), 53u) << h;

  EXPECT_FALSE(get_embedded_file("/missing.js"));
  // Keys start with a slash and this lookup does not add one; the looser matching of paths belongs
  // to serve_packaged_request.
  EXPECT_FALSE(get_embedded_file("index.html"));
}

TEST(EmbeddedFiles, PagePolicyAddsScriptHashesOnly) {
  const auto configured = parse_policy(kContentSecurityPolicy);
  const auto page = parse_policy(page_policy("/index.html"));
  ASSERT_TRUE(page.count("script-src"));
  const auto& scripts = page.at("script-src");
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "'self'"), 1);
  // The hashes are expected behind the configured sources: with 2 configured sources and 3
  // scripts, the set is built from positions 2 to 4.
  const std::set<std::string> hashes(scripts.begin() + static_cast<long>(configured.at("script-src").size()),
                                     scripts.end());
  EXPECT_EQ(hashes, expected_hashes());
  // The set above hides repeats, so the plain count is compared too.
  EXPECT_EQ(scripts.size(), configured.at("script-src").size() + expected_hashes().size());
  for (const auto& [name, sources] : configured)
    if (name != "script-src") EXPECT_EQ(page.at(name), sources) << name;
  // Each configured directive was found above, so equal counts mean that the page adds none of its
  // own.
  EXPECT_EQ(page.size(), configured.size());
}

TEST(EmbeddedFiles, PagePolicyLetsMediaComeFromTheMediaOrigin) {
  constexpr std::string_view origin = "http://127.0.0.1:43121";
  const auto plain = parse_policy(page_policy("/index.html"));
  const auto with = parse_policy(page_policy("/index.html", origin));
  ASSERT_EQ(with.size(), plain.size());
  for (const auto& [name, sources] : plain) {
    // A copy, so that the origin can be added at the end of media-src while every other directive
    // must stay equal, source by source.
    auto expected = sources;
    if (name == "media-src") expected.emplace_back(origin);
    EXPECT_EQ(with.at(name), expected) << name;
  }
  const auto r = serve_packaged_request(served_url("/index.html"), kOrigin, origin);
  EXPECT_EQ(r.header("Content-Security-Policy"), page_policy("/index.html", origin));
}

TEST(ServePackagedRequest, EveryFileWithItsTypeAndPolicy) {
  const std::map<std::string, std::string> types = {
      {"html", "text/html"}, {"js", "text/javascript"}, {"css", "text/css"},
      {"png", "image/png"},  {"json", "application/json"},
  };
  for (const auto& [key, bytes] : decoded()) {
    const auto r = serve_packaged_request(served_url(key), kOrigin);
    EXPECT_EQ(r.status, 200) << key;
    EXPECT_EQ(r.body, bytes) << key;
    // A key without a dot gives npos + 1, which is 0, so the whole key is taken as the extension
    // and the type lookup below stops the test.
    const std::string ext = key.substr(key.find_last_of('.') + 1);
    // A front end that gains a new kind of file stops here until its type is added to the map
    // above.
    ASSERT_TRUE(types.count(ext)) << "no expected type for " << key;
    EXPECT_EQ(r.header("Content-Type"), types.at(ext)) << key;
    if (ext == "html")
      EXPECT_EQ(r.header("Content-Security-Policy"), page_policy(key)) << key;
    else
      EXPECT_TRUE(r.header("Content-Security-Policy").empty()) << key;
    // The eight bytes of the PNG signature include a non-ASCII byte and both kinds of line end, so
    // a body altered as text would not match.
    if (ext == "png") EXPECT_EQ(r.body.substr(0, 8), "\x89PNG\r\n\x1a\n") << key;
  }
}

TEST(ServePackagedRequest, PathsAndFallbacks) {
  const std::string& index = decoded().at("/index.html");
  std::string css_key;
  for (const auto& [key, bytes] : decoded())
    if (ends_with(key, ".css")) css_key = key;
  ASSERT_FALSE(css_key.empty());
  // Drops ".css" and adds it again partly escaped: %2E is the dot and %73 is "s", so "/a.css"
  // becomes "/a%2Ec%73s".
  const std::string css_escaped = css_key.substr(0, css_key.size() - 4) + "%2Ec%73s";

  struct Case {
    std::string url;
    std::string key;  // the file answered
    std::string type;
  };
  // A path without a file answers the main page, yet its type follows the extension asked for:
  // "/assets/x.js" gives the bytes of index.html as text/javascript.
  const Case cases[] = {
      {kOrigin, "/index.html", "text/html"},
      {served_url("/"), "/index.html", "text/html"},
      {served_url("/?x=1#y"), "/index.html", "text/html"},
      {served_url("/index"), "/index.html", "text/html"},
      {served_url("/index%2Ehtml"), "/index.html", "text/html"},
      {served_url("/%69ndex.html"), "/index.html", "text/html"},
      {served_url("/index.html?v=2#frag"), "/index.html", "text/html"},
      {served_url("/index.html#a?b"), "/index.html", "text/html"},
      {served_url("/assets/x.js"), "/index.html", "text/javascript"},
      {served_url("/assets/x.css?v=1"), "/index.html", "text/css"},
      {served_url("/nowhere/"), "/index.html", "text/html"},
      {served_url(css_key + "?v=1#top"), css_key, "text/css"},
      {served_url(css_key + "/"), css_key, "text/css"},
      {served_url(css_escaped), css_key, "text/css"},
  };
  for (const Case& c : cases) {
    const auto r = serve_packaged_request(c.url, kOrigin);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.body, decoded().at(c.key)) << c.url;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.url;
    // The main page always carries its policy, whatever path it answered.
    if (c.key == "/index.html")
      EXPECT_EQ(r.header("Content-Security-Policy"), page_policy("/index.html")) << c.url;
    else
      EXPECT_TRUE(r.header("Content-Security-Policy").empty()) << c.url;
  }
  EXPECT_FALSE(index.empty());
}

TEST(ServePackagedRequest, HostilePathsOnlyAnswerTableFiles) {
  // An odd path may fall back to the main page, so the test does not fix which file answers, only
  // that the body is one of the table's.
  std::set<std::string> bodies;
  for (const auto& [key, bytes] : decoded()) bodies.insert(bytes);
  // Covers parent steps, escaped dots and slashes, backslashes, bytes that are not valid UTF-8, a
  // NUL, and escapes cut short or without hex digits.
  const char* paths[] = {
      "/..",
      "/../index.html",
      "/../../../../etc/passwd",
      "/assets/../../etc/passwd",
      "/%2e%2e/%2e%2e/etc/passwd",
      "/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd",
      "/..%5c..%5cetc%5cpasswd",
      "/\\..\\..\\etc\\passwd",
      "/assets\\..\\index.html",
      "/%ff%fe",
      "/%c0%ae%c0%ae/etc/passwd",
      "/%e2%82",
      "/%00",
      "/index.html%00.png",
      "/%",
      "/%2",
      "/%zz",
      "//etc/passwd",
      "/./index.html",
      "/.",
      "?",
      "#",
      "/%3F/%23",
  };
  for (const char* p : paths) {
    const auto r = serve_packaged_request(served_url(p), kOrigin);
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_TRUE(bodies.count(r.body)) << p << " answered something outside the table";
  }
  // Addresses of another origin are looked up the same way and never escape the table.
  for (const char* url : {"file:///etc/passwd", "", "buildloft://localhost/../../etc/passwd"}) {
    const auto r = serve_packaged_request(url, kOrigin);
    // These addresses may also be answered with 500, in which case the body is not compared.
    EXPECT_TRUE(r.status == 200 || r.status == 500) << url;
    if (r.status == 200) EXPECT_TRUE(bodies.count(r.body)) << url;
  }
}

TEST(ServePackagedRequest, AllowOriginIsTheWindowsOrigin) {
  // The address asked for keeps the same origin throughout, so the header must come from the
  // origin argument, both for a file that exists and for a fallback.
  for (const char* origin : {"buildloft://localhost", "http://localhost:1420", "null"}) {
    const auto page = serve_packaged_request(served_url("/"), origin);
    EXPECT_EQ(page.header("Access-Control-Allow-Origin"), origin);
    const auto missing = serve_packaged_request(served_url("/assets/x.js"), origin);
    EXPECT_EQ(missing.header("Access-Control-Allow-Origin"), origin);
  }
}
