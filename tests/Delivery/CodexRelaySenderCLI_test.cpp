// Delivery into a real Codex thread through the real Codex command-line tool, offline: the
// sender resumes the thread through a running app-server, hands the text to "codex queue", and
// its watcher sees the reply's turn complete.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "Kelvo/Delivery/CodexRelaySender.h"
#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "Platform/ManualExecutor.h"
#include "support/CodexCLIHome.h"
#include "support/PeerTime.h"

namespace kelvo {
namespace { namespace KELVO_UNITY_ID {

namespace fs = std::filesystem;
using test::CodexCLIHome;

// An empty failure alone doesn't prove success: done is set after both outcomes, so the two
// together tell a finished send from a coroutine that is still suspended.
struct Sent {
  bool done = false;
  std::string failure;
};

// The text, reference and delivery are taken by value so that the coroutine's frame owns them
// across suspensions. sent is a plain pointer, so the caller's object has to outlive the task.
Task<void> sendAndRecord(std::string text, ConversationReference reference, std::optional<std::string> after,
                         CodexLifecycleFailure report, CodexDelivery delivery, Sent* sent) {
  try {
    co_await CodexRelaySender::send(std::move(text), std::move(reference), std::move(after), std::move(report),
                                    std::move(delivery));
  } catch (const std::exception& error) {
    sent->failure = error.what();
  }
  sent->done = true;
}

class CodexRelaySenderCLITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves cli_ empty. GoogleTest still runs TearDown, where resetting an empty
    // optional does nothing.
    if (const auto why = CodexCLIHome::unavailable()) GTEST_SKIP() << *why;
    cli_.emplace();
  }
  void TearDown() override {
    // The order matters: the watchers end first, then the home goes, and only then is the process
    // asked for children. waitpid gives -1 when no child exists, 0 for one still running and a
    // process id for one not yet reaped.
    watchers_.stopAll();
    cli_.reset();
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left behind";
  }

  CodexDelivery delivery(const fs::path& transcript) {
    CodexDelivery delivery;
    delivery.watchers = &watchers_;
    // The path is captured by value because a watcher can call the reader long after send() has
    // returned. Only the title comes from the reference; the messages come from the captured file.
    delivery.reader = [transcript](const ConversationReference& reference) {
      Conversation conversation = TranscriptReader::read(transcript.string(), Agent::codex);
      conversation.title = reference.title;
      return conversation;
    };
    // The tool's folder comes first so that the lookup, which takes PATH entries in order, finds
    // this tool before another one.
    delivery.environment["PATH"] = cli_->toolFolder().string() + ":/usr/bin:/bin";
    delivery.environment["CODEX_HOME"] = cli_->home().string();
    delivery.timing = test::patientCodexDelivery();
    return delivery;
  }
  Sent send(const std::string& text, const ConversationReference& reference, const fs::path& transcript,
            std::optional<std::string> after) {
    Sent sent;
    auto report = [this](const CodexReplyReport& report) {
      // A report can arrive while a watcher outlives the send, so the list is filled under the
      // lock.
      std::lock_guard lock(mutex_);
      reports_.push_back(report.sentence);
    };
    spawn(sendAndRecord(text, reference, std::move(after), report, delivery(transcript), &sent));
    // The coroutine writes through &sent, so it has to reach its end here, before the local object
    // is returned.
    executor_.runUntilIdle();
    EXPECT_TRUE(sent.done);
    return sent;
  }

