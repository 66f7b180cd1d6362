/*
 * Checks that stored files are read only if they are regular files, that a link as the last part
 * of the path can be refused, and that a reader does not hang on a FIFO. Reads that could block
 * run through promptly on their own thread, and show turns the result into text, so one table
 * compares contents and errno values alike. The second test covers files opened relative to a
 * folder's descriptor, the read limit and a file that grows while open.
 */
#include "core/stored_file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "support/files.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace buildloft;
using namespace buildloft::testing;

namespace {

std::string show(const OsResult<std::string>& r) { return r ? "read " + *r : "errno " + std::to_string(r.error()); }

// `read` on its own thread: a reader that blocks on a FIFO is freed by a
// writer opening and closing it, and the test fails instead of hanging.
template <class Read>
std::string promptly(const fs::path& file, Read read) {
  auto answer = std::async(std::launch::async, read);
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    struct stat st {};
    // stat follows links, so this also frees a reader that came through link-to-fifo. With
    // O_NONBLOCK the open for writing fails at once if no reader is there, instead of blocking
    // this thread as well.
    if (::stat(file.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
    answer.wait();
    return "blocked";
  }
  return answer.get();
}

std::string read_promptly(const fs::path& file, LastLink link = LastLink::Follow) {
  // Capturing by reference works because promptly does not return before the thread has ended.
  return promptly(file, [&] { return show(read_stored_file(file, link)); });
}

}  // namespace

TEST(StoredFile, OnlyRegularFilesAreReadAndNothingBlocks) {
  const fs::path dir = scratch_folder("stored_file");
  write_bytes(dir / "plain", "text");
  write_bytes(dir / "empty", "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // A listening socket: opening it fails on its own (ENXIO).
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "socket").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  // copy adds no terminating NUL; the zeroed addr supplies it, and the strict size check above
  // leaves room for it.
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // EINVAL is the answer for what exists but is not a regular file, and for a path with a NUL
  // inside, which a C call would cut to "plain". The other errno values in the table are those
  // open gives by itself.
  const std::string refused = "errno " + std::to_string(EINVAL);
  struct Case {
    fs::path file;
    LastLink link;
    std::string expected;
  } cases[] = {
      {dir / "plain", LastLink::Follow, "read text"},
      {dir / "empty", LastLink::Follow, "read "},
      {dir / "fifo", LastLink::Follow, refused},
      {dir / "fifo", LastLink::Refuse, refused},
      {dir / "folder", LastLink::Follow, refused},
      {dir / "link", LastLink::Follow, "read text"},
      {dir / "link", LastLink::Refuse, "errno " + std::to_string(ELOOP)},
      {dir / "link-to-fifo", LastLink::Follow, refused},
      {dir / "dangling", LastLink::Follow, "errno " + std::to_string(ENOENT)},
      {dir / "missing", LastLink::Follow, "errno " + std::to_string(ENOENT)},
      {dir / "plain" / "under", LastLink::Follow, "errno " + std::to_string(ENOTDIR)},
      {dir / "socket", LastLink::Follow, "errno " + std::to_string(ENXIO)},
      {"/dev/null", LastLink::Follow, refused},
      {fs::path(std::string("plain\0x", 7)), LastLink::Follow, refused},
      {fs::path(), LastLink::Follow, "errno " + std::to_string(ENOENT)},
  };
  for (const auto& c : cases) EXPECT_EQ(read_promptly(c.file, c.link), c.expected) << c.file;
  ::close(sock);
}

TEST(StoredFile, OpenedFilesKeepTheirDescriptorAndAreReadUpToALimit) {
  const fs::path dir = scratch_folder("stored_file");
  write_bytes(dir / "ten", "0123456789");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto opened = open_stored_file_at(folder.get(), "ten", LastLink::Refuse);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->info.st_size, 10);
  EXPECT_TRUE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(promptly(dir / "fifo",
                     [&] {
                       auto fifo = open_stored_file_at(folder.get(), "fifo", LastLink::Refuse);
                       return fifo ? std::string("opened") : "errno " + std::to_string(fifo.error());
                     }),
            "errno " + std::to_string(EINVAL));
  // An empty name must not stand for the folder itself.
  EXPECT_EQ(open_stored_file_at(folder.get(), "", LastLink::Refuse).error(), ENOENT);

  // Past the limit the read stops one byte on, so the caller sees it is too large.
  for (const auto& [limit, expected] : {std::pair<std::size_t, std::string>{4, "01234"}, {9, "0123456789"},
                                        {10, "0123456789"}, {11, "0123456789"}, {0, "0"}}) {
    // With limit 4 five bytes come back, and 5 > 4 tells the caller; with limit 10 all ten come
    // back, which is within it. Limit 0 still reads one byte.
    EXPECT_EQ(show(read_stored_file(dir / "ten", LastLink::Follow, limit)), "read " + expected) << limit;
  }
  // A file that grew after its fstat is read on.
  auto grown = open_stored_file(dir / "ten");
  ASSERT_TRUE(grown);
  // The file was opened at 10 bytes, so a read sized by that figure would stop short of the
  // 100,000 now there.
  write_bytes(dir / "ten", std::string(100'000, 'g'));
  EXPECT_EQ(read_stored_file(*grown)->size(), 100'000u);
}
