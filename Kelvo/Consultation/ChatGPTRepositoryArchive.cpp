/*
 * Packs the sendable files of one folder into a checked ZIP and can later confirm that the ZIP is
 * still the same. prepare() asks git, or a directory walk, for candidate paths, filters them,
 * copies each file into a private staging folder, zips the copies and compares the ZIP's own
 * listing with the paths it copied. The digest and size it records at the end are what
 * verifyUnchanged() compares against. Failures are thrown, and prepare() removes its staging
 * folder before passing one on, so a returned archive has passed every step.
 */
#include "Kelvo/Consultation/ChatGPTRepositoryArchive.h"

#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/FileDescriptor.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Text.h"
#include "Platform/ChildProcess.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using platform::ChildCommand;
using platform::ChildResult;
using platform::environmentWith;
using platform::runChildProcess;

constexpr const char* kChooseFolder = "Choose a repository or folder.";
constexpr const char* kStagingInside = "Choose a folder that does not contain the ZIP staging directory.";
constexpr const char* kToolFailed = "Couldn't prepare the file list or ZIP.";
constexpr const char* kToolTimedOut = "Preparing the file list or ZIP took too long. No ZIP was prepared for sending.";
constexpr const char* kGitFailed = "Git couldn't read the repository of this folder. No ZIP was prepared for sending.";
constexpr const char* kCantReadFolder = "Couldn't read the folder.";
constexpr const char* kNoFiles = "There are no files to send. Check the folder and exclusion rules.";
constexpr const char* kTooLarge = "The selection exceeds 100 MB. Choose a smaller folder.";
constexpr const char* kFileTargetChanged = "A file target changed during preparation. Try again.";
constexpr const char* kCantOpenFolder = "Couldn't open the selected folder.";
constexpr const char* kFolderTargetChanged = "The folder target changed during preparation.";
constexpr const char* kFileUnreadable = "A file became unreadable during preparation.";
constexpr const char* kOnlyRegularFiles = "Only regular files can be sent.";
constexpr const char* kListingMismatch =
    "ZIP contents do not match the selected files. No ZIP was prepared for sending.";
constexpr const char* kZipChanged = "The prepared ZIP changed. Choose the folder again.";
constexpr const char* kZipContentsChanged = "The prepared ZIP contents changed. Nothing was sent.";

// Files are read through a buffer of this size, so hashing the ZIP does not need the whole file in
// memory.
constexpr std::size_t kChunkSize = 1'048'576;
// The top-level entry in the ZIP. The copy folder, the entry names and the expected listing all
// use it and must agree, or checkListing() refuses the ZIP.
constexpr std::string_view kEntryFolder = "repository";

// Being [[noreturn]], it lets a function such as candidatePaths() end in a failure without a
// return value.
[[noreturn]] void fail(const char* message) { throw RelaySendError(message, false); }

[[noreturn]] void throwFileError(const std::string& what, const std::string& path, int error) {
  throw fs::filesystem_error(what, fs::path(path), std::error_code(error, std::generic_category()));
}

// lstat describes a link itself instead of its target, which the link checks below depend on.
struct stat lstatOrThrow(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throwFileError("lstat", path, errno);
  return info;
}

