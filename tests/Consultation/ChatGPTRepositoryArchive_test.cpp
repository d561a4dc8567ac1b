/*
 * Packs real folders and git repositories on disk into ZIPs with Archive::prepare and checks both
 * the result and what is left behind. Helpers fill the fixture's temporary roots, prepare writes
 * below `out`, and the finished ZIP is read back and compared with the fields of the returned
 * Archive. Where a tool has to fail, hang or give a false answer, a small shell script takes the
 * place of git or unzip through Options. Refusals go through failureOf, which turns the thrown
 * error into its sentence. A successful prepare leaves its folder in `out`, so a test that later
 * expects `out` to be empty or absent clears it first.
 */
#include "Kelvo/Consultation/ChatGPTRepositoryArchive.h"
#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Support/Digest.h"
#include "Platform/ChildProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

using namespace kelvo;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

namespace { namespace KELVO_UNITY_ID {

using Archive = ChatGPTRepositoryArchive;

// Owns a directory for the lifetime of the object. The UUID in the name keeps tests that run at
// the same time out of each other's files.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("kelvo-archive-test-" + digest::makeUUID())) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the whole test program. Links inside the tree are removed as links, so their targets
    // survive.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of its statement, so the content is on disk for whatever runs next, be it git, a script
// launch or a read.
void write(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void git(const fs::path& repo, std::vector<std::string> arguments) {
  // `-C` makes git work in the given repository without changing the current directory of the test
  // process.
  arguments.insert(arguments.begin(), {"-C", repo.string()});
  const auto result =
      platform::runChildProcess({.executable = "/usr/bin/git", .arguments = arguments, .captureStandardError = true});
  // ASSERT macros return from the enclosing function, which is why this helper returns void. Git's
  // own error text is captured so that a failed setup explains itself.
  ASSERT_TRUE(result.succeeded()) << result.standardError;
}

// Writes an executable that can be named in Options as git or unzip. Without the execute
// permission it could not be started, and the test would see a missing tool rather than the
// behaviour in `body`.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path file = dir / name;
  write(file, "#!/bin/sh\n" + body + "\n");
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

// File entries of a ZIP with their contents, read with libzip (independent of unzip).
std::map<std::string, std::string> zipFiles(const fs::path& zip, std::vector<std::string>* folders = nullptr) {
  int error = 0;
  zip_t* archive = zip_open(zip.c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr);
  std::map<std::string, std::string> files;
  if (archive == nullptr) return files;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    // The raw flag returns the stored bytes without conversion, so non-ASCII names compare byte
    // for byte with the UTF-8 literals in the tests.
    const std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // A trailing slash is how a ZIP marks a folder. Such entries go to `folders` in archive order
    // if the caller asked for them and are left out of the returned map.
    if (name.ends_with('/')) {
      if (folders) folders->push_back(name);
      continue;
    }
    zip_stat_t st;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, content.data(), st.size);
    zip_fclose(file);
    files[name] = content;
  }
  zip_close(archive);
  return files;
}

// The names come out of a std::map and are therefore sorted by byte value, whatever their order in
// the ZIP. ElementsAre can then list them in a fixed order.
std::vector<std::string> fileNames(const fs::path& zip) {
  std::vector<std::string> names;
  for (const auto& [name, content] : zipFiles(zip)) names.push_back(name);
  return names;
}

void makeZip(const fs::path& zip, const std::vector<std::string>& names) {
  int error = 0;
  // Truncating lets a test reuse one path: each call starts from an empty archive instead of
  // adding to the last one.
  zip_t* archive = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const auto& name : names) {
    if (name.ends_with('/')) {
      zip_dir_add(archive, name.c_str(), 0);
    } else {
      // The final 0 tells libzip not to free the buffer. The data is read only when the archive is
      // closed, so it has to live until then, which a string literal does.
      zip_file_add(archive, name.c_str(), zip_source_buffer(archive, "x", 1, 0), 0);
    }
  }
  // libzip writes the file on close, so this is where a failed write shows up.
  ASSERT_EQ(zip_close(archive), 0);
}

// A missing directory gives an empty list, so IsEmpty on the result accepts both "never created"
// and "created and cleaned up". Tests that need the first use fs::exists instead.
std::vector<fs::path> children(const fs::path& dir) {
  std::vector<fs::path> out;
  if (fs::exists(dir)) {
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  }
  return out;
}

