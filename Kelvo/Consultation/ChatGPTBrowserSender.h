#pragma once
// Sends a question with the repository archive to ChatGPT in the Dia browser by accessibility
// automation, and confirms by reading only that both arrived.
//
// A delivery identifies the one empty ChatGPT tab of the running Dia, brings Dia to the front,
// attaches the ZIP through the page's upload item and the system file panel (Go to Folder), writes
// the question once, reads it back, checks everything again right before pressing Send once, and
// then polls the conversation until the question and the archive show outside the editor. Every
// change to the page is a check followed at once by an act; Send is pressed at most once per
// delivery and nothing is typed, pressed or sent after it. Every step records into the running
// operation's content-free trace.
//
// One object per application run: it keeps the running operation (which refuses a second one),
// the last four traces, the last inspected page and the context of the last send, which a later
// receipt re-check needs; none of it is saved. Main thread only; the sender must outlive the
// operations it runs.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Kelvo/Consultation/ChatGPTComposerShape.h"
#include "Kelvo/Consultation/ChatGPTDeliveryTrace.h"
#include "Kelvo/Consultation/ChatGPTRepositoryArchive.h"
#include "Kelvo/Consultation/ChatGPTStableSnapshot.h"
#include "KelvoCore/Support/UserTextError.h"
#include "Platform/Accessibility.h"
#include "Platform/Task.h"
#include "Platform/Applications.h"

namespace kelvo {

// The state right before the Send press, and the check that stands before it.
class ChatGPTDeliveryAttempt {
 public:
  struct Snapshot {
    bool samePage = false;
    std::optional<std::string> composerText;
    std::optional<std::vector<std::string>> attachmentNames;
    bool sendEnabled = false;
    bool operator==(const Snapshot&) const = default;
  };
  // Throws RelaySendError unless the question is not blank and the snapshot shows the same page,
  // exactly the question, exactly the one expected file and an enabled Send.
  static void validate(const std::string& expectedQuestion, const std::string& expectedFilename,
                       const std::function<Snapshot()>& snapshot);
};

namespace ChatGPTControlActivation {
// The centre of the control, after checking that both rectangles are finite and non-empty and
// that the window holds the control. Throws RelaySendError otherwise.
platform::AXPoint pointerPoint(const platform::AXRect& control, const platform::AXRect& window);
}  // namespace ChatGPTControlActivation

// The ChatGPT page addresses a delivery accepts; they read nothing but the address text.
namespace ChatGPTPageAddress {
ChatGPTDeliveryTrace::URLKind classifyURL(const std::string& url);
bool isChatGPTURL(const std::string& url);
bool isInitialPageURL(const std::string& url);
}  // namespace ChatGPTPageAddress

// Content-free renderings for the read-only reports: texts become fixed tokens, accessibility
// names pass a filter.
namespace ChatGPTReportText {
std::string diagnosticTextKind(const std::optional<std::string>& text);
std::string diagnosticAXName(const std::optional<std::string>& name);
}  // namespace ChatGPTReportText

// A ChatGPT operation in the browser stopped: the text says why, and whether Send had already been pressed.
class ChatGPTOperationFailure : public UserTextError {
 public:
  explicit ChatGPTOperationFailure(std::string message, bool sendWasPressed = false)
      : UserTextError(std::move(message)), sendWasPressed_(sendWasPressed) {}
  bool sendWasPressed() const { return sendWasPressed_; }

 private:
  bool sendWasPressed_;
};

class ChatGPTBrowserSender {
 public:
  static constexpr const char* browserBundleID = "company.thebrowser.dia";

  // What the running operation has learned so far.
  struct TraceContext {
    std::shared_ptr<ChatGPTDeliveryTrace> record;
    platform::AXElement firstWindow;
    platform::AXElement firstWeb;
    ChatGPTDeliveryTrace::URLKind lastURLKind = ChatGPTDeliveryTrace::URLKind::notRead;
    bool pageReadTruncated = false;
  };

