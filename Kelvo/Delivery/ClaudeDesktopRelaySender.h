#pragma once
// Delivery into a Claude Code conversation of the Claude desktop app, through its accessibility
// tree: read the page and its composer, bring the conversation up by deep link when another one
// is shown, insert the text, press Send once and confirm the transfer in the destination
// transcript. Also starts a new Claude Code conversation and submits a draft left in the editor.
//
// One sender is owned by the application: it keeps, for the run of the process, the attempt
// history, the line describing the latest submission and its own candidate-window reader. Every
// operation runs on the main thread; the asynchronous ones suspend only in sleeps and in the
// launcher.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Kelvo/Delivery/ClaudeReadiness.h"
#include "Kelvo/Delivery/ClaudeRelayDiagnosticHistory.h"
#include "Kelvo/Common/RelaySendError.h"
#include "Kelvo/Common/GoogleIMEWindowReader.h"
#include "KelvoCore/Commands/KelvoCommand.h"
#include "KelvoCore/Support/UserTextError.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Transcripts/ConversationCatalog.h"
#include "KelvoCore/Transcripts/ConversationReference.h"
#include "Platform/Accessibility.h"
#include "Platform/Task.h"

namespace kelvo {

// The address of a Claude Code conversation: its page route and the deep link that opens it.
namespace ClaudeConversationNavigation {

struct Target {
  std::string path;  // "/epitaxy/" and the desktop session id
  std::string url;   // "claude://" Claude's web host and the path
  bool operator==(const Target&) const = default;
};

// Nothing when the id is not "local_" followed by a UUID (either letter case).
std::optional<Target> target(std::string_view desktopSessionID);

}  // namespace ClaudeConversationNavigation

// Which Claude Code page, if any, a window's web areas show.
namespace ClaudeCodePageSelection {

struct URLValue {
  enum class Kind { url, missing, invalidType };
  Kind kind = Kind::missing;
  std::string url;
  static URLValue address(std::string text) { return {Kind::url, std::move(text)}; }
  static URLValue missing() { return {Kind::missing, {}}; }
  static URLValue invalidType() { return {Kind::invalidType, {}}; }
};

// No one page can be chosen: an address could not be read, or several Claude Code pages are shown.
class Ambiguous : public UserTextError {
 public:
  enum class Kind { invalidURLValue, multipleCodePages };
  explicit Ambiguous(Kind kind);
  Kind kind() const { return kind_; }
  bool operator==(const Ambiguous& other) const { return kind_ == other.kind_; }

 private:
  Kind kind_;
};

// The route path of the only Claude Code page among the values ("/epitaxy/<id>" or "/epitaxy");
// nothing when none shows one. Throws Ambiguous.
std::optional<std::string> select(const std::vector<URLValue>& values);

}  // namespace ClaudeCodePageSelection

class ClaudeDesktopRelaySender {
 public:
  using AXElement = platform::AXElement;
  using AXValue = platform::AXValue;
  // Whether the transfer being delivered is already in the destination transcript. May throw.
  // An empty function means no check.
  using ReceiptCheck = std::function<bool()>;
  // Reads the conversation behind a reference again (the workspace model's one way to do so).
  using ReferenceReader = std::function<Conversation(const ConversationReference&)>;
  using Stage = ClaudeRelayDiagnosticHistory::Stage;

  static constexpr std::string_view editorVerificationMessage =
      "Couldn't verify the Claude Code editor. Check input state and transfer attempt records.";
  static constexpr std::string_view windowChangedMessage =
      "The Claude window changed. Stopped without inserting a message.";
  static constexpr std::string_view notSubmittedDiagnostic = "This send attempt: Not attempted";
  // The text of a reply in progress in a Claude Code page.
  static constexpr std::string_view respondingText = "Claude is responding";

  // Limits of the tree walks.
  static constexpr std::size_t pageNodeLimit = 4000;
  static constexpr std::size_t composerNodeLimit = 100;
  static constexpr std::size_t ancestorReportNodeLimit = 300;

  // One reading of a Claude Code page and its composer.
  struct Snapshot {
    AXElement page;
    std::vector<AXElement> responseNodes;
    AXElement editor;
    std::string text;
    AXElement sendButton;  // null: no Send button
    std::optional<bool> sendEnabled;
    std::string sendEnabledDiagnostic;
    bool hasAttachment = false;
    bool isResponding = false;
    std::string diagnostics;
  };

  // The window shows no page with the requested route.
  class RouteSnapshotMismatch : public UserTextError {
   public:
    RouteSnapshotMismatch()
        : UserTextError("Claude is not displaying the selected destination conversation. No message was inserted.") {}
  };

  // The input state of the source editor that navigation leaves.
  struct NavigationInput {
    std::optional<std::string> sourceID;
    std::optional<std::string> mode;
    std::optional<std::string> type;
    MarkedTextEvidence marked = MarkedTextEvidence::unavailable;
    CompositionState composition = CompositionState::unknown;
    std::optional<std::int64_t> selectionLocation;
    std::optional<std::int64_t> selectionLength;
    bool operator==(const NavigationInput&) const = default;
  };

  // How a delivery that succeeded ended.
  struct DeliveryResult {
    bool sendPressed = false;
    // The transfer arrived by another way after this attempt had inserted its text, so Send was
    // not pressed and that text still stands in Claude's editor: it must not be sent again.
    bool insertedTextLeftInEditor = false;
    // A sentence for the workspace status when the user must act; empty otherwise.
    std::string statusNote() const;
  };

