#pragma once
// A small file system mounted over a test's folder, to meet what a user's disk may be: full,
// read-only, or with whole-second time stamps (ext2). Mounting needs root; without it, or
// without the tools, available() is false and the test skips. Unmounted with the object, which
// must therefore go before the folder it sits in.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/TestSupport.h"

namespace LHTest {

class SmallDisk {
 public:
  enum class Kind { tmpfs, ext2 };
  // Mounts over `dir` (made when missing); what `dir` held is copied in first.
  explicit SmallDisk(std::filesystem::path dir, Kind kind = Kind::tmpfs, size_t kib = 256) : dir_(std::move(dir)) {
    if (geteuid() != 0) return;
    std::filesystem::create_directories(dir_);
    copy_ = dir_.parent_path() / (dir_.filename().string() + ".before");
    std::error_code ec;
    std::filesystem::remove_all(copy_, ec);
    std::filesystem::copy(dir_, copy_, std::filesystem::copy_options::recursive, ec);
    if (kind == Kind::tmpfs) {
      std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
      mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    } else {
      // 128-byte inodes keep whole seconds only, as ext2 and ext3 did.
      image_ = dir_.parent_path() / (dir_.filename().string() + ".img");
      std::string q = "'" + image_.string() + "'";
      mounted_ = run("truncate -s " + std::to_string(kib) + "K " + q + " && mkfs.ext2 -q -F -I 128 " + q +
                     " 2>/dev/null && mount -o loop " + q + " '" + dir_.string() + "' && echo ok")
                     .value_or("")
                     .find("ok") != std::string::npos;
    }
    if (mounted_) {
      std::filesystem::copy(copy_, dir_, std::filesystem::copy_options::recursive, ec);
      ::chmod(dir_.c_str(), 0700);
    }
    std::filesystem::remove_all(copy_, ec);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!image_.empty()) std::filesystem::remove(image_, ec);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool available() const { return mounted_; }
  const std::filesystem::path& path() const { return dir_; }

  // Fills what is left with one file, so the next write of any size fails with ENOSPC.
  void fill() {
    std::FILE* f = std::fopen((dir_ / ".filler").c_str(), "wb");
    if (!f) return;
    static const char block[4096] = {};
    while (std::fwrite(block, 1, sizeof block, f) == sizeof block) {
    }
    std::fclose(f);
    // The last partial blocks, byte by byte.
    f = std::fopen((dir_ / ".filler2").c_str(), "wb");
    if (!f) return;
    setvbuf(f, nullptr, _IONBF, 0);
    while (std::fputc(0, f) != EOF) {
    }
    std::fclose(f);
  }
  void free() {
    std::error_code ec;
    std::filesystem::remove(dir_ / ".filler", ec);
    std::filesystem::remove(dir_ / ".filler2", ec);
  }
  // Read-only (or writable again) as a whole, as a read-only bind mount would be.
  bool setReadOnly(bool readOnly) {
    unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
    return ::mount(nullptr, dir_.c_str(), nullptr, flags, nullptr) == 0;
  }

 private:
  std::filesystem::path dir_, copy_, image_;
  bool mounted_ = false;
};

}  // namespace LHTest