  // The identified ChatGPT page: Dia's process, the single web area of its focused window, that
  // window and the page's address (always https on the ChatGPT host, without user or password).
  struct Page {
    std::int32_t pid = 0;
    platform::AXElement web;
    platform::AXElement window;
    std::string url;
    bool operator==(const Page&) const = default;
  };

  struct Result {
    std::string conversationURL;
    std::string modelDescription;
    bool operator==(const Result&) const = default;
  };

  // What receipt checks need after the Send press; shared, so that the conversation address a
  // receipt read stores is seen by every later re-check of the same send.
  struct ReceiptContext {
    Page page;
    std::string question;
    std::string filename;
    std::string modelDescription;
    std::optional<std::string> conversationURL;
  };

  // Read-only timing constants.
  static constexpr double readTimeout = 0.15;        // per element, when a read sets none
  static constexpr double applicationTimeout = 0.5;  // the browser's application element
  static constexpr std::size_t walkLimit = 4000;
  static constexpr int shapeBudget = 200;

  ChatGPTBrowserSender();
  ~ChatGPTBrowserSender();
  ChatGPTBrowserSender(const ChatGPTBrowserSender&) = delete;
  ChatGPTBrowserSender& operator=(const ChatGPTBrowserSender&) = delete;

  // ---- entry operations ----
  // The full delivery: prepare, press Send exactly once, confirm receipt. Every failure carries
  // the trace report and tells whether the press had begun.
  Task<Result> send(ChatGPTRepositoryArchive archive, std::string question);
  // Every phase up to the Send press; the question and the archive stay in the editor.
  Task<std::string> verifyPreparationWithoutSending(ChatGPTRepositoryArchive archive, std::string question);
  // Read-only check of the tab (it only brings Dia to the front); no guard, no trace.
  Task<std::string> checkConnection();
  // Polls this run's last send again, without changing anything.
  Task<Result> recheckReceiptWithoutChanges();
  // Read-only receipt inspection of a named conversation, for developers.
  Task<std::string> inspectReceiptWithoutChanges(std::string question, std::string filename,
                                                 std::string conversationID);

  // ---- read-only inspections, for developers ----
  // None of them presses, writes, focuses, posts events or brings Dia forward. Their reports are
  // lines of `key=value` pairs without page content: texts become fixed tokens, accessibility
  // names pass a filter, everything else is counts, statuses and booleans.
  // The editor, its region, an open upload menu, the region's buttons and its shape; remembers the
  // inspected page. Takes no guard and makes no trace.
  std::string inspectComposerWithoutChanges(const std::optional<std::string>& expectedQuestion);
  // The readiness checks that open a delivery, under a trace of its own; every trace report.
  Task<std::string> inspectPageStabilityWithoutChanges();
  // The file panel of the page an inspection remembered: focus, the Go to Folder field and the
  // selected rows.
  std::string inspectFilePanelWithoutChanges(const std::optional<ChatGPTRepositoryArchive>& expectedArchive);

  // ---- kept state (none of it is saved) ----
  struct Kept {
    std::shared_ptr<TraceContext> activeTrace;  // the running operation; while set, others are refused
    std::vector<std::shared_ptr<ChatGPTDeliveryTrace>> traceHistory;  // the last four, oldest first
    std::optional<Page> lastInspectedPage;                            // what the file panel report reads
    std::shared_ptr<ReceiptContext> lastReceiptContext;               // of the last send, for a re-check
  };
  const Kept& kept() const { return kept_; }

 private:
  // A press split into a check and an act.
  struct PageControlAction {
    std::function<void()> validate;
    std::function<void()> perform;
  };

  struct PreparedDelivery {
    ChatGPTRepositoryArchive archive;
    std::string question;
    Page page;
    platform::AXElement editor;
    platform::AXElement region;
    platform::AXElement send;
    std::string modelDescription;
    PageControlAction action;
  };

