#pragma once
// A small tmpfs mounted for one test (where the test may mount one): a full
// disk and a read-only folder on demand.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/fd.hpp"

namespace buildloft::testing {

struct SmallDisk {
  std::filesystem::path at;
  bool mounted = false;
  explicit SmallDisk(const std::filesystem::path& path, const std::string& size = "64k") : at(path) {
    std::filesystem::create_directories(at);
    mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // Fills it with the file "filler" but for `room` bytes.
  bool fill_but(off_t room) const {
    UniqueFd filler(::open((at / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string block(4096, 'f');
    off_t size = 0;
    while (::write(filler.get(), block.data(), block.size()) > 0) size += 4096;
    return size > room && ::ftruncate(filler.get(), size - room) == 0;
  }
  // Room again.
  void empty() const { std::filesystem::remove(at / "filler"); }
  // Nothing can be written on it any more (root's rights included), or back again.
  bool read_only(bool on = true) const {
    return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | (on ? MS_RDONLY : 0), nullptr) == 0;
  }
};

}  // namespace buildloft::testing
