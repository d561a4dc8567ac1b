#pragma once
// The content-free event log of one ChatGPT browser operation (a send, a preparation that stops
// before Send, a page-stability inspection or a receipt check).
//
// Its report is appended to failure sentences and shown in the developer tools, so it never holds
// message content: only the enumeration names below, fixed words, integers, booleans and the
// trace's own id. Memory is bounded: the first 64 event lines and the newest 16 after them.
// Main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Runtime.h"

namespace kelvo {

struct ChatGPTReceiptEvidence;

class ChatGPTDeliveryTrace {
 public:
  enum class Kind { send, pageStability, preparation, receiptCheck };
  enum class Phase {
    initialPage,
    activation,
    preAdd,
    uploadMenu,
    panel,
    goTo,
    selection,
    postUpload,
    question,
    preSend,
    receipt,
    diagnosticRead,
    applicationRole,
    roleFirstRead
  };
  enum class URLKind { notRead, root, chat, otherChatGPT, otherHost, invalid, unknown };
  enum class Attribute { focusedWindow, windows, children, role, url, value, parent, other };
  enum class ReceiptReadStage { page, composer, region, candidates, ancestry, diagnostics, finalIdentity };
  enum class Outcome { succeeded, stopped, sendUnconfirmed, sampleFailed, windowChanged, preparedWithoutSend };
  enum class Caller { selectedBrowser, verifySamePage, receipt, stability };
  enum class QuestionFailure { unexpectedText, notReflected, validationOrReadFailed };
  // What one read-back of the question saw.
  enum class QuestionObservation { originalEmpty, expected, different };

  static std::string_view rawValue(Kind v);
  static std::string_view rawValue(Phase v);
  static std::string_view rawValue(URLKind v);
  static std::string_view rawValue(Attribute v);
  static std::string_view rawValue(ReceiptReadStage v);
  static std::string_view rawValue(Outcome v);
  static std::string_view rawValue(Caller v);
  static std::string_view rawValue(QuestionFailure v);
  static std::string_view rawValue(QuestionObservation v);

  struct PageObservation {
    Caller caller = Caller::selectedBrowser;
    std::optional<int> windows;
    int windowsStatus = 0;
    int focusStatus = 0;
    std::optional<bool> sameWindow;
    std::optional<int> webAreas;
    std::optional<int> urlStatus;
    URLKind urlKind = URLKind::notRead;
    std::optional<bool> sameWeb;
    bool truncated = false;
  };

  static constexpr std::size_t prefixLimit = 64;
  static constexpr std::size_t tailLimit = 16;

  explicit ChatGPTDeliveryTrace(Kind kind);
  ChatGPTDeliveryTrace(const ChatGPTDeliveryTrace&) = delete;
  ChatGPTDeliveryTrace& operator=(const ChatGPTDeliveryTrace&) = delete;

  const std::string& id() const { return id_; }
  Kind kind() const { return kind_; }
  WallTime started() const { return started_; }
  Phase phase() const { return phase_; }
  bool sendWasPressed() const { return sendWasPressed_; }
  const std::vector<Phase>& phases() const { return phases_; }
  const std::vector<std::string>& prefix() const { return prefix_; }
  const std::vector<std::string>& tail() const { return tail_; }
  std::int64_t count() const { return count_; }
  std::optional<ReceiptReadStage> lastReceiptStage() const { return lastReceiptStage_; }

  void append(std::string_view event);
  void enter(Phase phase);
  void finish(Outcome outcome);
  void markSendPressed();  // "send_pressed=true"
  void receiptStage(ReceiptReadStage stage);
  void questionWrite(int status);
  void questionRead(int attempt, QuestionObservation kind, std::size_t length);
  void questionFailure(QuestionFailure failure);
  void applicationRole(int status, std::optional<bool> isApplication);
  void initialRead(int attempt);
  void page(const PageObservation& observation);
  void axFailure(Attribute attribute, std::optional<int> status, bool truncated);
  void receiptEvidence(const ChatGPTReceiptEvidence& evidence);

  std::string report() const;

 private:
  std::string phaseField() const;

  std::string id_;
  Kind kind_;
  WallTime started_;
  Phase phase_ = Phase::initialPage;
  bool sendWasPressed_ = false;
  std::vector<Phase> phases_;
  std::vector<std::string> prefix_;
  std::vector<std::string> tail_;
  std::int64_t count_ = 0;
  std::optional<ReceiptReadStage> lastReceiptStage_;
};

// What one receipt read found on the page after the Send press.
struct ChatGPTReceiptEvidence {
  bool sameChat = false;         // the page's address is a conversation
  bool questionOutside = false;  // a text equal to the question outside the editor region
  bool archiveOutside = false;   // something naming the archive outside the editor region
  std::optional<bool> composerEmpty;
  std::optional<bool> attachmentsConsumed;

  bool confirmed() const { return sameChat && questionOutside && archiveOutside; }
  bool operator==(const ChatGPTReceiptEvidence&) const = default;
};

}  // namespace kelvo
