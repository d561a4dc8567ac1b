/*
 * Checks the digest, path and URL helpers against fixed expected results. Most tests work on
 * strings alone, while the two symlink tests build a real tree under the system's temporary folder
 * and remove it at the end. Each tree's name carries a fresh UUID from the digest helper, so runs
 * do not collide.
 */
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Path.h"
#include "KelvoCore/Support/Url.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

using namespace kelvo;

TEST(Digest, Sha256HexAndUuid) {
  EXPECT_EQ(digest::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest::base64Encode("hello"), "aGVsbG8=");
  const auto uuid = digest::makeUUID();
  // Uppercase hex only; the third group opens with the version, 4, and the fourth with the
  // variant, one of 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << uuid;
  EXPECT_NE(uuid, digest::makeUUID());
}

TEST(Path, StandardizeIsLexical) {
  // A ".." with nothing left to cancel is dropped at the root but kept in a relative path: in
  // "a/../../b" the first cancels "a" and the second stays, giving "../b".
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/a//b/", "/a/b"},
      {"/..", "/"},
      {"a/../../b", "../b"},
      {"/", "/"},
      {"./x", "x"},
      // Paths that are their own standard form, and the nearest that are not.
      {"/a/.b/c..", "/a/.b/c.."},
      {"a/b", "a/b"},
      {"/a/b/", "/a/b"},
      {"/a/b/..", "/a"},
      {".", "."},
      {"", ""},
      {"//a", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(path::standardize(c.input), c.expected) << c.input;
}

TEST(Path, ResolvingSymlinksKeepsMissingTail) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("kelvo-path-" + digest::makeUUID());
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The temporary folder may itself lie behind a link, so the expected path is built from the
  // canonical one.
  const auto real = fs::canonical(dir / "real").string();
  // "link" leads to "real"; "gone" does not exist, so the ".." after it just cancels the name.
  EXPECT_EQ(path::resolvingSymlinks((dir / "link" / "gone" / ".." / "missing.jsonl").string()),
            real + "/missing.jsonl");
  fs::remove_all(dir);
}

// Existing paths resolve in one step; each must resolve as the component walk does, ".." after a
// link climbing from the link's target.
TEST(Path, ResolvingSymlinksOfExistingAndMissingPaths) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("kelvo-path-" + digest::makeUUID());
  fs::create_directories(dir / "deep" / "real");
  std::ofstream(dir / "deep" / "real" / "a.jsonl") << "{}";
  std::ofstream(dir / "deep" / "b.jsonl") << "{}";
  fs::create_directory_symlink(dir / "deep" / "real", dir / "link");
  fs::create_symlink(dir / "deep" / "real" / "a.jsonl", dir / "file-link");
  const std::string base = fs::canonical(dir).string();
  const std::string d = dir.string();
  // In "/link/../b.jsonl" the link leads to deep/real and ".." climbs to deep, where b.jsonl is;
  // cancelling "link" by text would name a file that does not exist.
  const struct {
    std::string input, expected;
  } cases[] = {
      {d + "/link/a.jsonl", base + "/deep/real/a.jsonl"},
      {d + "/link/../b.jsonl", base + "/deep/b.jsonl"},
      {d + "/file-link", base + "/deep/real/a.jsonl"},
      {d + "/./deep//real/a.jsonl", base + "/deep/real/a.jsonl"},
      {d + "/deep/b.jsonl/../real/a.jsonl", base + "/deep/real/a.jsonl"},  // a file's ".." is lexical
      {d + "/link/missing/../gone.jsonl", base + "/deep/real/gone.jsonl"},
  };
  for (const auto& c : cases) EXPECT_EQ(path::resolvingSymlinks(c.input), c.expected) << c.input;
  // The checks above are EXPECT, which goes on after a mismatch, so the tree is still removed.
  fs::remove_all(dir);
}

TEST(Url, ComponentsAndQueryItems) {
  const auto c = url::parse("kelvo://handoff?source=codex&file=%2Ftmp%2Fa%20b.jsonl&flag&x=1+2#frag");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->scheme, "kelvo");
  EXPECT_EQ(c->host, "handoff");
  EXPECT_EQ(c->path, "");
  const auto items = c->queryItems();
  ASSERT_TRUE(items);
  // Asserted before the items are indexed below.
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[1].value, "/tmp/a b.jsonl");
  // "flag" has no "=", so its value is absent, not empty.
  EXPECT_FALSE((*items)[2].value);
  // Only percent escapes are decoded; a "+" stays a plus.
  EXPECT_EQ((*items)[3].value, "1+2");
  EXPECT_EQ(c->fragment, "frag");

  const auto web = url::parse("https://Claude.ai:8443/epitaxy/local_x%2Fy?q#f");
  ASSERT_TRUE(web);
  EXPECT_EQ(web->host, "Claude.ai");
  EXPECT_EQ(web->port, 8443);
  // The encoded form keeps "local_x%2Fy" as one segment; once decoded, its slash looks like a
  // separator.
  EXPECT_EQ(web->percentEncodedPath, "/epitaxy/local_x%2Fy");
  EXPECT_EQ(web->path, "/epitaxy/local_x/y");
  EXPECT_FALSE(url::parse("not a url with spaces"));
  // An escape that is not hex, or is cut short, fails the whole decoding.
  EXPECT_FALSE(url::percentDecode("%ZZ"));
  EXPECT_FALSE(url::percentDecode("%4"));
  EXPECT_EQ(url::fileURL("/tmp/a b"), "file:///tmp/a%20b");
  // An empty authority keeps the path as written.
  const auto file = url::parse(url::fileURL("/tmp/a b"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host, "");
  EXPECT_EQ(file->path, "/tmp/a b");
}