  // By default the process environment names the transcript roots the new-conversation flow
  // scans, and references are re-read straight from their transcript files.
  ClaudeDesktopRelaySender();
  ~ClaudeDesktopRelaySender();
  ClaudeDesktopRelaySender(const ClaudeDesktopRelaySender&) = delete;
  ClaudeDesktopRelaySender& operator=(const ClaudeDesktopRelaySender&) = delete;

  ClaudeRelayDiagnosticHistory& attemptHistory() { return attemptHistory_; }
  const std::string& lastSubmissionDiagnostic() const { return lastSubmissionDiagnostic_; }
  // The sender's own candidate-window reader, made on first use.
  GoogleIMEWindowReader& navigationWindowReader();
  void setNavigationWindowReader(std::unique_ptr<GoogleIMEWindowReader> reader);
  void setReferenceReader(ReferenceReader reader) { readReference_ = std::move(reader); }
  void setEnvironment(EnvironmentVariables environment) { environment_ = std::move(environment); }

  // Re-reads a reference from its transcript file; fails with conversationMismatch when the
  // transcript names another session.
  static Conversation readTranscript(const ConversationReference& reference);

  // ---- reading the page and the composer ----
  AXElement focusedClaudeWindow();
  // The root and everything below it, breadth first; the editor-verification failure when the
  // tree holds more than `limit` elements.
  std::vector<AXElement> descendants(const AXElement& root, std::size_t limit);
  std::optional<AXValue> checkedAttribute(const AXElement& element, std::string_view name);
  std::optional<std::string> checkedString(const AXElement& element, std::string_view name);
  std::optional<std::string> string(const AXElement& element, std::string_view name);
  static std::pair<std::optional<bool>, std::string> readSendEnabled(const AXElement& button);
  static bool isEmptyComposer(std::string_view text);
  // The route path of the single Claude Code page of the focused window; nothing when it shows
  // none. A null `expectedWindow` accepts any window.
  std::optional<std::string> currentCodePagePath(const AXElement& expectedWindow);
  Snapshot snapshot(const std::string& path, bool diagnosticDetails, const AXElement& expectedWindow,
                    const AXElement& expectedPage, const AXElement& expectedEditor, bool rejectNonEmpty);
  Snapshot composerSnapshot(const AXElement& editor, const AXElement& page, std::vector<AXElement> responseNodes,
                            std::string text, bool diagnosticDetails);

  // ---- navigation ----
  NavigationInput navigationInput(const Snapshot& snapshot);
  Snapshot verifyNavigationSource(const Snapshot& source, const std::string& path, const AXElement& window,
                                  const NavigationInput& input);
  Snapshot refreshNavigationComposer(const Snapshot& snapshot, const AXElement& window, const std::string& path);
  // Shows the conversation and answers Claude's focused window. Every failure is retryable.
  Task<AXElement> navigateToConversation(std::string desktopSessionID);

  // ---- submission ----
  // Presses Send once on the message standing in the editor of `anchor` and, with a receipt
  // check, waits until the destination shows it. Every failure is final (not retryable).
  Task<void> submitPreparedDraft(std::string text, std::string path, Snapshot anchor, ReceiptCheck receiptConfirmed);

  // ---- delivery ----
  Task<DeliveryResult> performSend(std::string text, ConversationReference destination, ReceiptCheck receiptConfirmed);
  Task<DeliveryResult> sendToPath(std::string text, std::string path, AXElement expectedWindow,
                                  ReceiptCheck receiptConfirmed);
  // Starts a new Claude Code conversation with the initial transfer and answers its reference.
  Task<ConversationReference> start(RelayInitialTransfer initial);
  Task<void> prepareNewPage();
  // Submits the saved message that an earlier attempt left in the editor of the shown
  // conversation; inserts nothing.
  Task<void> submitExistingDraft(std::string text, ConversationReference reference, ReceiptCheck receiptConfirmed);
  // A content-free description of the conversation's composer; presses and writes nothing.
  Task<std::string> diagnose(ConversationReference reference);

 private:
  // Stops a step that cannot verify the editor (editorVerificationMessage).
  [[noreturn]] static void editorVerificationFailure(bool canRetry = false);
  static platform::Accessibility& accessibility();
  platform::AXRead readRecorded(const AXElement& element, std::string_view name);
  void setWalkTimeout(const AXElement& element);
  std::string ancestorReportLine(int level, const AXElement& parent);
  std::optional<std::string> pagePath(const AXElement& page);
  void googleInputGuard(const Snapshot& fresh, const std::string& path, const AXElement& window,
                        const NavigationInput& input, const Snapshot& source);
  Task<void> submitPrepared(std::string text, std::string path, Snapshot anchor, ReceiptCheck receiptConfirmed,
                            std::string* sendEnabledText, std::string* pressResult);
  std::string describeInput(const std::string& text, const std::string& path, const Snapshot& anchor);
  std::optional<ConversationReference> findCreatedConversation(const std::string& desktopSessionID,
                                                               const RelayInitialTransfer& initial,
                                                               std::vector<ConversationReference> matches);

  ClaudeRelayDiagnosticHistory attemptHistory_;
  std::string lastSubmissionDiagnostic_{notSubmittedDiagnostic};
  bool lastSubmissionPressed_ = false;
  std::unique_ptr<GoogleIMEWindowReader> navigationWindowReader_;
  ReferenceReader readReference_;
  EnvironmentVariables environment_;
  Lifetime lifetime_;
};

}  // namespace kelvo