// Runs `action` and returns the sentence of the RelaySendError it throws.
std::string failureOf(const std::function<void()>& action) {
  // Other exception types pass through and fail the test, which keeps file-system errors apart
  // from refusals. Each refusal must also report that it can't be retried.
  try {
    action();
  } catch (const RelaySendError& e) {
    EXPECT_FALSE(e.canRetry());
    return e.message();
  }
  ADD_FAILURE() << "expected a RelaySendError";
  return {};
}

// The sentence names 100 MB even when a test lowers Options::sizeLimit, so the small-limit test
// expects this same text.
constexpr const char* kTooLarge = "The selection exceeds 100 MB. Choose a smaller folder.";
constexpr const char* kNoFiles = "There are no files to send. Check the folder and exclusion rules.";
constexpr const char* kMismatch = "ZIP contents do not match the selected files. No ZIP was prepared for sending.";

class RepositoryArchive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The machine's own git configuration must not change what these repositories hold.
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  }

  // A work tree with tracked, untracked, ignored, excluded, linked and nested content.
  fs::path makeRepository() {
    const fs::path repo = work / "repo";
    // The repository needs no commit: the tests depend only on what is in the index, what is
    // untracked and what is ignored.
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    write(repo / ".gitignore", "build/\n*.log\n");
    write(repo / "src/main.c", "int main() {}\n");
    write(repo / "src/util/strings.c", "/* strings */\n");
    write(repo / "notes.txt", "untracked notes\n");
    write(repo / "dir with space/café 日本.txt", "non-ascii\n");
    write(repo / "build/out.o", "ignored object");
    write(repo / "debug.log", "ignored log");
    write(repo / ".env", "SECRET=1");
    write(repo / ".envrc", "use nix");
    write(repo / "config/.ENV.local", "SECRET=2");
    write(repo / "keys/server.pem", "-----BEGIN");
    write(repo / "._resource", "clutter");
    write(outside / "secret.txt", "outside the folder");
    // One link has an absolute target outside the repository, the other a relative target beside
    // it. Together they show that a link is left out wherever it points.
    fs::create_symlink(outside / "secret.txt", repo / "outside-link");
    fs::create_symlink("notes.txt", repo / "inside-link");
    const fs::path nested = repo / "vendor/lib";
    fs::create_directories(nested);
    // With its own .git the folder is a repository of its own. The outer git reports it as one
    // entry and not by its files, so it adds one to the excluded count.
    git(nested, {"init", "-q"});
    write(nested / "lib.c", "nested repository");
    // Tracking .env and outside-link shows that being in the index does not get an entry past the
    // exclusion rules. Files not added here stay untracked, apart from those .gitignore covers.
    git(repo, {"add", "src", ".env", "outside-link"});
    return repo;
  }

  // A new fixture object is made for each test, so nothing carries over. `outside` is a separate
  // root so that links can really leave the chosen folder.
  TempDir work;
  TempDir outside;
  TempDir tools;
  // Members are initialised in declaration order, so this has to stay below `work`. It is only a
  // path: the directory does not exist until prepare or a test creates it.
  fs::path out = work / "staging";
};

TEST(RepositoryArchiveRules, ExcludedNames) {
  // One matching path component is enough, at any depth and in any letter case. The last entry
  // uses U+212A, the Kelvin sign, which lower-cases to a plain k, so its ending counts as ".key".
  // Comparing with ASCII-only case folding would miss it.
  for (const char* path : {".git/config",
                           "a/.DS_Store",
                           "__MACOSX/x",
                           ".ENV",
                           "deep/.Env",
                           ".ssh",
                           "home/.aws/config",
                           ".gnupg/x",
                           "id_rsa",
                           "k/ID_ED25519",
                           "credentials",
                           "x/Credentials.json",
                           "secrets.json",
                           ".npmrc",
                           ".netrc",
                           ".pypirc",
                           "._x",
                           "a/.env.production",
                           "tls/server.PEM",
                           "a.key",
                           "cert.p12",
                           "c.pfx",
                           "release.keystore",
                           "x/\u212A/server.\u212Aey"}) {
    EXPECT_TRUE(Archive::isExcluded(path)) << path;
  }
  // Near misses: .envrc and .environment begin like .env but lack the dot that follows it in
  // .env.production, and a.pem.txt has .pem in the middle rather than at the end.
  for (const char* path : {"", "/", ".envrc", "env", ".environment/x", "src/main.c", "pem", "keys.txt", "a.pem.txt",
                           "gitignore", "x.git"}) {
    EXPECT_FALSE(Archive::isExcluded(path)) << path;
  }
  // 100 * 1024 * 1024 bytes, so the "MB" in the message is counted in powers of two.
  EXPECT_EQ(Archive::sizeLimit, 104'857'600);
  EXPECT_EQ(Archive::Options().sizeLimit, 104'857'600);
}

