/*
 * Turns the steps of one browser operation into short text lines and joins them into a report.
 * Each recording method formats its arguments as key=value fields and hands them to append(),
 * which counts the event, stamps it with the elapsed time and stores it in a bounded list. Many of
 * those lines carry the current phase, so enter() has to be called before the events that belong
 * to a phase. The rawValue() overloads supply the fixed names, and report() joins a header, the
 * phase list and the kept lines without changing the trace.
 */
#include "Kelvo/Consultation/ChatGPTDeliveryTrace.h"

#include <chrono>

#include "KelvoCore/Support/Digest.h"

namespace kelvo {

namespace {

// The fields are read as text, so a missing value becomes "unknown" and stays distinct from a real
// "false" or 0.
std::string flag(bool b) { return b ? "true" : "false"; }
std::string flagOrUnknown(std::optional<bool> b) { return b ? flag(*b) : "unknown"; }
std::string numberOrUnknown(std::optional<int> n) { return n ? std::to_string(*n) : "unknown"; }

}  // namespace

// The switches in these overloads have no default, so a compiler that warns about unhandled
// enumerators can point at a newly added one. The empty string after a switch is reached only by a
// value that is not a named enumerator.
std::string_view ChatGPTDeliveryTrace::rawValue(Kind v) {
  switch (v) {
    case Kind::send:
      return "send";
    case Kind::pageStability:
      return "pageStability";
    case Kind::preparation:
      return "preparation";
    case Kind::receiptCheck:
      return "receiptCheck";
  }
  return "";
}

std::string_view ChatGPTDeliveryTrace::rawValue(Phase v) {
  switch (v) {
    case Phase::initialPage:
      return "initialPage";
    case Phase::activation:
      return "activation";
    case Phase::preAdd:
      return "preAdd";
    case Phase::uploadMenu:
      return "uploadMenu";
    case Phase::panel:
      return "panel";
    case Phase::goTo:
      return "goTo";
    case Phase::selection:
      return "selection";
    case Phase::postUpload:
      return "postUpload";
    case Phase::question:
      return "question";
    case Phase::preSend:
      return "preSend";
    case Phase::receipt:
      return "receipt";
    case Phase::diagnosticRead:
      return "diagnosticRead";
    case Phase::applicationRole:
      return "applicationRole";
    case Phase::roleFirstRead:
      return "roleFirstRead";
  }
  return "";
}

std::string_view ChatGPTDeliveryTrace::rawValue(URLKind v) {
  switch (v) {
    case URLKind::notRead:
      return "notRead";
    case URLKind::root:
      return "root";
    case URLKind::chat:
      return "chat";
    case URLKind::otherChatGPT:
      return "otherChatGPT";
    case URLKind::otherHost:
      return "otherHost";
    case URLKind::invalid:
      return "invalid";
    case URLKind::unknown:
      return "unknown";
  }
  return "";
}

std::string_view ChatGPTDeliveryTrace::rawValue(Attribute v) {
  switch (v) {
    case Attribute::focusedWindow:
      return "focusedWindow";
    case Attribute::windows:
      return "windows";
    case Attribute::children:
      return "children";
    case Attribute::role:
      return "role";
    case Attribute::url:
      return "url";
    case Attribute::value:
      return "value";
    case Attribute::parent:
      return "parent";
    case Attribute::other:
      return "other";
  }
  return "";
}

std::string_view ChatGPTDeliveryTrace::rawValue(ReceiptReadStage v) {
  switch (v) {
    case ReceiptReadStage::page:
      return "page";
    case ReceiptReadStage::composer:
      return "composer";
    case ReceiptReadStage::region:
      return "region";
    case ReceiptReadStage::candidates:
      return "candidates";
    case ReceiptReadStage::ancestry:
      return "ancestry";
    case ReceiptReadStage::diagnostics:
      return "diagnostics";
    case ReceiptReadStage::finalIdentity:
      return "finalIdentity";
  }
  return "";
}

std::string_view ChatGPTDeliveryTrace::rawValue(Outcome v) {
  switch (v) {
    case Outcome::succeeded:
      return "succeeded";
    case Outcome::stopped:
      return "stopped";
    case Outcome::sendUnconfirmed:
      return "sendUnconfirmed";
    case Outcome::sampleFailed:
      return "sampleFailed";
    case Outcome::windowChanged:
      return "windowChanged";
    case Outcome::preparedWithoutSend:
      return "preparedWithoutSend";
  }
  return "";
}

std::string_view ChatGPTDeliveryTrace::rawValue(Caller v) {
  switch (v) {
    case Caller::selectedBrowser:
      return "selectedBrowser";
    case Caller::verifySamePage:
      return "verifySamePage";
    case Caller::receipt:
      return "receipt";
    case Caller::stability:
      return "stability";
  }
  return "";
}

std::string_view ChatGPTDeliveryTrace::rawValue(QuestionFailure v) {
  switch (v) {
    case QuestionFailure::unexpectedText:
      return "unexpectedText";
    case QuestionFailure::notReflected:
      return "notReflected";
    case QuestionFailure::validationOrReadFailed:
      return "validationOrReadFailed";
  }
  return "";
}

std::string_view ChatGPTDeliveryTrace::rawValue(QuestionObservation v) {
  switch (v) {
    case QuestionObservation::originalEmpty:
      return "originalEmpty";
    case QuestionObservation::expected:
      return "expected";
    case QuestionObservation::different:
      return "different";
  }
  return "";
}

// The phase starts as initialPage, but phases_ stays empty until enter() is called, so the report
// lists only the phases that were entered.
ChatGPTDeliveryTrace::ChatGPTDeliveryTrace(Kind kind) : id_(digest::makeUUID()), kind_(kind), started_(now()) {}

std::string ChatGPTDeliveryTrace::phaseField() const { return "phase=" + std::string(rawValue(phase_)); }

// Lines fill prefix_ first and are never removed from it; later ones go to tail_, which drops its
// oldest. After 100 events prefix_ holds events 1 to 64, tail_ holds 85 to 100, and 65 to 84
// survive only in count_.
void ChatGPTDeliveryTrace::append(std::string_view event) {
  ++count_;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started_).count();
  // The start is a wall-clock time, so setting the clock back can make the difference negative;
  // such an event is shown at 0.
  std::string line = "elapsed_ms=" + std::to_string(elapsed < 0 ? 0 : elapsed) + " ";
  line += event;
  if (prefix_.size() < prefixLimit) {
    prefix_.push_back(std::move(line));
    return;
  }
  tail_.push_back(std::move(line));
  // The tail exceeds its limit by at most one line here, so a single erase restores it, and
  // shifting so few strings costs little.
  if (tail_.size() > tailLimit) tail_.erase(tail_.begin());
}

