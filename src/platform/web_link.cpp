/*
 * Checks a link against the opener and web rules, rebuilds a web address in the form the browser
 * will receive, and lets the user agree before it opens. open_link drives this: read_web_link
 * parses the text, converts the host to ASCII and has curl write the address anew, then
 * web_link_question lays the result out as a dialog. The address shown and the address opened are
 * the same string, carried from the WebLink into the callback that handles the answer. The host is
 * sorted by its spelling alone, without a name lookup.
 */
#include "platform/web_link.hpp"

#include <arpa/inet.h>
#include <idn2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>

#include "core/ascii.hpp"
#include "core/curl.hpp"
#include "core/url.hpp"
#include "platform/link_rule.hpp"

namespace buildloft::platform {

namespace {

// Used both to build the question and to test its answer, so the two cannot drift apart.
constexpr std::string_view kOpenChoice = "open";

// curl allocates the text, so it is copied and then released with curl's own free. An error and a
// null result both give nullopt.
std::optional<std::string> curl_part(CURLU* u, CURLUPart which) {
  char* out = nullptr;
  if (curl::url_get(u, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl::free(out);
  return s;
}

// Every byte outside printable ASCII as %XX: nothing in the address can
// hide or reorder what the user reads.
std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // A space (0x20) and DEL (0x7f) are encoded too: "a é" in UTF-8 becomes "a%20%C3%A9". "%"
    // itself passes, so an escape already present is not encoded twice. The loop reads unsigned
    // char because bytes from 0x80 up could otherwise be negative.
    if (c > 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Matches whole labels only: "app.localhost" ends with "localhost", "notlocalhost" does not, as
// the byte before the label must be a dot.
bool ends_with_label(std::string_view host, std::string_view label) {
  return host == label || (host.size() > label.size() && host.ends_with(label) &&
                           host[host.size() - label.size() - 1] == '.');
}

Reach reach_of_v4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x7f000000, 8) || in(0x00000000, 8)) return Reach::this_computer;
  if (in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16) || in(0xa9fe0000, 16) || in(0x64400000, 10))
    return Reach::local_network;
  return Reach::internet;
}

// Expects a lower-case ASCII host, as the labels are compared exactly. A name that resolves to a
// local address still counts as internet.
Reach reach_of(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string literal(host.substr(1, host.size() - 2));
    std::array<unsigned char, 16> a{};
    if (inet_pton(AF_INET6, literal.c_str(), a.data()) != 1) return Reach::internet;
    const bool zero_prefix = std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; });
    if (zero_prefix && a[10] == 0xff && a[11] == 0xff)
      return reach_of_v4(std::uint32_t{a[12]} << 24 | std::uint32_t{a[13]} << 16 | std::uint32_t{a[14]} << 8 | a[15]);
    if (zero_prefix && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] <= 1)
      return Reach::this_computer;  // :: and ::1
    // The masks keep the first 7 and 10 bits: fd12:: gives 0xfd & 0xfe = 0xfc and is local.
    if ((a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)) return Reach::local_network;
    return Reach::internet;
  }
  in_addr v4{};
  const std::string name(host);
  // Text that inet_pton does not take as four decimal parts falls through to the name tests.
  if (!name.empty() && name.find_first_not_of("0123456789.") == std::string::npos &&
      inet_pton(AF_INET, name.c_str(), &v4) == 1)
    return reach_of_v4(ntohl(v4.s_addr));
  if (ends_with_label(host, "localhost")) return Reach::this_computer;
  if (ends_with_label(host, "local") || ends_with_label(host, "home.arpa")) return Reach::local_network;
  return Reach::internet;
}

// Compiled on the first call and kept, since building a std::regex costs far more than returning
// it.
const std::regex& opener_rule() {
  static const std::regex rule(std::string(link_rule::kOpener), std::regex::ECMAScript | std::regex::icase);
  return rule;
}

const std::regex& web_rule() {
  static const std::regex rule(std::string(link_rule::kWeb), std::regex::ECMAScript | std::regex::icase);
  return rule;
}

}  // namespace

