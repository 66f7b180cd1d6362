/*
 * Settles which process owns the instance folder by an exclusive flock on instance.lock, and
 * carries later launches to that owner over a Unix stream socket beside it. Each round of acquire
 * first tries the lock, then hand_over, which sends one line of JSON and waits for the line "ok".
 * The owner's listen starts a thread running serve, which polls the socket, the accepted clients
 * and a wake pipe. Shutdown goes in the reverse order: wake and join the thread, remove the
 * socket, then drop the lock.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/fd.hpp"
#include "core/folders.hpp"

namespace buildloft::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;
// Each later launch's message must arrive whole within this time.
constexpr auto kMessageDeadline = std::chrono::seconds(2);
// Launches served at once; a newcomer beyond them replaces the one waiting
// longest. A few are taken per round, so every newcomer is read at least
// once before it can be replaced.
constexpr std::size_t kMaxClients = 16;
constexpr int kAcceptsPerRound = 4;

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline`, rounded up, never negative.
int millis_until(Clock::time_point deadline) {
  // Rounding up matters: with 0.3 ms left this gives 1, where 0 would make poll return at once and
  // its caller spin until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// sun_path is short; a long folder is reached through its descriptor.
bool socket_address(const fs::path& dir, int dir_fd, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string p = (dir / "instance.sock").string();
  // The test is >= because the path needs a closing NUL, which the memset above supplies. The
  // /proc form works only while dir_fd is open, so callers close it after connect or bind.
  if (p.size() >= sizeof addr.sun_path) p = fmt::format("/proc/self/fd/{}/instance.sock", dir_fd);
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size());
  return true;
}

// Reads one line, all of it within the time limit.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  // Fixed once, so each poll gets only the time left and a peer sending byte by byte cannot
  // stretch the limit. On timeout, error or end of stream the text read so far is returned.
  const auto deadline = Clock::now() + limit;
  std::string out;
  char buf[4096];
  while (out.size() < kMaxMessage) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, millis_until(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find('\n') != std::string::npos) break;
  }
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

bool hand_over(const fs::path& dir, int dir_fd, const json& launch) {
  sockaddr_un addr{};
  if (!socket_address(dir, dir_fd, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Compact dump escapes line breaks inside strings, so the message stays one line. The replace
  // handler matters because launch arguments may not be valid UTF-8, on which dump would otherwise
  // throw.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send_all(fd, launch.dump(-1, ' ', false, json::error_handler_t::replace) + "\n") &&
            read_line(fd, std::chrono::seconds(5)) == "ok";
  ::close(fd);
  return ok;
}

}  // namespace

Result<fs::path> SingleInstance::default_dir(const std::string& app_id) {
  fs::path dir = folders::runtime_dir() ? *folders::runtime_dir() / app_id
                                        : fs::path("/tmp") / fmt::format("{}-{}", app_id, ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("Could not create the instance folder {}: {}", dir.string(), last_os_error()));
  struct stat st {};
  // mkdir accepts a name that already exists, so what is there must be checked. lstat does not
  // follow a symbolic link, which therefore fails the directory test.
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(fmt::format("Could not inspect the instance folder {}: {}", dir.string(), last_os_error()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail("The instance folder is not private: " + dir.string());
  // For example, 0755 & 077 is 055, so the mode is narrowed to 0700.
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return dir;
}

Result<std::pair<SingleInstance::Outcome, std::unique_ptr<SingleInstance>>> SingleInstance::acquire(
    const fs::path& dir, const json& launch) {
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(fmt::format("Could not open the instance folder {}: {}", dir.string(), last_os_error()));
  const int lock_fd = ::openat(dir_fd, "instance.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    // Saved before close, which may change errno.
    const std::string err = last_os_error();
    ::close(dir_fd);
    return fail(fmt::format("Could not open the instance lock in {}: {}", dir.string(), err));
  }
  // Checked only after a failed hand-over, so at least one is tried, and the last may run past
  // this time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // Tried again every round, so a launch waiting on an owner that is ending becomes the owner
    // itself. The kernel drops the lock when its holder dies, so a crash leaves none behind.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // The lock names its owner, for a launch it does not answer.
      const std::string pid = fmt::format("{}\n", ::getpid());
      if (::ftruncate(lock_fd, 0) == 0) (void)!::pwrite(lock_fd, pid.data(), pid.size(), 0);
      // Owner: no one else can be listening, so a leftover socket is stale.
      ::unlinkat(dir_fd, "instance.sock", 0);
      sockaddr_un addr{};
      const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (sock < 0 || !socket_address(dir, dir_fd, addr) ||
          ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(sock, 16) != 0) {
        const std::string err = last_os_error();
        if (sock >= 0) ::close(sock);
        ::close(lock_fd);
        ::close(dir_fd);
        return fail(fmt::format("Could not listen for later launches in {}: {}", dir.string(), err));
      }
      ::close(dir_fd);
      // Launches connecting from here on queue in the socket's backlog and get their "ok" only
      // once listen has started the thread.
      return std::pair{Outcome::Owner, std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, sock, dir))};
    }
    if (hand_over(dir, dir_fd, launch)) {
      ::close(lock_fd);
      ::close(dir_fd);
      return std::pair{Outcome::HandedOver, std::unique_ptr<SingleInstance>()};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::close(lock_fd);
      ::close(dir_fd);
      return std::pair{Outcome::NoAnswer, std::unique_ptr<SingleInstance>()};
    }
    // The owner is starting up and not listening yet.
    ::usleep(20'000);
  }
}

std::optional<long> SingleInstance::owner_pid(const fs::path& dir) {
  UniqueFd fd(::open((dir / "instance.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  char buf[32];
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  // The newline proves the number was written whole: "4321\n" gives 4321, a bare "4321" gives
  // nothing. The lock itself is not tested, so the number may be that of an owner already gone.
  if (ec != std::errc() || pid <= 0 || end == buf + n || *end != '\n') return std::nullopt;
  return pid;
}

SingleInstance::SingleInstance(int lock_fd, int socket_fd, fs::path dir)
    : lock_fd_(lock_fd), socket_fd_(socket_fd), dir_(std::move(dir)) {
  if (::pipe2(wake_fds_, O_CLOEXEC) != 0) wake_fds_[0] = wake_fds_[1] = -1;
}

SingleInstance::~SingleInstance() {
  release();
  if (wake_fds_[0] >= 0) ::close(wake_fds_[0]);
  if (wake_fds_[1] >= 0) ::close(wake_fds_[1]);
}

// The thread uses socket_fd_ until it returns, so the join comes before the close. A repeated call
// finds nothing left to do, which release and the destructor rely on. Must not be called from
// on_launch, which runs on the thread being joined.
void SingleInstance::stop_listening() {
  if (wake_fds_[1] >= 0) (void)!::write(wake_fds_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  if (socket_fd_ < 0) return;
  ::unlink((dir_ / "instance.sock").c_str());
  ::close(socket_fd_);
  socket_fd_ = -1;
}

void SingleInstance::release() {
  stop_listening();
  // Last, so that the socket file is already unlinked when the next owner binds its own.
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
  lock_fd_ = -1;
}

void SingleInstance::listen(std::function<void(const json&)> on_launch) {
  // Set before the thread starts, since serve reads it without a mutex. Call listen once:
  // assigning over a running thread ends the program.
  on_launch_ = std::move(on_launch);
  thread_ = std::thread([this] { serve(); });
}

// One thread serves every later launch at once, each with one deadline for
// its whole message, so a client that stalls costs the others nothing.
void SingleInstance::serve() {
  struct Client {
    UniqueFd fd;
    std::string message;
    Clock::time_point deadline;
  };
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  char buf[4096];
  for (;;) {
    // Rebuilt every round: slots 0 and 1 are fixed, and client i sits at i + 2.
    fds.assign({{socket_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}});
    int timeout = -1;
    for (const auto& c : clients) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      const int left = millis_until(c.deadline);
      if (timeout < 0 || left < timeout) timeout = left;
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;

    const auto now = Clock::now();
    // Runs backwards because erasing client i shifts only those after it, already handled, so the
    // remaining indexes still match fds.
    for (std::size_t i = clients.size(); i-- > 0;) {
      Client& c = clients[i];
      bool done = now >= c.deadline;
      if (fds[i + 2].revents) {
        const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) c.message.append(buf, static_cast<std::size_t>(n));
        const auto nl = c.message.find('\n');
        // Looked for before end of stream and the size limit, so a complete message counts even if
        // it arrives with either, or just at its deadline.
        if (nl != std::string::npos) {
          // Text that does not parse still counts as a launch, with an empty object. The callback
          // runs on this thread, so other clients and the "ok" wait until it returns.
          const json launch = parse_json(std::string_view(c.message).substr(0, nl)).value_or(json::object());
          if (on_launch_) on_launch_(launch);
          send_all(c.fd.get(), "ok\n");
          done = true;
        } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN) || c.message.size() >= kMaxMessage) {
          done = true;
        }
      }
      if (done) clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    }

    if (!(fds[0].revents & POLLIN)) continue;
    for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
      UniqueFd client(::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) break;
      // Only this user may hand over: the folder is private, and the peer is checked.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) continue;
      if (clients.size() >= kMaxClients)
        clients.erase(std::min_element(clients.begin(), clients.end(),
                                       [](const Client& a, const Client& b) { return a.deadline < b.deadline; }));
      // The time starts at accept, not at connect. All clients get the same span, so the earliest
      // deadline marks the one waiting longest.
      clients.push_back({std::move(client), {}, Clock::now() + kMessageDeadline});
    }
  }
}

}  // namespace buildloft::platform
