// Terminal output throughput: a child prints a large file through the
// terminal sessions ("pty-output" events, serialised as the desktop shell
// does before posting them), beside `cat` of the same file through a bare
// pseudo-terminal whose master is read and thrown away. Prints figures only.
//   pty_bench <data folder> [megabytes=200] [runs=3]   (runs 0: only make the file)
//   pty_bench --command <shell command> [runs=3]   the same for `sh -c <command>`
//   pty_bench --paste <file> [runs=3]   1 MiB of lines written to `cat > file` with echo
//     on through the terminal sessions, in one write and in the page's 64 KiB slices
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "command/command.hpp"
#include "pty/pty.hpp"
#include "pty/terminal.hpp"
#include "quiet_shell.hpp"

using namespace buildloft;
using bench::NoSecrets;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Counts what a page would receive; serialises each event like the GTK shell.
class RecordingShell : public bench::QuietShell {
 public:
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t data_bytes = 0, message_bytes = 0, events = 0;
  bool exited = false;

  void emit(std::string_view event, const json& payload) override {
    std::string message =
        json{{"event", event}, {"payload", payload}}.dump(-1, ' ', false, json::error_handler_t::replace);
    std::lock_guard lock(mutex);
    message_bytes += message.size();
    if (event == "pty-output") {
      ++events;
      data_bytes += payload["data"].get_ref<const std::string&>().size();
    } else if (event == "pty-exit") {
      exited = true;
      cv.notify_all();
    }
  }
  void reset() {
    std::lock_guard lock(mutex);
    data_bytes = message_bytes = events = 0;
    exited = false;
  }

};