std::string_view opener_pattern() { return link_rule::kOpener; }

bool opener_allows(std::string_view url) { return std::regex_search(url.begin(), url.end(), opener_rule()); }

Result<WebLink> read_web_link(std::string_view url) {
  const std::string refused = "Not allowed to open " + std::string(url);
  if (!opener_allows(url) || !std::regex_search(url.begin(), url.end(), web_rule())) return fail(refused);
  auto parsed = parse_url(url);
  if (!parsed || parsed->host.empty()) return fail(refused);
  WebLink link;
  link.host = parsed->host;
  // A bracketed host is an IPv6 literal, which has no international form to convert.
  if (link.host.front() != '[') {
    char* ascii = nullptr;
    if (idn2_to_ascii_8z(link.host.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK || !ascii)
      return fail(refused);
    // Owns the buffer libidn2 allocated, so it is released on every way out of this block.
    const std::unique_ptr<char, decltype(&idn2_free)> held(ascii, &idn2_free);
    // "bücher.example" becomes "xn--bcher-kva.example" and so differs from what was parsed. A host
    // already typed in its xn-- form comes back equal, which is why the prefix is looked for as
    // well.
    link.international = link.host != ascii || link.host.find("xn--") != std::string::npos;
    link.host = ascii_lower(ascii);
  }
  std::unique_ptr<CURLU, curl::UrlDeleter> u(curl::url());
  // The whole address is set first and its host replaced after, so the address and link.host name
  // the same site while the other parts stay.
  if (!u || curl::url_set(u.get(), CURLUPART_URL, parsed->text.c_str(), 0) != CURLUE_OK ||
      curl::url_set(u.get(), CURLUPART_HOST, link.host.c_str(), 0) != CURLUE_OK)
    return fail(refused);
  auto text = curl_part(u.get(), CURLUPART_URL);
  if (!text) return fail(refused);
  link.address = printable(*text);
  link.user = printable(parsed->user);
  // Tests presence, not content: an empty password counts as one.
  link.password = parsed->password.has_value();
  link.reach = reach_of(link.host);
  return link;
}

Question web_link_question(const WebLink& link, std::string parent) {
  Question q;
  q.parent = std::move(parent);
  q.title = "Open Link";
  q.heading = "Open this address in your browser?";
  std::string detail = link.address + "\n\nSite: " + link.host;
  if (!link.user.empty() || link.password)
    detail += fmt::format("\nThe part before \u201c@\u201d is a user name{}, not the site: this address goes to {}.",
                          link.password ? " and password" : "", link.host);
  if (link.international)
    detail += "\nThe site's name is written with letters of other alphabets; it is shown as your browser is given it.";
  if (link.reach == Reach::this_computer) detail += "\nThis address is a service on this computer.";
  if (link.reach == Reach::local_network) detail += "\nThis address is on your local network.";
  q.detail = std::move(detail);
  q.choices = {{"cancel", "_Cancel"}, {std::string(kOpenChoice), "_Open in Browser"}};
  q.default_choice = "cancel";
  return q;
}

Status open_link(Shell& shell, std::string_view parent, std::string_view url) {
  auto link = read_web_link(url);
  if (!link) {
    if (!opener_allows(url)) return fail(link.error());
    return shell.open_external(url);  // an e-mail or telephone link
  }
  const std::string window(parent);
  // Copies of the window and address are captured because the views passed to open_link may be
  // gone when the answer comes. The shell is held by reference and has to outlive the question.
  shell.ask(web_link_question(*link, window), [&shell, window, address = link->address](std::string_view choice) {
    if (choice != kOpenChoice) return;
    // open_link has already returned its status by now, so a failure can only be reported through
    // a second dialog.
    if (auto opened = shell.open_external(address); !opened) {
      Question q;
      q.parent = window;
      q.title = "Open Link";
      q.heading = "The address could not be opened";
      q.detail = address + "\n\n" + opened.error();
      q.choices = {{"ok", "_OK"}};
      q.default_choice = "ok";
      shell.ask(q, [](std::string_view) {});
    }
  });
  return {};
}

}  // namespace buildloft::platform
