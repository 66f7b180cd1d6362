#pragma once
// Output that would only scroll out of the page's terminal unseen, left out
// before it is sent. Only runs of plain lines are looked at: printable text,
// TAB, CR, LF, colours (SGR) and erases within the line (EL), in the parser's
// ground state, while line feeds are known to scroll the whole main screen
// into the scrollback. Within a run, whole lines followed in the same run by
// `keep` line feeds are left out: those push every line that was on the
// screen or in the scrollback out of reach, and nothing the lines leave
// behind but their colours (which are kept) reaches what follows. A part
// left out starts after a CR LF and ends with one, so that no two lines are
// joined. The page's emulator applies the same rule to the output it gets
// (ui/src/terminal/output.ts); here the state that it reads off its emulator
// (which screen is shown, whether it has a scroll region) is followed in the
// output itself, and where it cannot be known nothing is left out.
#include <cstddef>
#include <string>
#include <string_view>

namespace buildloft::pty {

// Line feeds after which no line of a screen of `rows` and a scrollback of
// `scrollback` lines is left, wherever the cursor stood: the scrollback,
// twice the screen and a margin.
std::size_t unseen_keep(std::size_t scrollback, std::size_t rows);

class UnseenLines {
 public:
  explicit UnseenLines(std::size_t keep) : keep_(keep) {}

  void set_keep(std::size_t keep) { keep_ = keep; }
  // `pending` is output not sent yet, new from `from` on: follows the new
  // text, and leaves out of it and of the run of lines at its end what is
  // sure to scroll out unseen. Runs are cut back once they are twice as long
  // as they need be.
  void take(std::string& pending, std::size_t from);
  // Cuts the run at the end of `pending` back to the line feeds it must keep,
  // once it has a few more (`exactly`: any more).
  void settle(std::string& pending, bool exactly = false);
  // The first `n` bytes of `pending` are sent (called before they are taken off).
  void sending(std::string_view pending, std::size_t n);

  // Whether line feeds are known to scroll the whole main screen.
  bool clear() const { return screen_ == Screen::normal && !region_[0]; }
  // Bytes left out so far.
  std::size_t dropped() const { return dropped_; }

 private:
  enum class Parser { ground, osc, string, unknown };
  enum class Screen { normal, alternate, unknown };

  std::size_t end_run(std::string& p, std::size_t at);
  // Leaves out what the run from `from` to `at` does not need; answers the bytes removed.
  std::size_t cut(std::string& p, std::size_t from, std::size_t at);
  void start_run(std::size_t at);
  void lose();
  void apply_csi(std::string_view params, std::string_view intermediates, char final);
  void set_region(bool set);

  std::size_t keep_;
  Parser parser_ = Parser::ground;
  // An escape sequence left open at the end of what was taken, and where it
  // starts in the pending output (a run goes on across it when it turns out
  // to be a colour or an erase).
  std::string tail_;
  std::size_t tail_at_ = 0;
  Screen screen_ = Screen::normal;
  // Whether the main and the alternate screen may have a scroll region.
  bool region_[2] = {false, false};
  // The run of lines still open: where it starts in the pending output, and its line feeds.
  std::size_t run_start_ = 0;
  std::size_t run_feeds_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace buildloft::pty