// Drops empty parts, so "/a//b/" gives "a" and "b". The loop runs while start equals the size too,
// which ends it cleanly after a trailing slash.
std::vector<std::string> nonEmptyComponents(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// A path that cannot leave the folder it is relative to.
bool isPlainRelativePath(std::string_view path) {
  // Stricter than nonEmptyComponents(): an absolute path, "a//b", "a/", "./a" and "a/../b" are all
  // refused, because an empty, "." or ".." part makes the path not plain.
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

std::string joinedPath(const std::string& root, std::string_view relative) { return path::appending(root, relative); }

// The slash is added so that "/a/bc" does not count as inside "/a/b". The root itself is not
// inside either, so prepare() compares for equality separately.
bool isInside(const std::string& path, const std::string& root) {
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  return path.starts_with(prefix);
}

// Creates every missing folder of `path`, each private to this user.
void makePrivateDirectories(const std::string& path) {
  // The path must not be empty. A relative "a/b" is created as "./a" and then "./a/b". A folder
  // that already exists is accepted and keeps its permissions.
  std::string current = path.front() == '/' ? "" : ".";
  for (const auto& part : nonEmptyComponents(path)) {
    current += "/" + part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      throwFileError("mkdir", current, errno);
    }
  }
}

// Only a timeout fails here. A non-zero exit is returned, because candidatePaths() has to read
// git's error text; callers that need success go through toolOutput().
ChildResult runTool(const std::string& executable, std::vector<std::string> arguments,
                    const ChatGPTRepositoryArchive::Options& options,
                    std::optional<std::vector<std::string>> environment = std::nullopt) {
  ChildCommand command;
  command.executable = executable;
  command.arguments = std::move(arguments);
  command.environment = std::move(environment);
  command.captureStandardError = true;  // read only to tell why git failed; never shown
  command.timeout = options.toolTimeout;
  ChildResult result = runChildProcess(command);
  if (result.timedOut) fail(kToolTimedOut);
  return result;
}

// Output that is not valid UTF-8 is refused as a whole, so no file name is passed on damaged.
std::string toolOutput(const ChildResult& result) {
  if (!result.succeeded() || !text::isValidUTF8(result.standardOutput)) fail(kToolFailed);
  return result.standardOutput;
}

// git's messages are read, so they must not be translated.
std::vector<std::string> gitEnvironment() { return environmentWith({"LC_ALL=C"}); }

// -C with the final "." limits the listing to the chosen folder, with paths relative to it, even
// when the work tree begins higher up. -z ends names with a NUL, so spaces, quotes and newlines in
// names need no decoding.
std::vector<std::string> gitCandidates(const std::string& root, const ChatGPTRepositoryArchive::Options& options) {
  const std::string output = toolOutput(
      runTool(options.git, {"-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard", "--", "."},
              options, gitEnvironment()));
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = std::min(output.find('\0', start), output.size());
    if (end > start) paths.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  // An unmerged path can appear once per index stage; sorting puts the copies side by side so that
  // unique() removes them and no file is packed twice.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::vector<std::string> walkCandidates(const std::string& root) {
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
  if (error) fail(kCantReadFolder);
  const std::string prefix = root.ends_with('/') ? root : root + "/";
  std::vector<std::string> paths;
  // The error-code form of increment turns the iterator into the end iterator on failure. The loop
  // then stops without running its body, so the check after it is what keeps a partial listing
  // from being returned.
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) fail(kCantReadFolder);
    const std::string full = it->path().string();
    if (!full.starts_with(prefix)) continue;
    std::string relative = full.substr(prefix.size());
    const struct stat info = lstatOrThrow(full);
    if (S_ISDIR(info.st_mode)) {
      // Skipping an excluded folder avoids walking something as large as .git. Its contents never
      // become candidates, so they do not add to excludedCount.
      if (ChatGPTRepositoryArchive::isExcluded(relative)) it.disable_recursion_pending();
      continue;
    }
    // Links (to folders too) are not entered; they are returned and turned away by the copy.
    paths.push_back(std::move(relative));
  }
  if (error) fail(kCantReadFolder);
  return paths;
}

// The tracked and untracked, not ignored files of a git work tree, or every file of a plain folder.
// The walk is used only when git says the folder is not in a work tree, or git is not installed: a
// work tree whose git fails must not be packed with its ignored files.
std::vector<std::string> candidatePaths(const std::string& root, const ChatGPTRepositoryArchive::Options& options) {
  std::optional<ChildResult> probe;
  try {
    probe = runTool(options.git, {"-C", root, "rev-parse", "--is-inside-work-tree"}, options, gitEnvironment());
  } catch (const std::system_error& e) {
    // Only a missing executable leaves the probe empty, which leads to the plain walk; any other
    // launch error is passed on.
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
  if (!probe) return walkCandidates(root);
  if (probe->succeeded()) {
    // git can succeed and still print "false", for instance inside a .git folder, so the output is
    // checked as well as the exit status.
    if (text::trimmed(probe->standardOutput) == "true") return gitCandidates(root, options);
    return walkCandidates(root);
  }
  if (probe->standardError.find("not a git repository") != std::string::npos) {
    return walkCandidates(root);
  }
  fail(kGitFailed);
}

// Checks each step from the root down: for "a/b/c" these are a, a/b and a/b/c. The final resolved
// path must still lie under root, which therefore has to be free of links itself, as
// resolvedPath() provides.
bool hasNoSymlinkComponents(std::string_view relative, const std::string& root) {
  std::string current = root;
  for (const auto& part : nonEmptyComponents(relative)) {
    current = joinedPath(current, part);
    if (S_ISLNK(lstatOrThrow(current).st_mode)) return false;
  }
  return isInside(path::resolvingSymlinks(current), root);
}

// Opens one folder at a time relative to the previous one, with O_NOFOLLOW, so a component
// replaced by a link after the earlier check fails to open instead of leading elsewhere. limit is
// the number of bytes the caller still has room for.
std::string readRegularFile(std::string_view relative, const std::string& root, std::int64_t limit) {
  constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  FileDescriptor directory(::open(root.c_str(), kDirectoryFlags));
  if (directory.get() < 0) fail(kCantOpenFolder);
  const auto parts = nonEmptyComponents(relative);
  if (parts.empty()) fail(kFileUnreadable);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next = ::openat(directory.get(), parts[i].c_str(), kDirectoryFlags);
    if (next < 0) fail(kFolderTargetChanged);
    directory.reset(next);
  }
  // Without O_NONBLOCK, opening a named pipe would wait for a writer. With it the open returns,
  // and the fstat on the open descriptor turns away anything that is not a regular file.
  FileDescriptor file(::openat(directory.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) fail(kFileUnreadable);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) fail(kOnlyRegularFiles);

  std::string data;
  // The reported size is only a hint for the reservation, clamped so that it cannot ask for more
  // than the limit.
  data.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(info.st_size, 0, limit)));
  std::vector<char> chunk(kChunkSize);
  while (true) {
    const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileError("read", joinedPath(root, relative), errno);
    }
    if (n == 0) break;
    // Checked before appending, so a file that grows while it is read stops at the limit instead
    // of filling memory.
    if (static_cast<std::int64_t>(data.size()) + n > limit) fail(kTooLarge);
    data.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return data;
}