// Lines of text with a few multi-byte characters, `megabytes` MiB in all.
fs::path make_data(const fs::path& folder, std::size_t megabytes) {
  fs::create_directories(folder);
  const fs::path file = folder / fmt::format("output-{}m.txt", megabytes);
  const std::size_t size = megabytes * 1024 * 1024;
  if (fs::exists(file) && fs::file_size(file) == size) return file;
  std::string line;
  for (int i = 0; line.size() < 4096; ++i)
    line += fmt::format("{:06} build step ok \xE2\x9C\x93 caf\xC3\xA9 \xF0\x9F\x9A\x80 lorem ipsum dolor sit amet\n", i);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (std::size_t written = 0; written < size;) {
    const std::size_t n = std::min(line.size(), size - written);
    out.write(line.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  return file;
}

struct Figure {
  double seconds = 0;
  std::size_t bytes = 0;
  double mb_s() const { return static_cast<double>(bytes) / 1e6 / seconds; }
};

// `program args` on a bare pseudo-terminal, its master read in 64 KiB blocks.
Figure bare_pty(const std::string& program, const std::vector<std::string>& args) {
  auto pty = pty::open_pty({120, 40});
  if (!pty) throw std::runtime_error(pty.error());
  pty::Command command{program, args, std::nullopt, pty::inherited_environment()};
  const auto start = Clock::now();
  auto child = pty::spawn_on_pty(*pty, command);
  if (!child) throw std::runtime_error(child.error());
  pty->slave.reset();
  std::vector<char> buf(64 * 1024);
  Figure f;
  for (;;) {
    const ssize_t n = ::read(pty->master.get(), buf.data(), buf.size());
    if (n > 0) {
      f.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO: cat has ended
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED);
  return f;
}

// The same through pty_spawn and its events.
Figure sessions(const std::shared_ptr<pty::PtySessionTable>& table, command::Host& host, RecordingShell& shell,
               const std::string& program, const std::vector<std::string>& args) {
  shell.reset();
  pty::PtySpawnOptions options;
  options.shell = program;
  options.args = args;
  options.cols = 120;
  options.rows = 40;
  const auto start = Clock::now();
  auto id = pty::pty_spawn(table, host, options);
  if (!id) throw std::runtime_error(id.error());
  std::unique_lock lock(shell.mutex);
  shell.cv.wait(lock, [&] { return shell.exited; });
  Figure f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.bytes = shell.data_bytes;
  return f;
}

// 1 MiB of 80-character lines as a paste sends them (CR line ends) into `cat
// > file` through the sessions, echo on, in writes of `slice` bytes: the time
// from the first write until the file holds it all.
double paste(const std::shared_ptr<pty::PtySessionTable>& table, command::Host& host, RecordingShell& shell,
             const fs::path& file, std::size_t slice) {
  std::string text;
  for (int i = 0; i < 13107; ++i) text += std::string(79, 'p') + "\r";
  fs::remove(file);
  shell.reset();
  pty::PtySpawnOptions options;
  options.shell = "sh";
  options.args = {"-c", fmt::format("exec cat > '{}'", file.string())};
  options.cols = 120;
  options.rows = 40;
  auto id = pty::pty_spawn(table, host, options);
  if (!id) throw std::runtime_error(id.error());
  while (!fs::exists(file)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // cat has the terminal: its settings are in place.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  for (std::size_t at = 0; at < text.size(); at += slice) {
    if (auto r = pty::pty_write(*table, *id, std::string_view(text).substr(at, slice)); !r)
      throw std::runtime_error(r.error());
  }
  while (fs::file_size(file) < text.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  pty::pty_kill(*table, *id);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || ((std::string(argv[1]) == "--command" || std::string(argv[1]) == "--paste") && argc < 3)) {
    std::fprintf(stderr, "usage: pty_bench <data folder> [megabytes=200] [runs=3]\n"
                         "       pty_bench --command <shell command> [runs=3]\n"
                         "       pty_bench --paste <file> [runs=3]\n");
    return 2;
  }
  if (std::string(argv[1]) == "--paste" && argc > 2) {
    const int runs = argc > 3 ? std::stoi(argv[3]) : 3;
    RecordingShell shell;
    NoSecrets secrets;
    SecretVault vault{secrets};
    command::Host host{shell, vault};
    const auto table = std::make_shared<pty::PtySessionTable>();
    std::vector<double> whole, sliced;
    for (int i = 0; i < runs; ++i) {
      whole.push_back(paste(table, host, shell, argv[2], SIZE_MAX));
      sliced.push_back(paste(table, host, shell, argv[2], 64 * 1024));
    }
    pty::kill_all_pty_sessions(table);
    fs::remove(argv[2]);
    auto median = [](std::vector<double> xs) {
      std::sort(xs.begin(), xs.end());
      return xs[xs.size() / 2] * 1000;
    };
    std::printf("1 MiB into `cat > file` with echo on through the terminal sessions, median of %d runs\n", runs);
    std::printf("  one write             : %7.1f ms until the file holds it\n", median(whole));
    std::printf("  in 64 KiB slices      : %7.1f ms until the file holds it\n", median(sliced));
    return 0;
  }
  const bool shell_command = std::string(argv[1]) == "--command";
  std::string program = "cat", what;
  std::vector<std::string> args;
  int runs = 3;
  std::size_t megabytes = 0;
  if (shell_command) {
    program = "sh";
    args = {"-c", argv[2]};
    runs = argc > 3 ? std::stoi(argv[3]) : 3;
    what = fmt::format("`{}`", argv[2]);
  } else {
    megabytes = argc > 2 ? std::stoul(argv[2]) : 200;
    runs = argc > 3 ? std::stoi(argv[3]) : 3;
    args = {make_data(argv[1], megabytes).string()};
    what = fmt::format("{} MiB file", megabytes);
  }

  if (runs <= 0) return 0;  // only the data file

  RecordingShell shell;
  NoSecrets secrets;
  SecretVault vault{secrets};
  command::Host host{shell, vault};
  const auto table = std::make_shared<pty::PtySessionTable>();

  std::vector<Figure> bare, ours;
  std::size_t events = 0, message_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    bare.push_back(bare_pty(program, args));
    ours.push_back(sessions(table, host, shell, program, args));
    std::lock_guard lock(shell.mutex);
    events = shell.events;
    message_bytes = shell.message_bytes;
  }
  pty::kill_all_pty_sessions(table);

  auto median = [](std::vector<Figure> xs) {
    std::sort(xs.begin(), xs.end(), [](const Figure& a, const Figure& b) { return a.mb_s() < b.mb_s(); });
    return xs[xs.size() / 2];
  };
  const Figure b = median(bare), o = median(ours);
  std::printf("terminal output, %s (%zu bytes through the terminal), median of %d runs\n", what.c_str(), b.bytes, runs);
  std::printf("  bare pty, master read and dropped : %8.1f MB/s  (%.2f s)\n", b.mb_s(), b.seconds);
  std::printf("  terminal sessions, pty-output     : %8.1f MB/s  (%.2f s, %zu bytes of text in %zu events,"
              " %.1f KiB each, %zu bytes serialised)\n",
              o.mb_s(), o.seconds, o.bytes, events, events ? static_cast<double>(o.bytes) / 1024.0 / events : 0.0,
              message_bytes);
  const double ratio = o.mb_s() / b.mb_s();
  std::printf("  ratio                             : %8.2f  (goal at least 0.50: %s)\n", ratio,
              ratio >= 0.5 ? "met" : "NOT met");
  return 0;
}