// phase_ must change before append(), because phaseField() reads it for the new line. Entering the
// same phase twice records it twice.
void ChatGPTDeliveryTrace::enter(Phase phase) {
  phase_ = phase;
  phases_.push_back(phase);
  append(phaseField());
}

// Adds a last line with the outcome and the phase it was reached in. Nothing is closed: later
// events would still be accepted.
void ChatGPTDeliveryTrace::finish(Outcome outcome) {
  append("outcome=" + std::string(rawValue(outcome)) + " " + phaseField());
}

// The flag is kept apart from the event line because the report's header shows it even when the
// line itself has dropped out of the middle.
void ChatGPTDeliveryTrace::markSendPressed() {
  sendWasPressed_ = true;
  append("send_pressed=true");
}

// Repeated reads at one stage would fill the log, so only a change of stage is written: page,
// page, composer, page gives three lines. enter() does not reset the remembered stage.
void ChatGPTDeliveryTrace::receiptStage(ReceiptReadStage stage) {
  if (lastReceiptStage_ == stage) return;
  lastReceiptStage_ = stage;
  append(phaseField() + " receipt_read_stage=" + std::string(rawValue(stage)));
}

void ChatGPTDeliveryTrace::questionWrite(int status) {
  append(phaseField() + " question_write_status=" + std::to_string(status));
}

