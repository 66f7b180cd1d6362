#pragma once
// Links the program hands to the user's own programs: the one rule for what
// may be opened (the pages apply the same, ui/src/lib/link-rule.json), and
// the question that shows a web address, as the browser will be given it,
// before the browser opens it.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/shell.hpp"

namespace buildloft::platform {

// An e-mail or telephone link, or an http(s) address; schemes in any case.
bool opener_allows(std::string_view url);
// The rule's regular expression (ECMAScript, compared without case).
std::string_view opener_pattern();

enum class Reach { internet, this_computer, local_network };

// A web address as the browser is given it: scheme and host in lower case,
// the host in its ASCII (punycode) form, every byte outside printable ASCII
// percent-encoded.
struct WebLink {
  std::string address;
  std::string host;
  std::string user;      // the user-info before "@", empty when none
  bool password = false;  // the user-info holds a password too
  bool international = false;  // the host was written with non-ASCII letters
  Reach reach = Reach::internet;
};

// Fails for anything but an http(s) address the opener allows.
Result<WebLink> read_web_link(std::string_view url);

// The question that shows the address; its "open" choice opens it.
Question web_link_question(const WebLink& link, std::string parent);

// Opens `url` in the user's program for it: a web address once the user
// agrees to the question shown over window `parent` (answered at once; the
// browser is asked later), an e-mail or telephone link at once. An address
// the rule refuses: "Not allowed to open " + the address.
Status open_link(Shell& shell, std::string_view parent, std::string_view url);

}  // namespace buildloft::platform