  ManualExecutor executor_;
  std::optional<CodexCLIHome> cli_;
  CodexReplyWatchers watchers_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST_F(CodexRelaySenderCLITest, AQueuedMessageIsAnsweredAndTheWatcherEndsQuietly) {
  const std::string thread = cli_->createThread("Hello from Kelvo");
  ASSERT_FALSE(thread.empty());
  ASSERT_TRUE(cli_->startAppServer());
  const fs::path transcript = cli_->transcriptOf(thread);
  const ConversationReference reference = ConversationCatalog::reference(transcript.string(), Agent::codex);
  const Conversation before = TranscriptReader::read(transcript.string(), Agent::codex);

  // A text that begins with "-" is the message, not an option.
  const std::string text = "--relay: please review the parser";
  // The last message's id is the mark: only what follows it in the transcript counts as this text
  // or its answer.
  const Sent sent = send(text, reference, transcript, before.messages.back().id);
  ASSERT_EQ(sent.failure, "");
  EXPECT_EQ(watchers_.running(), 1u);

  // The watcher ends once the reply's turn completed and the transcript shows the answer.
  EXPECT_TRUE(watchers_.waitUntilIdle(test::peerDeadline(std::chrono::seconds(90))));
  // front() is evaluated only when the expectation fails, that is, when there is a report to show.
  EXPECT_TRUE(reports_.empty()) << reports_.front();
  const Conversation after = TranscriptReader::read(transcript.string(), Agent::codex);
  EXPECT_TRUE(CodexRelaySender::completedPayload(text, before.messages.back().id, after));
}

TEST_F(CodexRelaySenderCLITest, WithAnotherWriterTheMessageIsStillQueuedWithoutAWatcher) {
  const std::string thread = cli_->createThread("Hello from Kelvo");
  ASSERT_FALSE(thread.empty());
  ASSERT_TRUE(cli_->startAppServer());
  const fs::path transcript = cli_->transcriptOf(thread);
  const ConversationReference reference = ConversationCatalog::reference(transcript.string(), Agent::codex);

  // The thread's writer is another app-server process.
  ASSERT_TRUE(cli_->startSecondAppServer());
  // The connection is made before the send, so the sender's own resume meets a thread that is
  // already taken.
  auto writer = CodexThreadLoader::connect(cli_->secondServerTool().string(), thread, test::patientCodexSession());
  const Sent sent = send("queued past another writer", reference, transcript, std::nullopt);
  EXPECT_EQ(sent.failure, "");
  EXPECT_EQ(watchers_.running(), 0u);
  // The other writer answers it.
  writer->waitForTurnCompletion(90 * test::peerTimeScale(), [&] {
    // The transcript is reread at each call, so the end of some other turn is not mistaken for the
    // answer. Without a mark the search covers the whole thread, which works because this text
    // occurs nowhere else in it.
    return CodexRelaySender::completedPayload("queued past another writer", std::nullopt,
                                              TranscriptReader::read(transcript.string(), Agent::codex));
  });
  writer->close();
}

TEST_F(CodexRelaySenderCLITest, WithoutARunningAppServerTheFailureSaysWhatToStart) {
  const std::string thread = cli_->createThread("Hello from Kelvo");
  ASSERT_FALSE(thread.empty());
  const fs::path transcript = cli_->transcriptOf(thread);
  const ConversationReference reference = ConversationCatalog::reference(transcript.string(), Agent::codex);
  const std::size_t messages = TranscriptReader::read(transcript.string(), Agent::codex).messages.size();

  const Sent sent = send("never queued", reference, transcript, std::nullopt);
  const std::string expected = std::string(CodexRelaySender::loadFailedText) + " " +
                               CodexRelaySender::noAppServerText(cli_->home().string()) + "\n";
  // Only the beginning is compared, since the details after the line break depend on how the
  // connection failed.
  EXPECT_EQ(sent.failure.substr(0, expected.size()), expected);
  // This looks at the expected text itself. The comparison above takes its wording from
  // noAppServerText and would hold for any remedy, even one without the command to run.
  EXPECT_NE(expected.find("CODEX_HOME=" + cli_->home().string() + " codex app-server --listen unix://"),
            std::string::npos);
  EXPECT_EQ(watchers_.running(), 0u);
  EXPECT_EQ(TranscriptReader::read(transcript.string(), Agent::codex).messages.size(), messages);

  // With the app-server running the remedy is no longer named.
  ASSERT_TRUE(cli_->startAppServer());
  EXPECT_TRUE(CodexThreadLoader::appServerRunning(cli_->home().string()));
  // Here the details follow the first sentence directly after a line break, where the failure
  // above had a space, the remedy and then the break.
  EXPECT_EQ(CodexRelaySender::loadFailure(delivery(transcript).environment, "details", true),
            std::string(CodexRelaySender::loadFailedText) + "\ndetails");
}

}}  // namespace
}  // namespace kelvo
