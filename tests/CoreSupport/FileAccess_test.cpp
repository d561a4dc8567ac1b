#include "KelvoCore/Support/FileAccess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/TemporaryFolder.h"

using namespace kelvo;

namespace { namespace KELVO_UNITY_ID {
std::string readAll(const std::string& path) { return files::readRegularFile(path, 1 << 24); }

TEST(FileAccess, AFileWrittenPieceByPieceHoldsThePiecesInOrder) {
  // Small pieces are gathered before they are written, large ones go straight through: the file
  // holds them in order either way.
  const std::string large(200'000, 'L');
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"{", "", "\"a\":1", "}"},
      {"head,", large, ",tail"},
      {large, large.substr(0, 70'000), "x", large.substr(0, 65'535), "y"},
      std::vector<std::string>(5'000, "pair,"),
  };
  test::TemporaryFolder folder;
  const std::string path = folder / "records.json";
  for (std::size_t c = 0; c < cases.size(); ++c) {
    std::string expected;
    for (const auto& piece : cases[c]) expected += piece;
    files::writeAtomically(path, [&](const files::WriteSink& write) {
      for (const auto& piece : cases[c]) write(piece);
    });
    EXPECT_EQ(readAll(path), expected) << "case " << c;
  }
}

TEST(FileAccess, AProducerThatFailsLeavesTheOldContentAndNoTemporary) {
  test::TemporaryFolder folder;
  const std::string path = folder.write("records.json", "old");
  EXPECT_THROW(files::writeAtomically(path,
                                      [](const files::WriteSink& write) {
                                        write(std::string(100'000, 'n'));
                                        write("more");
                                        throw std::runtime_error("no more records");
                                      }),
               std::runtime_error);
  EXPECT_EQ(readAll(path), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()),
            1);
}

}}  // namespace
