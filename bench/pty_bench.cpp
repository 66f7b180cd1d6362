// Terminal output throughput: a child prints a large file through the
// terminal sessions ("pty-output" events, serialised as the desktop shell
// does before posting them), beside `cat` of the same file through a bare
// pseudo-terminal whose master is read and thrown away. Prints figures only.
//   pty_bench <data folder> [megabytes=200] [runs=3]   (runs 0: only make the file)
//   pty_bench --command <shell command> [runs=3]   the same for `sh -c <command>`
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
#include <vector>

#include <fmt/format.h>

#include "command/command.hpp"
#include "pty/pty.hpp"
#include "pty/terminal.hpp"

using namespace buildloft;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Counts what a page would receive; serialises each event like the GTK shell.
class RecordingShell : public platform::Shell {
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

  Status create_window(const platform::WindowConfig&) override { return {}; }
  bool has_window(std::string_view) override { return false; }
  Result<bool> is_visible(std::string_view) override { return false; }
  Status show(std::string_view) override { return {}; }
  Status hide(std::string_view) override { return {}; }
  Status unminimize(std::string_view) override { return {}; }
  Status focus(std::string_view) override { return {}; }
  Result<json> window_query(std::string_view, std::string_view) override { return json(nullptr); }
  Status listen(std::string_view, std::string_view, std::uint64_t) override { return {}; }
  Status unlisten(std::string_view, std::string_view, std::uint64_t) override { return {}; }
  Status create_tray(const platform::TrayConfig&, std::function<void(std::string_view)>) override { return {}; }
  Result<json> pick_files(std::string_view, const platform::FolderDialogOptions&) override { return json(nullptr); }
  Status open_external(std::string_view) override { return {}; }
  Status open_path(const std::string&) override { return {}; }
  bool allow_asset(const std::string&) override { return false; }
  void request_exit(int) override {}
  void post(std::function<void()> fn) override { fn(); }
};

class NoSecrets : public SecretBackend {
 public:
  Result<std::optional<std::string>> lookup(std::string_view) override { return std::optional<std::string>(); }
  Status store(std::string_view, std::string_view) override { return {}; }
  Result<Cleared> clear(std::string_view) override { return Cleared::NotFound; }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::string(argv[1]) == "--command" && argc < 3)) {
    std::fprintf(stderr, "usage: pty_bench <data folder> [megabytes=200] [runs=3]\n"
                         "       pty_bench --command <shell command> [runs=3]\n");
    return 2;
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
