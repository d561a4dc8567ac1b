#pragma once

// Where this build's source and build folders and its helper programs are. The values live in one
// generated source file, so that no other file's compile command names a folder: a compiler cache
// then serves a clone in any folder.
namespace kelvo::test::paths {
const char* sourceDir();
const char* binaryDir();
const char* fakeCodexAppServer();
const char* roadSender();
}  // namespace kelvo::test::paths

#define KELVO_SOURCE_DIR (::kelvo::test::paths::sourceDir())
#define KELVO_BINARY_DIR (::kelvo::test::paths::binaryDir())
#define KELVO_FAKE_CODEX_APP_SERVER (::kelvo::test::paths::fakeCodexAppServer())
#define KELVO_ROAD_SENDER (::kelvo::test::paths::roadSender())