TEST_F(RepositoryArchive, WorkTreePacksTrackedAndUntrackedButNotIgnoredFiles) {
  const fs::path repo = makeRepository();
  const Archive archive = Archive::prepare(repo, out);

  std::vector<std::string> folders;
  const auto files = zipFiles(archive.fileURL, &folders);
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  // Entries sit below "repository/" although the source folder is called "repo". The matcher is
  // exact, so a leaked secret or link fails the test just as a lost file does.
  EXPECT_THAT(names,
              ElementsAre("repository/.envrc", "repository/.gitignore", "repository/dir with space/café 日本.txt",
                          "repository/notes.txt", "repository/src/main.c", "repository/src/util/strings.c"));
  EXPECT_THAT(folders, ::testing::Contains("repository/"));
  EXPECT_EQ(files.at("repository/dir with space/café 日本.txt"), "non-ascii\n");
  EXPECT_EQ(files.at("repository/src/main.c"), "int main() {}\n");

  // .env, config/.ENV.local, keys/server.pem, ._resource, both links and the nested repository;
  // ignored files are not candidates at all.
  EXPECT_EQ(archive.excludedCount, 7);
  EXPECT_EQ(archive.fileCount, 6);
  std::int64_t bytes = 0;
  for (const auto& [name, content] : files) bytes += static_cast<std::int64_t>(content.size());
  // byteCount is the sum of the unpacked contents, while archiveByteCount below is the size of the
  // ZIP file itself.
  EXPECT_EQ(archive.byteCount, bytes);
  EXPECT_EQ(archive.sourceFolder, fs::canonical(repo));
  const std::string zipBytes = read(archive.fileURL);
  EXPECT_EQ(archive.archiveByteCount, static_cast<std::int64_t>(zipBytes.size()));
  EXPECT_EQ(archive.sha256, digest::sha256Hex(zipBytes));

  // Only the ZIP remains, in a private folder named by a UUID, named after that folder.
  const auto staging = children(out);
  ASSERT_EQ(staging.size(), 1u);
  const std::string name = staging[0].filename().string();
  // 32 hexadecimal digits and 4 dashes make 36 characters. The folder keeps the upper-case UUID,
  // and the ZIP name uses the same UUID in lower case.
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9A-F-]{36}"))) << name;
  EXPECT_EQ(fs::status(staging[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  std::string lower = name;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_THAT(children(staging[0]), ElementsAre(staging[0] / ("kelvo-" + lower + ".zip")));
  EXPECT_EQ(archive.fileURL, staging[0] / ("kelvo-" + lower + ".zip"));
  EXPECT_NO_THROW(archive.verifyUnchanged());
}

// Paths start at the chosen folder, so src/util/strings.c becomes repository/util/strings.c. The
// .gitignore one level up still applies and drops trace.log. The count is 0 because the excluded
// entries all lie outside src.
TEST_F(RepositoryArchive, FolderInsideAWorkTreePacksOnlyItsOwnFiles) {
  const fs::path repo = makeRepository();
  write(repo / "src/scratch.txt", "untracked below");
  write(repo / "src/trace.log", "ignored below");
  const Archive archive = Archive::prepare(repo / "src", out);
  EXPECT_THAT(fileNames(archive.fileURL),
              ElementsAre("repository/main.c", "repository/scratch.txt", "repository/util/strings.c"));
  EXPECT_EQ(archive.excludedCount, 0);
}

TEST_F(RepositoryArchive, DeletedTrackedFileFailsWithNotFoundAndLeavesNothing) {
  const fs::path repo = makeRepository();
  // The index still lists the file after it is gone from disk, so it remains a candidate. Packing
  // must fail then, not quietly send an incomplete folder.
  fs::remove(repo / "src/main.c");
  try {
    Archive::prepare(repo, out);
    FAIL() << "expected a file-system error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_THAT(children(out), IsEmpty());
}

TEST_F(RepositoryArchive, PlainFolderIsWalkedWithoutEnteringLinksOrExcludedFolders) {
  const fs::path folder = work / "plain";
  write(folder / "a.txt", "a");
  write(folder / "sub/b.txt", "bb");
  write(folder / ".ssh/id_ed25519", "key");
  write(folder / "__MACOSX/sub/._b.txt", "clutter");
  write(folder / ".DS_Store", "clutter");
  write(outside / "elsewhere/c.txt", "outside");
  fs::create_directory_symlink(outside / "elsewhere", folder / "linked-folder");
  fs::create_symlink(folder / "a.txt", folder / "linked-file");
  // Opening a pipe for reading blocks until a writer appears, so an attempt to copy this one would
  // hang. It has to be recognised by its type and skipped.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);

  const Archive archive = Archive::prepare(folder, out);
  EXPECT_THAT(fileNames(archive.fileURL), ElementsAre("repository/a.txt", "repository/sub/b.txt"));
  // .DS_Store, both links and the pipe; the excluded folders are not entered at all.
  EXPECT_EQ(archive.excludedCount, 4);
  // "a" and "bb" make 1 + 2 bytes.
  EXPECT_EQ(archive.byteCount, 3);
}

TEST_F(RepositoryArchive, WalksOnlyWhenGitIsMissingAndFailsWhenGitFailsInAWorkTree) {
  const fs::path repo = makeRepository();

  // Without git the folder is walked, ignored files included.
  Archive::Options noGit;
  // A path that does not exist makes the launch itself fail, which is different from a git that
  // runs and reports an error.
  noGit.git = (work / "no-such-git").string();
  const auto walked = zipFiles(Archive::prepare(repo, out, noGit).fileURL);
  EXPECT_TRUE(walked.contains("repository/build/out.o"));
  EXPECT_TRUE(walked.contains("repository/vendor/lib/lib.c"));
  // Cleared so that the check after the next failure shows that prepare did not create `out` at
  // all.
  fs::remove_all(out);

  // A work tree that git cannot read is not walked instead.
  write(repo / ".git/config", "[core\nbroken");
  EXPECT_EQ(failureOf([&] { Archive::prepare(repo, out); }),
            "Git couldn't read the repository of this folder. No ZIP was prepared for sending.");
  EXPECT_FALSE(fs::exists(out));

  // A git that answers with a failure listing the files is not walked around either.
  Archive::Options listingFails;
  // The script finds the subcommand in its third argument, after `-C` and the folder. It answers
  // "true" to rev-parse, so the folder passes as a work tree, and exits with 1 for any other
  // command.
  listingFails.git = script(tools, "git-ls-fails", "case \"$3\" in rev-parse) echo true;; *) exit 1;; esac").string();
  EXPECT_EQ(failureOf([&] { Archive::prepare(repo, out, listingFails); }), "Couldn't prepare the file list or ZIP.");
}

TEST_F(RepositoryArchive, HungToolsAreStoppedAtTheDeadline) {
  write(work / "plain/a.txt", "a");
  Archive::Options hungGit;
  // `exec` replaces the shell with sleep, so stopping the child stops the sleeper too. Otherwise
  // sleep could live on and hold the output pipe open.
  hungGit.git = script(tools, "git-hangs", "exec sleep 1000").string();
  hungGit.toolTimeout = std::chrono::milliseconds(200);
  const std::string timedOut = "Preparing the file list or ZIP took too long. No ZIP was prepared for sending.";
  EXPECT_EQ(failureOf([&] { Archive::prepare(work / "plain", out, hungGit); }), timedOut);
  EXPECT_FALSE(fs::exists(out));

  Archive::Options hungUnzip;
  // With no git to run, the short deadline applies to unzip alone and a slow real git cannot use
  // it up. The failure comes after staging has begun, so here the test checks for leftovers inside
  // `out`.
  hungUnzip.git = (work / "no-such-git").string();
  hungUnzip.unzip = script(tools, "unzip-hangs", "exec sleep 1000").string();
  hungUnzip.toolTimeout = std::chrono::milliseconds(200);
  EXPECT_EQ(failureOf([&] { Archive::prepare(work / "plain", out, hungUnzip); }), timedOut);
  EXPECT_THAT(children(out), IsEmpty());
}

TEST_F(RepositoryArchive, SizeLimitHoldsAtTheBoundary) {
  const fs::path folder = work / "sized";
  write(folder / "a", "1234");
  write(folder / "b/c", "567890");
  Archive::Options small;
  // The limit is inclusive: 4 + 6 = 10 bytes pass, and the one-byte file added below makes 11,
  // which is refused.
  small.sizeLimit = 10;
  EXPECT_EQ(Archive::prepare(folder, out, small).byteCount, 10);

  write(folder / "d", "x");
  EXPECT_EQ(failureOf([&] { Archive::prepare(folder, out, small); }), kTooLarge);
  EXPECT_EQ(children(out).size(), 1u);  // the earlier archive only
}

TEST_F(RepositoryArchive, RealSizeLimitAcceptsExactly100MB) {
  const fs::path folder = work / "large";
  write(folder / "small", "x");
  const fs::path big = folder / "big";
  { std::ofstream(big, std::ios::binary); }
  // Growing an empty file gives the size without writing 100 MB by hand. The byte in "small" plus
  // sizeLimit - 1 lands exactly on the limit; the later resize goes one byte over.
  fs::resize_file(big, Archive::sizeLimit - 1);
  const Archive archive = Archive::prepare(folder, out);
  EXPECT_EQ(archive.byteCount, Archive::sizeLimit);
  EXPECT_EQ(archive.fileCount, 2);
  fs::remove_all(out);

  fs::resize_file(big, Archive::sizeLimit);
  EXPECT_EQ(failureOf([&] { Archive::prepare(folder, out); }), kTooLarge);
  EXPECT_THAT(children(out), IsEmpty());
}

TEST_F(RepositoryArchive, RefusedChoicesCreateNothing) {
  write(work / "plain/a.txt", "a");
  write(work / "file.txt", "not a folder");
  write(work / "only-secrets/.env", "x");
  write(work / "only-secrets/k/id_rsa", "x");
  fs::create_directories(work / "empty");
  // Staging inside the chosen folder would make the archive part of its own source. The cases
  // cover the same folder, a deeper path that does not exist yet, and "/", which contains
  // everything.
  const std::string inside = "Choose a folder that does not contain the ZIP staging directory.";
  struct Case {
    fs::path folder;
    fs::path output;
    std::string message;
  } cases[] = {
      {work / "file.txt", out, "Choose a repository or folder."},
      {work / "plain", work / "plain", inside},
      {work / "plain", work / "plain/deep/staging", inside},
      {"/", out, inside},
      {work / "only-secrets", out, kNoFiles},
      {work / "empty", out, kNoFiles},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureOf([&] { Archive::prepare(c.folder, c.output); }), c.message) << c.folder;
    EXPECT_THAT(children(out), IsEmpty()) << c.folder;
    // The refused output path must not have been created, so the containment check has to come
    // before any directory is made.
    EXPECT_FALSE(fs::exists(work / "plain/deep"));
  }
  // A missing folder is reported as a file-system error, unlike an existing file, which gets the
  // "Choose a repository or folder." refusal.
  EXPECT_THROW(Archive::prepare(work / "missing", out), fs::filesystem_error);

  // The folder may lie inside the staging directory.
  write(out / "chosen/a.txt", "a");
  EXPECT_EQ(Archive::prepare(out / "chosen", out).fileCount, 1);
}

TEST_F(RepositoryArchive, ListingMustMatchTheCopiedFiles) {
  const fs::path zip = work / "check.zip";
  const std::vector<std::string> expected = {"repository/a.txt", "repository/sub/b.txt"};
  // The order differs from `expected` and parent folders are listed as well; both are accepted.
  makeZip(zip, {"repository/", "repository/sub/", "repository/sub/b.txt", "repository/a.txt"});
  EXPECT_NO_THROW(Archive::checkListing(zip, expected, {}));

  // In turn: a file missing, a file too many, a name that differs only in case, and a folder that
  // is not a parent of any expected file.
  const std::vector<std::vector<std::string>> wrong = {
      {"repository/a.txt"},
      {"repository/a.txt", "repository/sub/b.txt", "repository/extra"},
      {"repository/a.txt", "repository/sub/B.txt"},
      {"repository/.git/", "repository/a.txt", "repository/sub/b.txt"},
  };
  for (const auto& names : wrong) {
    makeZip(zip, names);
    EXPECT_EQ(failureOf([&] { Archive::checkListing(zip, expected, {}); }), kMismatch)
        << ::testing::PrintToString(names);
  }

  // A listing that disagrees stops the preparation and removes its staging folder.
  write(work / "plain/a.txt", "a");
  Archive::Options lyingUnzip;
  // Ignores its arguments and reports a file that was not selected, while the real ZIP holds
  // repository/a.txt.
  lyingUnzip.unzip = script(tools, "unzip-lies", "echo repository/; echo repository/other").string();
  EXPECT_EQ(failureOf([&] { Archive::prepare(work / "plain", out, lyingUnzip); }), kMismatch);
  EXPECT_THAT(children(out), IsEmpty());
}

TEST_F(RepositoryArchive, VerifyUnchangedNoticesEveryChange) {
  write(work / "plain/a.txt", "some content");
  const Archive archive = Archive::prepare(work / "plain", out);
  const std::string original = read(archive.fileURL);
  const std::string changed = "The prepared ZIP changed. Choose the folder again.";

  write(archive.fileURL, original + "x");
  EXPECT_EQ(failureOf([&] { archive.verifyUnchanged(); }), changed);

  std::string flipped = original;
  // Flipping one bit keeps the length the same, so the size cannot give it away and the contents
  // have to be compared. The different message shows which check caught it.
  flipped[flipped.size() / 2] ^= 0x01;
  write(archive.fileURL, flipped);
  EXPECT_EQ(failureOf([&] { archive.verifyUnchanged(); }), "The prepared ZIP contents changed. Nothing was sent.");

  write(work / "copy.zip", original);
  fs::remove(archive.fileURL);
  // The link leads to identical bytes and is still refused, because the path itself must be a
  // regular file.
  fs::create_symlink(work / "copy.zip", archive.fileURL);
  EXPECT_EQ(failureOf([&] { archive.verifyUnchanged(); }), changed);

  fs::remove(archive.fileURL);
  EXPECT_THROW(archive.verifyUnchanged(), fs::filesystem_error);

  // Putting the same bytes back in a new file passes again, so the check depends on the content
  // and not on the file being the one first written.
  write(archive.fileURL, original);
  EXPECT_NO_THROW(archive.verifyUnchanged());
}

TEST_F(RepositoryArchive, StagingDirectoryIsPrivate) {
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const fs::path shared = work / "kelvo-chatgpt";

  EXPECT_EQ(Archive::stagingDirectory(work.path()), shared);
  EXPECT_EQ(mode(shared), fs::perms::owner_all);

  // Loosened to 0741. The next call must reuse the directory and bring it back to 0700.
  fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  EXPECT_EQ(Archive::stagingDirectory(work.path()), shared);
  EXPECT_EQ(mode(shared), fs::perms::owner_all);

  // A name taken by a link (or by another user) is not used.
  fs::remove(shared);
  fs::create_directory_symlink(outside.path(), shared);
  const fs::path fresh = Archive::stagingDirectory(work.path());
  EXPECT_NE(fresh, shared);
  EXPECT_TRUE(fresh.filename().string().starts_with("kelvo-chatgpt-"));
  // symlink_status does not follow links, so this proves that the replacement is a real directory.
  EXPECT_EQ(fs::symlink_status(fresh).type(), fs::file_type::directory);
  EXPECT_EQ(mode(fresh), fs::perms::owner_all);

  // Only root may give a directory to another user, so the foreign-owner case runs only then.
  if (::geteuid() == 0) {
    fs::remove(shared);
    fs::create_directory(shared);
    ASSERT_EQ(::chown(shared.c_str(), 12345, 12345), 0);
    EXPECT_NE(Archive::stagingDirectory(work.path()), shared);
  }
}

}}  // namespace
