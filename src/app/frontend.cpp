/*
 * Answers the window's page requests from a set of Brotli-compressed files. A request URL is
 * reduced to a key, a short list of fallback keys is tried, and the first file that decompresses
 * becomes the body. The content type is then worked out from the bytes and the names, and HTML
 * pages also get a security policy extended with the script hashes. Nothing is cached here, so
 * each request decompresses its file again.
 */
#include "app/frontend.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <sstream>

#include "app/frontend_files.hpp"
#include "core/utf8.hpp"

namespace buildloft::frontend {

namespace {

const StoredFile* find_file(std::string_view key) {
  for (const StoredFile& f : stored_files())
    if (f.key == key) return &f;
  return nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". An escape that is cut short or
// has a non-hex digit is copied as it stands.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Looks only at the part after the last slash, so "/v1.2/readme" has no extension and
// "/app.min.js" has "js".
std::string_view extension_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

// Image signatures in the bytes win over the name, then the requested extension decides. The
// served key matters last: "/settings" answered from "/settings.html" has no extension of its own
// and still becomes text/html.
std::string content_type(std::string_view body, std::string_view requested, std::string_view served_key) {
  static constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";
  if (body.substr(0, kPng.size()) == kPng) return "image/png";
  if (body.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (body.substr(0, 6) == "GIF87a" || body.substr(0, 6) == "GIF89a") return "image/gif";
  // Bytes 4 to 7 hold the RIFF size, which varies, so they are skipped.
  if (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP") return "image/webp";
  std::string ext(extension_of(requested));
  // The unsigned char parameter matters: tolower is undefined for negative values, which plain
  // char can give for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "css") return "text/css";
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "txt") return "text/plain";
  if (ext == "wasm") return "application/wasm";
  if (ends_with(served_key, ".html")) return "text/html";
  return "application/octet-stream";
}

}  // namespace

std::optional<std::string> get_embedded_file(std::string_view key) {
  const StoredFile* f = find_file(key);
  if (!f) return std::nullopt;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(f->brotli.size());
  const std::uint8_t* next_in = f->brotli.data();
  std::size_t avail_in = f->brotli.size();
  // Starting with this value lets the loop run its first round.
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buf[65536];
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    rc = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // avail_out is what the decoder left unused: with 60,000 of the 65,536 bytes left, 5,536 are
    // appended.
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  // Input that ends too early stops the loop with a request for more input, which counts as a
  // failure here just like corrupt data.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// The key is ignored: each page gets the full list of script hashes.
std::vector<std::string> page_csp_hashes(std::string_view) {
  std::vector<std::string> out;
  for (std::string_view h : script_hashes()) out.emplace_back(h);
  return out;
}

// Rebuilds the fixed policy directive by directive, splitting at semicolons and dropping empty
// ones. Only directives already in the policy are extended; a missing script-src or media-src is
// not added.
std::string page_policy(std::string_view key, std::string_view media_origin) {
  const std::vector<std::string> hashes = page_csp_hashes(key);
  std::string out;
  std::string_view rest = kContentSecurityPolicy;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    std::string_view directive = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    std::vector<std::string> words;
    std::istringstream in{std::string(directive)};
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) continue;
    if (words[0] == "script-src" && !hashes.empty()) {
      // Keeps the program's own script files allowed next to the hashes: a bare script-src with
      // one hash becomes script-src, 'self' and then the hash.
      if (std::find(words.begin() + 1, words.end(), "'self'") == words.end()) words.emplace_back("'self'");
      words.insert(words.end(), hashes.begin(), hashes.end());
    }
    if (words[0] == "media-src" && !media_origin.empty()) words.emplace_back(media_origin);
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  }
  return out;
}

Response serve_packaged_request(std::string_view url, std::string_view window_origin,
                                std::string_view media_origin) {
  // The query and fragment are cut before decoding, so an encoded %3F stays part of the file name.
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (path.substr(0, kPackagedOrigin.size()) == kPackagedOrigin) path.remove_prefix(kPackagedOrigin.size());
  // Turns "/docs/" into "/docs", and a bare "/" into nothing, which is served as index.html below.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = utf8_lossy(percent_decode(path));
  if (decoded.empty())
    decoded = "index.html";
  else if (decoded.front() == '/')
    decoded.erase(0, 1);
  std::string key = "/" + decoded;
  std::replace(key.begin(), key.end(), '\\', '/');

  std::optional<std::string> body;
  std::string served;
  // For "/docs" this tries "/docs", "/docs.html", "/docs/index.html" and last "/index.html".
  // Unknown paths therefore get the start page, and the 500 answer below is reached only when that
  // page cannot be loaded either.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    body = get_embedded_file(candidate);
    if (body) {
      served = candidate;
      break;
    }
  }

  Response r;
  if (!body) {
    r.status = 500;
    r.headers = {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", std::string(window_origin)}};
    r.body = "asset not found: " + decoded;
    return r;
  }
  r.headers.emplace_back("Content-Type", content_type(*body, decoded, served));
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(window_origin));
  // Goes by the file actually served, so a start page sent for an unknown path carries the policy
  // as well.
  if (ends_with(served, ".html")) r.headers.emplace_back("Content-Security-Policy", page_policy(served, media_origin));
  // The body is moved last because the content type above is still read from it.
  r.body = std::move(*body);
  return r;
}

}  // namespace buildloft::frontend
