#include "pty/unseen.hpp"

#include <algorithm>
#include <cstdint>

#include "pty/unseen_rule.hpp"

namespace buildloft::pty {

namespace {

constexpr std::size_t npos = std::string::npos;
constexpr char kEsc = '\x1b';
// Line feeds kept beyond the scrollback and twice the screen.
using unseen_rule::kLineMargin;
// An escape sequence left open at the end of a text is carried to the next
// one up to this length; a longer one leaves the parser's state unknown.
using unseen_rule::kMaxTail;
// A run is cut back before it is sent once it has this many line feeds more
// than it must keep.
constexpr std::size_t kSettleSlack = unseen_rule::kRunSlack;
// Private modes that switch between the main and the alternate screen.
using unseen_rule::kScreenModes;

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// A C1 control (U+0080 to U+009F) starts at `at`.
bool c1_at(std::string_view s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) == 0xc2 && at + 1 < s.size() &&
         in(static_cast<unsigned char>(s[at + 1]), 0x80, 0x9f);
}

struct Escape {
  enum Kind { csi, esc, osc, string, twice, open, bad } kind = bad;
  std::size_t end = 0;  // just after the sequence
  std::string_view params, intermediates;
  char final = 0;
};

// The escape sequence that starts with the ESC at `at`.
Escape parse_escape(std::string_view s, std::size_t at) {
  const std::size_t n = s.size();
  std::size_t i = at + 1;
  if (i == n) return {Escape::open};
  const auto next = static_cast<unsigned char>(s[i]);
  if (next == '[') {
    std::size_t j = i + 1;
    while (j < n && in(static_cast<unsigned char>(s[j]), 0x30, 0x3f)) ++j;
    const std::size_t mid = j;
    while (j < n && in(static_cast<unsigned char>(s[j]), 0x20, 0x2f)) ++j;
    if (j == n) return {Escape::open};
    if (!in(static_cast<unsigned char>(s[j]), 0x40, 0x7e)) return {Escape::bad};
    return {Escape::csi, j + 1, s.substr(i + 1, mid - i - 1), s.substr(mid, j - mid), s[j]};
  }
  if (next == ']') return {Escape::osc, at + 2};
  if (next == 'P' || next == 'X' || next == '^' || next == '_') return {Escape::string, at + 2};
  if (next == 0x1b) return {Escape::twice, at + 1};
  std::size_t j = i;
  while (j < n && in(static_cast<unsigned char>(s[j]), 0x20, 0x2f)) ++j;
  if (j == n) return {Escape::open};
  if (!in(static_cast<unsigned char>(s[j]), 0x30, 0x7e)) return {Escape::bad};
  return {Escape::esc, j + 1, {}, s.substr(i, j - i), s[j]};
}

bool sgr_params(std::string_view p) {
  return std::all_of(p.begin(), p.end(), [](char c) { return (c >= '0' && c <= '9') || c == ';' || c == ':'; });
}
bool digits(std::string_view p) {
  return std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool digits_or_semicolons(std::string_view p) {
  return std::all_of(p.begin(), p.end(), [](char c) { return (c >= '0' && c <= '9') || c == ';'; });
}

// The numbers of `;`-separated parameters (an empty one is 0).
template <typename F>
void each_param(std::string_view p, F&& f) {
  for (std::size_t at = 0;;) {
    const std::size_t end = std::min(p.find(';', at), p.size());
    std::uint64_t v = 0;
    for (std::size_t i = at; i < end; ++i) v = std::min<std::uint64_t>(v * 10 + (p[i] - '0'), 1u << 20);
    f(v, end - at);
    if (end == p.size()) return;
    at = end + 1;
  }
}

// An SGR that resets every attribute before it sets any: its first
// parameter is empty or zero.
bool resets_all(std::string_view params) {
  const std::size_t end = std::min(params.find(';'), params.size());
  const std::string_view first = params.substr(0, end);
  return first.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

UnseenKeep unseen_keep(std::size_t scrollback, std::size_t rows) {
  return {scrollback + 2 * rows + kLineMargin, 2 * rows + kLineMargin};
}

void UnseenLines::start_run(std::size_t at) {
  run_start_ = at;
  run_feeds_ = 0;
}

void UnseenLines::lose() {
  parser_ = Parser::unknown;
  // What the parser does not follow may have switched screens or set a region.
  screen_ = Screen::unknown;
  region_[0] = region_[1] = true;
}

void UnseenLines::set_region(bool set) {
  if (screen_ == Screen::unknown) {
    if (set) region_[0] = region_[1] = true;
    return;
  }
  region_[screen_ == Screen::alternate ? 1 : 0] = set;
}

void UnseenLines::apply_csi(std::string_view params, std::string_view intermediates, char final) {
  if (!intermediates.empty()) {
    // A soft reset clears the region of the screen shown.
    if (intermediates == "!" && final == 'p') set_region(false);
    return;
  }
  const bool is_private = !params.empty() && in(static_cast<unsigned char>(params[0]), 0x3c, 0x3f);
  if (final == 'r') {
    // Not a scroll region (a restore of modes, say): the screen is not known.
    if (is_private || params.find(':') != std::string_view::npos || !digits_or_semicolons(params)) {
      if (is_private) screen_ = Screen::unknown;
      set_region(true);
      return;
    }
    std::uint64_t top = 0, bottom = 0;
    std::size_t count = 0;
    each_param(params, [&](std::uint64_t v, std::size_t) {
      if (count == 0) top = v;
      if (count == 1) bottom = v;
      ++count;
    });
    // The whole screen only when nothing narrows it; any explicit bottom may.
    set_region(!(top <= 1 && (count < 2 || bottom == 0)));
    return;
  }
  if ((final == 'h' || final == 'l') && !params.empty() && params[0] == '?') {
    const std::string_view modes = params.substr(1);
    if (modes.find(':') != std::string_view::npos || !digits_or_semicolons(modes)) {
      screen_ = Screen::unknown;
      return;
    }
    bool switches = false;
    std::size_t count = 0;
    each_param(modes, [&](std::uint64_t v, std::size_t) {
      ++count;
      switches = switches || std::find(kScreenModes.begin(), kScreenModes.end(), v) != kScreenModes.end();
    });
    if (!switches) return;
    // The emulator takes only so many parameters: whether it saw the switch is not known.
    if (count > unseen_rule::kMaxParams) {
      screen_ = Screen::unknown;
      return;
    }
    if (final == 'h') {
      screen_ = Screen::alternate;
    } else {
      // Leaving the alternate screen clears its region.
      screen_ = Screen::normal;
      region_[1] = false;
    }
  }
}

std::size_t UnseenLines::cut(std::string& p, std::size_t from, std::size_t at) {
  // The keep-th line feed before `at`, from `from` on.
  std::size_t feed = at, need = keep();
  while (need > 0 && feed > from) {
    --feed;
    if (p[feed] == '\n') --need;
  }
  if (need > 0 || feed < 2) return 0;
  // The line end before it, and the first line end of the run.
  const std::size_t last = p.rfind("\r\n", feed - 2);
  if (last == npos || last < from) return 0;
  const std::size_t first = p.find("\r\n", from);
  if (first == npos || first >= last) return 0;
  const std::size_t cut_from = first + 2, cut_to = last + 2;
  // The colours of what is left out, from the last one that resets them all.
  std::string colours;
  std::size_t feeds = 0;
  for (std::size_t i = cut_from; i < cut_to; ++i) {
    if (p[i] == '\n') {
      ++feeds;
      continue;
    }
    if (p[i] != kEsc) continue;
    const Escape e = parse_escape(std::string_view(p).substr(0, cut_to), i);
    if (e.kind != Escape::csi) continue;
    if (e.final == 'm') {
      if (resets_all(e.params)) colours.clear();
      colours.append(p, i, e.end - i);
    }
    i = e.end - 1;
  }
  const std::size_t removed = cut_to - cut_from - colours.size();
  p.replace(cut_from, cut_to - cut_from, colours);
  dropped_ += removed;
  if (!tail_.empty() && tail_at_ >= cut_to) tail_at_ -= removed;
  if (run_start_ != npos) run_feeds_ -= std::min(run_feeds_, feeds);
  return removed;
}

std::size_t UnseenLines::end_run(std::string& p, std::size_t at) {
  const std::size_t from = run_start_, feeds = run_feeds_;
  run_start_ = npos;
  run_feeds_ = 0;
  if (from == npos || !clear() || keep() == 0 || feeds <= keep()) return at;
  return at - cut(p, from, at);
}

void UnseenLines::settle(std::string& p, bool exactly) {
  if (run_start_ == npos || !clear() || keep() == 0 || run_feeds_ <= keep() + (exactly ? 0 : kSettleSlack)) return;
  cut(p, run_start_, p.size());
}

void UnseenLines::sending(std::string_view p, std::size_t n) {
  if (!tail_.empty()) tail_at_ = tail_at_ >= n ? tail_at_ - n : 0;
  if (run_start_ == npos) return;
  if (run_start_ >= n) {
    run_start_ -= n;
    return;
  }
  // The run goes on in what is left; its line feeds sent no longer count.
  run_feeds_ -= std::min<std::size_t>(run_feeds_, std::count(p.begin() + run_start_, p.begin() + n, '\n'));
  run_start_ = 0;
}

void UnseenLines::take(std::string& p, std::size_t from) {
  std::size_t pos = from;
  if (!tail_.empty()) {
    // The sequence left open goes on in the new text.
    std::string src = tail_ + p.substr(from);
    const std::size_t shift = tail_.size();
    tail_.clear();
    const Escape e = parse_escape(src, 0);
    const bool in_line = e.kind == Escape::csi && e.intermediates.empty() &&
                         ((e.final == 'm' && sgr_params(e.params)) || (e.final == 'K' && digits(e.params)));
    if (in_line && run_start_ != npos) {
      // A colour or an erase: the run goes on after it.
      pos = from + e.end - shift;
    } else if (e.kind == Escape::open && src.size() <= kMaxTail) {
      tail_ = std::move(src);
      return;
    } else {
      // The run ends where the sequence starts (cutting it moves what follows).
      from -= tail_at_ - end_run(p, tail_at_);
      const auto at_p = [&](std::size_t in_src) { return from + in_src - shift; };
      switch (e.kind) {
        case Escape::open:
          lose();
          return;
        case Escape::bad:
          // Its parameters hold no ESC, CAN or SUB: looking on from the new text is the same.
          lose();
          pos = from;
          break;
        case Escape::csi:
          if (!in_line) apply_csi(e.params, e.intermediates, e.final);
          pos = at_p(e.end);
          start_run(pos);
          break;
        case Escape::esc:
          if (e.intermediates.empty() && e.final == 'c') {
            screen_ = Screen::normal;
            region_[0] = region_[1] = false;
          }
          pos = at_p(e.end);
          start_run(pos);
          break;
        case Escape::osc:
        case Escape::string:
          parser_ = e.kind == Escape::osc ? Parser::osc : Parser::string;
          pos = at_p(e.end);
          break;
        case Escape::twice:
          pos = at_p(e.end);
          break;
      }
    }
  }

  // The parser is back in its ground state at the CAN, SUB, BEL or ESC at
  // `at`: an ESC starts a sequence, the others end where a run may start.
  const auto back_to_ground = [&](std::size_t at) {
    parser_ = Parser::ground;
    if (p[at] == kEsc) {
      pos = at;
    } else {
      pos = at + 1;
      start_run(pos);
    }
  };

  while (pos < p.size()) {
    if (parser_ == Parser::unknown) {
      const std::size_t at = p.find_first_of("\x18\x1a\x1b", pos);
      if (at == npos) return;
      back_to_ground(at);
      continue;
    }
    if (parser_ != Parser::ground) {
      const bool osc = parser_ == Parser::osc;
      std::size_t at = pos;
      for (; at < p.size(); ++at) {
        const auto c = static_cast<unsigned char>(p[at]);
        if (c == 0x18 || c == 0x1a || c == 0x1b || (osc && c == 0x07) || c1_at(p, at)) break;
      }
      if (at == p.size()) return;
      if (c1_at(p, at)) {
        if (static_cast<unsigned char>(p[at + 1]) != 0x9c) {
          lose();
          pos = at + 2;
          continue;
        }
        parser_ = Parser::ground;
        pos = at + 2;
        start_run(pos);
        continue;
      }
      back_to_ground(at);
      continue;
    }

    // The ground state: plain text up to the next control.
    std::size_t at = pos;
    const bool counting = run_start_ != npos;
    for (; at < p.size(); ++at) {
      const auto c = static_cast<unsigned char>(p[at]);
      if (c >= 0x20 && c != 0x7f) {
        if (c == 0xc2 && c1_at(p, at)) break;
        continue;
      }
      if (c == '\n') {
        if (counting) ++run_feeds_;
        continue;
      }
      if (c == '\r' || c == '\t') continue;
      break;
    }
    if (at == p.size()) break;
    if (c1_at(p, at)) {
      at = end_run(p, at);
      lose();
      pos = at + 2;
      continue;
    }
    if (p[at] != kEsc) {
      // A C0 control other than TAB, CR and LF, or DEL.
      at = end_run(p, at);
      pos = at + 1;
      start_run(pos);
      continue;
    }
    const Escape e = parse_escape(p, at);
    if (e.kind == Escape::csi) {
      const bool in_line = e.intermediates.empty() &&
                           ((e.final == 'm' && sgr_params(e.params)) || (e.final == 'K' && digits(e.params)));
      if (in_line && run_start_ != npos) {
        pos = e.end;
        continue;
      }
      // Taken before the run is cut, which moves the text.
      const std::string params(e.params), intermediates(e.intermediates);
      const std::size_t length = e.end - at;
      at = end_run(p, at);
      apply_csi(params, intermediates, e.final);
      pos = at + length;
      start_run(pos);
      continue;
    }
    if (e.kind == Escape::open && p.size() - at <= kMaxTail) {
      // Finished by the next text; a run goes on across a colour or an erase.
      tail_ = p.substr(at);
      tail_at_ = at;
      return;
    }
    const std::size_t length = e.end > at ? e.end - at : 0;
    const bool reset = e.kind == Escape::esc && e.intermediates.empty() && e.final == 'c';
    at = end_run(p, at);
    switch (e.kind) {
      case Escape::open:
        lose();
        return;
      case Escape::bad:
        lose();
        pos = at + 1;
        break;
      case Escape::osc:
      case Escape::string:
        parser_ = e.kind == Escape::osc ? Parser::osc : Parser::string;
        pos = at + 2;
        break;
      case Escape::twice:
        pos = at + 1;
        break;
      case Escape::esc:
        if (reset) {
          screen_ = Screen::normal;
          region_[0] = region_[1] = false;
        }
        pos = at + length;
        start_run(pos);
        break;
      case Escape::csi:
        break;
    }
  }
  // The run at the end goes on in the next text; cut back once it is long.
  if (run_start_ != npos && clear() && keep() > 0 && run_feeds_ > 2 * keep()) cut(p, run_start_, p.size());
}

}  // namespace buildloft::pty