  // The archive's file as the precheck saw it: later checks compare this instead of hashing the
  // whole file again on every read.
  struct ArchiveFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const ArchiveFileIdentity&) const = default;
    static std::optional<ArchiveFileIdentity> of(const std::string& file);
  };
  // Keeps the guard of one operation; if the operation's frame is destroyed before it finished,
  // the guard is released all the same.
  class OperationScope {
   public:
    OperationScope(ChatGPTBrowserSender& sender, std::shared_ptr<TraceContext> context)
        : sender_(sender), alive_(sender.lifetime_.token()), context_(std::move(context)) {}
    ~OperationScope() {
      if (alive_ && sender_.kept_.activeTrace == context_) sender_.finishTrace(context_);
    }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

   private:
    ChatGPTBrowserSender& sender_;
    LifeToken alive_;
    std::shared_ptr<TraceContext> context_;
  };

  // ---- the operation guard ----
  // Takes the guard for an operation of `kind`; nothing when another operation runs.
  std::shared_ptr<TraceContext> beginOperation(ChatGPTDeliveryTrace::Kind kind);
  // Ends the guarded operation: its trace moves into the history of the last four.
  void finishTrace(const std::shared_ptr<TraceContext>& context);

  // ---- read-only inspections' parts ----
  // A bounded listing of every element below `root` (128 nodes, depth 10).
  std::vector<std::string> recursiveComposerDiagnostic(const platform::AXElement& root,
                                                       const platform::AXElement& editor, const std::string& rootLabel);
  // The page window's menu entries that offer to upload from the computer.
  std::vector<std::string> uploadMenuDiagnostic(const Page& page);
  std::string valueWriteDiagnostic(const platform::AXElement& element);

  // ---- accessibility queries ----
  // A text attribute: nothing when absent, a failure when unreadable or not a text.
  std::optional<std::string> checkedString(const platform::AXElement& element, std::string_view name);
  // Every element below `root`, root first, at most walkLimit of them.
  std::vector<platform::AXElement> descendants(const platform::AXElement& root, bool recordPageRead,
                                               bool roleBeforeChildren);
  // A copy of the subtree for the shape rules, at most shapeBudget elements.
  ChatGPTComposerShape::Node composerShapeSnapshot(const platform::AXElement& element);
  std::vector<platform::AXElement> openPanels(const platform::AXElement& window);
  std::optional<platform::AXValue> checkedAttribute(const platform::AXElement& element, std::string_view name);
  std::string requiredText(const platform::AXElement& element);
  bool checkedEnabled(const platform::AXElement& element);
  std::vector<platform::AXElement> children(const platform::AXElement& element);
  platform::AXElement element(const platform::AXElement& element, std::string_view name);
  bool enabled(const platform::AXElement& element);
  ChatGPTAXReadFailure axReadFailure(std::string_view name, int status);
  std::vector<platform::AXElement> find(const platform::AXElement& root, const std::string& role,
                                        const std::set<std::string>& labels);
  platform::AXElement composer(const platform::AXElement& root);
  std::string selectedModelDescription(const platform::AXElement& root);
  bool isWithin(const platform::AXElement& element, const platform::AXElement& ancestor);
  bool checkedWithin(const platform::AXElement& element, const platform::AXElement& ancestor);
  bool isOutsideComposer(const platform::AXElement& element, const platform::AXElement& region,
                         const platform::AXElement& web);
  platform::AXRect elementFrame(const platform::AXElement& element);

  // ---- page identification ----
  Page activePage(std::int32_t pid, ChatGPTDeliveryTrace::Caller caller, const platform::AXElement& expectedWindow,
                  const platform::AXElement& expectedWeb, bool roleBeforeChildren, bool allowInitialNotPublished);
  std::optional<std::string> pageURL(const platform::AXElement& element);
  std::pair<platform::RunningApplication, Page> selectedBrowserPage();
  // Waits up to five seconds for the focused Dia window to show the empty start page.
  Task<std::pair<platform::RunningApplication, Page>> selectedBrowserPageWhenReady();
  void verifySamePage(const Page& page);
  platform::AXElement composerRegion(const platform::AXElement& editor, const Page& page);
  void requireEmptyComposer(const platform::AXElement& editor, bool allowObservedPlaceholder);
  void requireInitialEmptyRegion(const platform::AXElement& region);

  // ---- activation ----
  Task<void> activateSelectedBrowser(platform::RunningApplication browser, Page page);
  std::string activationDiagnostic(const std::string& stage, const platform::RunningApplication& browser,
                                   Uptime started, const std::optional<platform::RunningApplication>& observedFront);

  // ---- control presses and the file panel ----
  PageControlAction pageControlAction(const platform::AXElement& control, const Page& page,
                                      std::function<platform::AXElement()> resolve);
  Task<void> validateControlBeforeMutation(PageControlAction action);
  void ensureFocused(const platform::AXElement& element, const Page& page);
  void sendKey(std::uint16_t keyCode, std::uint64_t flags);
  void setText(const std::string& text, const platform::AXElement& element);
  platform::AXElement uploadButton(const Page& page);
  void verifyGoToField(const platform::AXElement& field, const platform::AXElement& panel, const Page& page);
  void verifySelectedFile(const std::string& filePath, const platform::AXElement& panel);

  // ---- the delivery ----
  Task<std::pair<PreparedDelivery, ChatGPTDeliveryAttempt::Snapshot>> prepareDelivery(ChatGPTRepositoryArchive archive,
                                                                                      std::string question);
  ChatGPTDeliveryAttempt::Snapshot preparedSnapshot(const PreparedDelivery& delivery);
  void verifyHeldComposer(const platform::AXElement& editor, const platform::AXElement& region, const Page& page);

  // ---- receipt ----
  Task<std::optional<Result>> pollReceipt(std::shared_ptr<ReceiptContext> context, bool requireForeground);
  std::optional<Result> readReceipt(const std::shared_ptr<ReceiptContext>& context, bool requireForeground);
  ChatGPTReceiptEvidence receiptEvidence(const std::string& question, const std::string& filename, const Page& page,
                                         const platform::AXElement& editor);

  ChatGPTDeliveryTrace* trace() const { return kept_.activeTrace ? kept_.activeTrace->record.get() : nullptr; }
  void enter(ChatGPTDeliveryTrace::Phase phase);
  platform::AXRead read(const platform::AXElement& element, std::string_view name);
  void foregroundCheck(const Page& page);
  bool isFrontmost(std::int32_t pid);
  std::vector<platform::RunningApplication> runningBrowsers();
  Task<void> precheck(ChatGPTRepositoryArchive archive, std::string question);
  Task<std::pair<PreparedDelivery, ChatGPTDeliveryAttempt::Snapshot>> prepareDeliveryBody(
      ChatGPTRepositoryArchive archive, std::string question);
  Task<void> attachArchive(ChatGPTRepositoryArchive archive, Page page, platform::AXElement region);
  Task<void> enterQuestion(ChatGPTRepositoryArchive archive, std::string question, Page page,
                           platform::AXElement editor, platform::AXElement region);
  Task<Result> sendPrepared(ChatGPTRepositoryArchive archive, std::string question);
  void checkArchiveIdentity(const ChatGPTRepositoryArchive& archive) const;
  std::vector<std::string> attachedNames(const platform::AXElement& region, const std::string& filename);
  // The sentence that says why the editor does not count as empty; nothing when it is empty.
  // Read failures are thrown.
  std::optional<std::string> emptyComposerProblem(const platform::AXElement& editor, bool allowObservedPlaceholder);

  Kept kept_;
  std::optional<ArchiveFileIdentity> archiveIdentity_;  // of the running delivery's archive
  Lifetime lifetime_;
};

}  // namespace kelvo