// write() may accept only part of the data, so the written part is cut off and the rest is tried
// again.
void writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes through a temporary name in the same folder and renames, so a copy is whole or absent.
void writeAtomically(const std::string& path, std::string_view data) {
  // The temporary file must be in the target's folder, because rename() works only within one file
  // system.
  std::string temporary = path::appending(fs::path(path).parent_path().string(), ".kelvo-XXXXXX");
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) throwFileError("mkstemp", temporary, errno);
  try {
    writeAll(fd.get(), data, temporary);
    if (::fchmod(fd.get(), 0644) != 0) throwFileError("fchmod", temporary, errno);
    fd.reset(-1);
    if (::rename(temporary.c_str(), path.c_str()) != 0) throwFileError("rename", path, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

// Packs the "repository" folder, itself the top-level entry, as "repository/" + relative path.
void writeZip(const std::string& repositoryFolder, const std::string& zipPath) {
  // Takes every entry found under the copy folder; the filtering has already happened in
  // prepare().
  std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
  entries.emplace_back(std::string(kEntryFolder), true);
  const std::string prefix = repositoryFolder + "/";
  for (const auto& entry : fs::recursive_directory_iterator(repositoryFolder)) {
    const std::string full = entry.path().string();
    entries.emplace_back(std::string(kEntryFolder) + "/" + full.substr(prefix.size()), entry.is_directory());
  }
  // Gives an order that does not depend on the directory iteration and puts a folder before its
  // contents, since "repository/a" sorts before "repository/a/b".
  std::sort(entries.begin(), entries.end());

  int error = 0;
  // ZIP_EXCL makes an existing file of this name an error, so entries are never added to an older
  // ZIP.
  zip_t* archive = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (archive == nullptr) fail(kToolFailed);
  for (const auto& [name, isFolder] : entries) {
    bool added = false;
    if (isFolder) {
      const zip_int64_t index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_GUESS);
      // The upper 16 bits hold the Unix mode: S_IFDIR | 0755 is 0x41ED, stored as 0x41ED0000,
      // which marks the entry as a folder with ordinary permissions.
      added =
          index >= 0 && zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                         static_cast<zip_uint32_t>(S_IFDIR | 0755) << 16) == 0;
    } else {
      const std::string source = joinedPath(repositoryFolder, std::string_view(name).substr(kEntryFolder.size() + 1));
      // libzip reads the source when the archive is closed, so the copies must stay in place until
      // then. A successful zip_file_add() takes over the source; after a failed one it still
      // belongs to this code and is freed below.
      zip_source_t* file = zip_source_file(archive, source.c_str(), 0, -1);
      added = file != nullptr && zip_file_add(archive, name.c_str(), file, ZIP_FL_ENC_GUESS) >= 0;
      if (file != nullptr && !added) zip_source_free(file);
    }
    if (!added) {
      zip_discard(archive);
      fail(kToolFailed);
    }
  }
  // The ZIP is written here, so disk and read errors surface at this call. A failed close leaves
  // the handle open, hence the discard.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    fail(kToolFailed);
  }
}

struct FileDigest {
  std::string sha256;
  std::int64_t size = 0;
};

