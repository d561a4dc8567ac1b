// Re-reading Codex conversations through the real Codex command-line tool, offline (the stand-in
// model server answers): a transcript that inherits its history from another thread is read from
// the tool's app-server, and a transcript no longer where the reference says is found through the
// tool.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "support/CodexCLIHome.h"
#include "support/PeerTime.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

namespace fs = std::filesystem;
using test::CodexCLIHome;
using namespace workspacetest;

// The transcript with its session header saying the history before it is another thread's.
std::string withInheritedHistory(const fs::path& transcript) {
  std::ifstream in(transcript);
  std::string header;
  std::getline(in, header);
  json::Json meta = json::Json::parse(header);
  meta["payload"]["history_base"] = {{"id", "00000000-0000-4000-8000-0000000000AA"}};
  std::stringstream rest;
  rest << in.rdbuf();
  return meta.dump() + "\n" + rest.str();
}

std::vector<std::pair<std::string, std::string>> rolesAndTexts(const Conversation& conversation) {
  std::vector<std::pair<std::string, std::string>> result;
  for (const Message& message : conversation.messages) result.emplace_back(message.role, message.text);
  return result;
}

class ModelCodexCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
    cli_.emplace();
  }
  void TearDown() override {
    cli_.reset();
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
  }

  std::optional<CodexCLIHome> cli_;
};

TEST_F(ModelCodexCLI, InheritedHistoryComesFromTheToolAndAMovedTranscriptIsFoundThroughIt) {
  const std::string threadID = cli_->createThread("Hello from Kelvo");
  ASSERT_FALSE(threadID.empty());
  cli_->resumeThread(threadID, "And a second question");
  const fs::path transcript = cli_->transcriptOf(threadID);
  ASSERT_FALSE(transcript.empty());
  ASSERT_TRUE(cli_->startAppServer());
  const Conversation local = TranscriptReader::read(transcript.string(), Agent::codex);
  ASSERT_EQ(local.messages.size(), 4u);

  // The model finds the tool on its PATH. The inherited copy cannot be read alone: the model reads
  // the thread's turns from the tool's server instead.
  ModelFixture f(false);
  auto& model = f.make(cli_->toolFolder().string(), test::patientCodexLimits());
  const std::string inherited =
      f.home.write("elsewhere/" + transcript.filename().string(), withInheritedHistory(transcript));
  model.load(inherited);
  f.settle();
  EXPECT_FALSE(model.error()) << *model.error();
  ASSERT_TRUE(model.conversation());
  EXPECT_EQ(model.conversation()->id, threadID);
  EXPECT_EQ(rolesAndTexts(*model.conversation()), rolesAndTexts(local));
  for (const Message& message : model.conversation()->messages) {
    EXPECT_TRUE(message.id.str().starts_with("stored/")) << message.id;
  }
  EXPECT_EQ(model.status(), "4 messages loaded. Check the destination and message range.");

  // A reference whose transcript is gone from its path: the tool names the thread's file.
  ConversationReference moved = referenceOf(transcript.string(), Agent::codex);
  moved.transcriptPath = f.home.home() + "/.codex/sessions/gone/" + transcript.filename().string();
  const Conversation found = KelvoModel::readReference(moved, model.codexHistory());
  EXPECT_EQ(found.id, threadID);
  EXPECT_EQ(found.messages, local.messages);
}

}}  // namespace
}  // namespace kelvo