// Records how the text compared and how long it was, never the text itself, which keeps the
// question out of the report.
void ChatGPTDeliveryTrace::questionRead(int attempt, QuestionObservation kind, std::size_t length) {
  append(phaseField() + " question_read_attempt=" + std::to_string(attempt) +
         " value_kind=" + std::string(rawValue(kind)) + " utf16_length=" + std::to_string(length));
}

void ChatGPTDeliveryTrace::questionFailure(QuestionFailure failure) {
  append(phaseField() + " question_failure=" + std::string(rawValue(failure)));
}

void ChatGPTDeliveryTrace::applicationRole(int status, std::optional<bool> isApplication) {
  append("application_role_status=" + std::to_string(status) + " is_AXApplication=" + flagOrUnknown(isApplication));
}

void ChatGPTDeliveryTrace::initialRead(int attempt) {
  append(phaseField() + " initial_read_attempt=" + std::to_string(attempt));
}

// A missing URL status is written as "not_read", while the other missing fields become "unknown".
void ChatGPTDeliveryTrace::page(const PageObservation& o) {
  append("caller=" + std::string(rawValue(o.caller)) + " " + phaseField() + " windows=" + numberOrUnknown(o.windows) +
         " windows_status=" + std::to_string(o.windowsStatus) + " focus_status=" + std::to_string(o.focusStatus) +
         " same_window=" + flagOrUnknown(o.sameWindow) + " web_areas=" + numberOrUnknown(o.webAreas) +
         " url_status=" + (o.urlStatus ? std::to_string(*o.urlStatus) : std::string("not_read")) +
         " url_kind=" + std::string(rawValue(o.urlKind)) + " same_web=" + flagOrUnknown(o.sameWeb) +
         " truncated=" + flag(o.truncated));
}

void ChatGPTDeliveryTrace::axFailure(Attribute attribute, std::optional<int> status, bool truncated) {
  append(phaseField() + " ax_attribute=" + std::string(rawValue(attribute)) + " status=" + numberOrUnknown(status) +
         " truncated=" + flag(truncated));
}

// The last field comes from confirmed(), which ignores the two optional observations: with the
// three flags true and composerEmpty unset, the line says composer_empty=unknown and still
// receipt_confirmed=true.
void ChatGPTDeliveryTrace::receiptEvidence(const ChatGPTReceiptEvidence& e) {
  append(phaseField() + " receipt_same_chat=" + flag(e.sameChat) + " question_outside=" + flag(e.questionOutside) +
         " archive_outside=" + flag(e.archiveOutside) + " composer_empty=" + flagOrUnknown(e.composerEmpty) +
         " attachments_consumed=" + flagOrUnknown(e.attachmentsConsumed) + " receipt_confirmed=" + flag(e.confirmed()));
}

std::string ChatGPTDeliveryTrace::report() const {
  // Events counted but no longer stored: 100 events with 64 and 16 lines kept give 20. The count
  // is reported between the two lists, where the gap lies.
  const std::int64_t omitted = count_ - static_cast<std::int64_t>(prefix_.size() + tail_.size());
  std::string out =
      "attempt=" + id_ + " kind=" + std::string(rawValue(kind_)) + " send_pressed=" + flag(sendWasPressed_);
  out += "\nphases=";
  for (std::size_t i = 0; i < phases_.size(); ++i) {
    if (i) out += ",";
    out += rawValue(phases_[i]);
  }
  for (const auto& line : prefix_) out += "\n" + line;
  if (omitted > 0) out += "\nomitted_events=" + std::to_string(omitted);
  for (const auto& line : tail_) out += "\n" + line;
  return out;
}

}  // namespace kelvo