// Counts the size from the bytes it hashes, so both values describe the same read.
FileDigest digestFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) throwFileError("open", path, errno);
  digest::Sha256 hash;
  FileDigest out;
  std::vector<char> chunk(kChunkSize);
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwFileError("read", path, errno);
    }
    if (n == 0) break;
    hash.update(chunk.data(), static_cast<std::size_t>(n));
    out.size += n;
  }
  out.sha256 = hash.finishHex();
  return out;
}

// Makes the path absolute and resolves its links, so the prefix comparison in isInside() works on
// real locations.
std::string resolvedPath(const fs::path& p) { return path::resolvingSymlinks(fs::absolute(p).string()); }

}  // namespace

// Tests every component in lower case, so one matching folder excludes everything below it.
// "config/.ENV.local" becomes ".env.local" and matches the prefix ".env.", "certs/server.KEY"
// matches the suffix ".key", and "docs/keys.md" matches nothing.
bool ChatGPTRepositoryArchive::isExcluded(std::string_view path) {
  static constexpr std::array<std::string_view, 17> kEqual = {
      ".git",       ".ds_store",   "__macosx",         ".env",         ".ssh",
      ".aws",       ".gnupg",      "id_rsa",           "id_dsa",       "id_ecdsa",
      "id_ed25519", "credentials", "credentials.json", "secrets.json", ".npmrc",
      ".netrc",     ".pypirc"};
  static constexpr std::array<std::string_view, 2> kPrefix = {"._", ".env."};
  static constexpr std::array<std::string_view, 5> kSuffix = {".pem", ".key", ".p12", ".pfx", ".keystore"};
  for (const auto& part : nonEmptyComponents(path)) {
    const std::string lower = text::lowercased(part);
    for (auto v : kEqual)
      if (lower == v) return true;
    for (auto v : kPrefix)
      if (lower.starts_with(v)) return true;
    for (auto v : kSuffix)
      if (lower.ends_with(v)) return true;
  }
  return false;
}

