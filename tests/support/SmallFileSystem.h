#pragma once
// A small file system of its own (a tmpfs of a few dozen KiB) mounted on a test's folder, for
// writes that fail as they fail on a real machine: a full disk, a folder mounted read-only, a file
// made immutable. Mounting needs the right to mount (root, or a machine that grants it); where
// the machine refuses, `whyNot()` says so and the test skips with that reason.

#include <string>

namespace kelvo::test {

class SmallFileSystem {
 public:
  // Mounts a tmpfs of `bytes` on `folder` (made when missing). What the folder held is hidden
  // while it is mounted.
  SmallFileSystem(std::string folder, std::size_t bytes);
  // Unmounts it (lazily: a file still open there does not keep it).
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return whyNot_; }
  const std::string& folder() const { return folder_; }

  // Fills what is left with one file ("filler" in the folder), and frees it again.
  void fill();
  void free();
  // Remounts it read-only, or writable again.
  void setReadOnly(bool readOnly);
  // Makes a file on it immutable (not to be replaced, renamed or removed), or not. False where
  // the system refuses.
  static bool setImmutable(const std::string& file, bool immutable);

 private:
  std::string folder_;
  std::size_t bytes_ = 0;
  bool mounted_ = false;
  std::string whyNot_;
};

}  // namespace kelvo::test
