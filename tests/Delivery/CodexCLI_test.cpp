// Reads real Codex threads through the Codex command-line tool's app-server. The tool talks to a
// local stand-in for the model API, so nothing leaves the machine.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "Kelvo/Delivery/CodexThreadLoader.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "support/CodexCLIHome.h"
#include "support/PeerTime.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using test::CodexCLIHome;

class CodexCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
    cli_.emplace();
  }
  void TearDown() override {
    cli_.reset();
    // Every process the test started has been stopped and reaped.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  }

  std::optional<CodexCLIHome> cli_;
};

std::vector<std::pair<std::string, std::string>> rolesAndTexts(const Conversation& conversation) {
  std::vector<std::pair<std::string, std::string>> result;
  for (const Message& message : conversation.messages) result.emplace_back(message.role, message.text);
  return result;
}

// Two turns made by "codex exec" and "codex exec resume", read with and without the local
// transcript through a "codex app-server proxy" child of the reader.
TEST_F(CodexCLITest, ReadsARealThreadFromItsTranscriptAndFromTheServer) {
  const std::string threadID = cli_->createThread("Hello from Kelvo");
  ASSERT_FALSE(threadID.empty());
  cli_->resumeThread(threadID, "And a second question");
  const fs::path transcript = cli_->transcriptOf(threadID);
  ASSERT_FALSE(transcript.empty());
  ASSERT_TRUE(cli_->startAppServer());
  const std::string executable = CodexCLIHome::executable().string();
  const CodexSessionTiming timing = test::patientCodexSession();

  const ConversationReference reference =
      ConversationCatalog::reference(transcript.string(), Agent::codex).withTitle("Greeting");
  const Conversation local = TranscriptReader::read(transcript.string(), Agent::codex);
  ASSERT_EQ(local.messages.size(), 4u);

  const Conversation fromFile = CodexThreadLoader::readHistory(executable, reference, true, timing);
  EXPECT_EQ(fromFile.id, threadID);
  EXPECT_EQ(fromFile.title, "Greeting");
  EXPECT_EQ(fromFile.messages, local.messages);
  EXPECT_FALSE(fromFile.isBusy);

  // The server's turns carry the same conversation, under ids of their own.
  const Conversation fromServer = CodexThreadLoader::readHistory(executable, reference, false, timing);
  EXPECT_EQ(fromServer.id, threadID);
  EXPECT_EQ(fromServer.title, "Greeting");
  EXPECT_EQ(rolesAndTexts(fromServer), rolesAndTexts(local));
  for (const Message& message : fromServer.messages) EXPECT_TRUE(message.id.str().starts_with("stored/")) << message.id;
  EXPECT_FALSE(fromServer.isBusy);
  EXPECT_FALSE(fromServer.hasAmbiguousBranches);

  // A reference to a place the transcript no longer is: the tool's path is tied to the thread.
  ConversationReference stale = reference;
  stale.transcriptPath = (cli_->work() / "moved-away.jsonl").string();
  EXPECT_EQ(CodexThreadLoader::readHistory(executable, stale, true, timing).messages, local.messages);
}

}  // namespace
}  // namespace kelvo