// Tries to create the shared folder first. An existing one is reused only if it is a real folder
// owned by the effective user and closed to others, or can be made so: mode 0755 & 077 leaves 055,
// so it is changed to 0700.
fs::path ChatGPTRepositoryArchive::stagingDirectory(const fs::path& temporaryDirectory) {
  const fs::path shared = temporaryDirectory / std::string(stagingFolderName);
  if (::mkdir(shared.c_str(), 0700) == 0) return shared;
  if (errno != EEXIST) throwFileError("mkdir", shared.string(), errno);
  // Ownership and mode are read and changed through one descriptor, so they concern the same
  // folder even if the name is replaced meanwhile. O_NOFOLLOW makes a link fail to open and fall
  // through to the fresh folder.
  FileDescriptor existing(::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (existing.get() >= 0 && ::fstat(existing.get(), &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == ::geteuid()) {
    if ((info.st_mode & 077) == 0 || ::fchmod(existing.get(), 0700) == 0) return shared;
  }
  // Someone else's folder, or not a plain folder: use a fresh one of our own.
  std::string unique = (temporaryDirectory / (std::string(stagingFolderName) + "-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700, so this fallback
  // has a new name each time.
  if (::mkdtemp(unique.data()) == nullptr) throwFileError("mkdtemp", unique, errno);
  return unique;
}

ChatGPTRepositoryArchive ChatGPTRepositoryArchive::prepare(const fs::path& folder, const fs::path& outputDirectory,
                                                           const Options& options) {
  const std::string root = resolvedPath(folder);
  struct stat rootInfo {};
  if (::stat(root.c_str(), &rootInfo) != 0) throwFileError("stat", root, errno);
  if (!S_ISDIR(rootInfo.st_mode)) fail(kChooseFolder);
  const std::string out = resolvedPath(outputDirectory);
  // A staging folder within the selection could put earlier ZIPs and copies among the files to
  // pack, so this is refused before anything is created.
  if (out == root || isInside(out, root)) fail(kStagingInside);

  // Listed before the staging folder exists, so a failing git or walk leaves nothing to remove.
  std::vector<std::string> candidates = candidatePaths(root, options);

  makePrivateDirectories(out);
  const std::string stagingName = digest::makeUUID();
  const std::string staging = path::appending(out, stagingName);
  // Unlike makePrivateDirectories(), this does not accept an existing folder: the staging folder
  // must be new, because the cleanup below deletes it whole.
  if (::mkdir(staging.c_str(), 0700) != 0) throwFileError("mkdir", staging, errno);

  try {
    const std::string repository = path::appending(staging, kEntryFolder);
    if (::mkdir(repository.c_str(), 0700) != 0) throwFileError("mkdir", repository, errno);

    std::sort(candidates.begin(), candidates.end());
    if (candidates.empty()) fail(kNoFiles);
    ChatGPTRepositoryArchive archive;
    archive.sourceFolder = root;
    std::int64_t total = 0;
    std::vector<std::string> expected;
    for (const auto& relative : candidates) {
      // The order matters: the plain-path test comes first, so a path with ".." is never joined to
      // root and looked up on disk.
      if (!isPlainRelativePath(relative) || isExcluded(relative) || !hasNoSymlinkComponents(relative, root)) {
        ++archive.excludedCount;
        continue;
      }
      const struct stat info = lstatOrThrow(joinedPath(root, relative));
      if (!S_ISREG(info.st_mode)) {
        ++archive.excludedCount;
        continue;
      }
      // The limit applies to the sum of uncompressed files. With a limit of 100 and 70 used, a
      // file of 40 fails at once, while one of 25 is read with a cap of 30 in case it grows.
      const std::int64_t room = options.sizeLimit - total;
      if (static_cast<std::int64_t>(info.st_size) > room) fail(kTooLarge);
      const std::string data = readRegularFile(relative, root, room);
      // Repeats the link check after reading, so a path that turned into a link meanwhile stops
      // the preparation instead of being packed.
      if (!hasNoSymlinkComponents(relative, root)) fail(kFileTargetChanged);
      total += static_cast<std::int64_t>(data.size());
      if (total > options.sizeLimit) fail(kTooLarge);

      const std::string copy = joinedPath(repository, relative);
      makePrivateDirectories(fs::path(copy).parent_path().string());
      writeAtomically(copy, data);
      ++archive.fileCount;
      expected.push_back(std::string(kEntryFolder) + "/" + relative);
    }
    // Reached when there were candidates but every one was turned away, which the earlier empty
    // test cannot see.
    if (archive.fileCount == 0) fail(kNoFiles);

    std::string zipName = "kelvo-" + text::asciiLowercased(stagingName) + ".zip";
    const std::string zip = path::appending(staging, zipName);
    writeZip(repository, zip);
    checkListing(zip, std::move(expected), options);
    // The copies are needed until the ZIP is closed; afterwards only the ZIP stays in the staging
    // folder.
    fs::remove_all(repository);

    // Taken after the listing check, as the reference for verifyUnchanged(). byteCount is the sum
    // of the packed files, archiveByteCount the size of the ZIP itself.
    const FileDigest zipDigest = digestFile(zip);
    archive.fileURL = zip;
    archive.byteCount = total;
    archive.sha256 = zipDigest.sha256;
    archive.archiveByteCount = zipDigest.size;
    return archive;
  } catch (...) {
    // A cleanup error is dropped so that the caller receives the original failure.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    throw;
  }
}

// Reads the names back with a separate tool rather than relying on writeZip(). Folder entries end
// in "/" and are left out of the comparison, but they still go through isExcluded().
void ChatGPTRepositoryArchive::checkListing(const fs::path& zip, std::vector<std::string> expectedEntries,
                                            const Options& options) {
  const std::string listing = toolOutput(runTool(options.unzip, {"-Z1", zip.string()}, options));
  std::vector<std::string> files;
  bool excluded = false;
  std::size_t start = 0;
  while (start < listing.size()) {
    const std::size_t end = std::min(listing.find('\n', start), listing.size());
    if (end > start) {
      std::string name = listing.substr(start, end - start);
      excluded = excluded || isExcluded(name);
      if (!name.ends_with('/')) files.push_back(std::move(name));
    }
    start = end + 1;
  }
  // With both lists sorted, a missing, extra or doubled entry makes them unequal: a second
  // "repository/a" fails just as an absent one does.
  std::sort(files.begin(), files.end());
  std::sort(expectedEntries.begin(), expectedEntries.end());
  if (excluded || files != expectedEntries) fail(kListingMismatch);
}

// Compares the size first because it is cheap; the digest then catches a change that kept the
// size. A ZIP that has disappeared surfaces as a filesystem_error from lstatOrThrow() instead of
// one of the two sentences.
void ChatGPTRepositoryArchive::verifyUnchanged() const {
  const std::string zip = fileURL.string();
  const struct stat info = lstatOrThrow(zip);
  if (!S_ISREG(info.st_mode) || static_cast<std::int64_t>(info.st_size) != archiveByteCount) {
    fail(kZipChanged);
  }
  if (digestFile(zip).sha256 != sha256) fail(kZipContentsChanged);
}

}  // namespace kelvo
