#pragma once
// Output that would only scroll out of the page's terminal unseen, left out
// before it is sent. Only runs of plain lines are looked at: printable text,
// TAB, CR, LF, colours (SGR) and erases within the line (EL), in the parser's
// ground state, while line feeds are known to scroll the whole screen shown
// (the main screen into its scrollback). Within a run, whole lines followed
// in the same run by `keep` line feeds are left out: those push every line
// that was on the screen or in the scrollback out of reach (on the
// alternate screen, which has no scrollback, fewer do), and nothing the
// lines leave behind but their colours (which are kept) reaches what
// follows. A part left out starts after a CR LF and ends with one, so that
// no two lines are joined. The page's emulator applies the same rule to the
// output it gets (ui/src/terminal/output.ts; both take their numbers from
// ui/src/terminal/unseen-rule.json); here the state that it reads off its
// emulator (which screen is shown, whether it has a scroll region) is
// followed in the output itself, and where it cannot be known nothing is
// left out.
#include <cstddef>
#include <string>
#include <string_view>

namespace buildloft::pty {

// Line feeds after which no line of a screen is left, wherever the cursor
// stood, on each screen.
struct UnseenKeep {
  std::size_t normal = 0;
  std::size_t alternate = 0;
};
// For a screen of `rows` and a scrollback of `scrollback` lines: the
// scrollback (none on the alternate screen), twice the screen and a margin.
UnseenKeep unseen_keep(std::size_t scrollback, std::size_t rows);

class UnseenLines {
 public:
  explicit UnseenLines(UnseenKeep keep) : keep_(keep) {}

  void set_keep(UnseenKeep keep) { keep_ = keep; }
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

  // Whether line feeds are known to scroll the whole screen shown.
  bool clear() const { return screen_ != Screen::unknown && !region_[screen_ == Screen::alternate ? 1 : 0]; }
  // The line feeds kept on the screen shown (the main screen's where it is not known).
  std::size_t keep() const { return screen_ == Screen::alternate ? keep_.alternate : keep_.normal; }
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

  UnseenKeep keep_;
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
