// The session's output path without a terminal: standard input, decoded and
// cut back as a session cuts back what waits for its page, to standard
// output. The input is taken in pieces of 1 to MAX bytes and sent, whole or
// in part, at points chosen by SEED, as a page that falls behind and catches
// up would have it sent. The lines kept are those of a terminal of ROWS rows
// and SCROLLBACK lines of scrollback.
//   unseen_filter SCROLLBACK ROWS SEED MAX
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pty/unseen.hpp"
#include "pty/utf8_stream.hpp"

namespace {

std::uint32_t state = 1;
std::size_t below(std::size_t n) {
  state = state * 1103515245u + 12345u;
  return (state >> 8) % n;
}

void put(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(1, text.data(), text.size());
    if (n <= 0) std::exit(1);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: unseen_filter SCROLLBACK ROWS SEED MAX\n");
    return 2;
  }
  const auto keep = buildloft::pty::unseen_keep(std::strtoull(argv[1], nullptr, 10), std::strtoull(argv[2], nullptr, 10));
  state = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) | 1u;
  const std::size_t max = std::max<std::size_t>(1, std::strtoull(argv[4], nullptr, 10));

  std::string input;
  char buf[65536];
  for (ssize_t n; (n = ::read(0, buf, sizeof buf)) != 0;) {
    if (n < 0) return 1;
    input.append(buf, static_cast<std::size_t>(n));
  }

  buildloft::pty::Utf8Stream decoder;
  buildloft::pty::UnseenLines unseen(keep);
  std::string pending;
  auto send = [&](std::size_t limit, bool last = false) {
    unseen.settle(pending, last);
    std::size_t len = buildloft::pty::utf8_prefix_within(pending, limit);
    if (len == 0) return;
    unseen.sending(pending, len);
    put(std::string_view(pending).substr(0, len));
    pending.erase(0, len);
  };
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t size = std::min(input.size() - at, 1 + below(max));
    const std::size_t from = pending.size();
    decoder.feed(std::string_view(input).substr(at, size), pending);
    unseen.take(pending, from);
    at += size;
    // Now and then sent, whole or in part; else left waiting.
    switch (below(24)) {
      case 0: send(pending.size()); break;
      case 1: send(1 + below(pending.size() + 1)); break;
      default: break;
    }
  }
  const std::size_t from = pending.size();
  decoder.finish(pending);
  unseen.take(pending, from);
  send(pending.size(), true);
  std::fprintf(stderr, "dropped %zu\n", unseen.dropped());
  return 0;
}
