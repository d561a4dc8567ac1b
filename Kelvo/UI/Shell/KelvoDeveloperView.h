#pragma once
// The settings window's "Developer" tab: read-only inspections of the ChatGPT page in Dia, of a
// ChatGPT conversation's receipt, a preparation run that stops before Send, inspections of the
// Claude editor and of the Claude conversation the current link delivers to, the input-method
// recording, the monitor's compatibility details, and the copy of the diagnostics report. The
// view only starts them and shows their text; the controls are disabled while work runs.

#include <QWidget>
#include <functional>
#include <map>
#include <string>

#include "Platform/Runtime.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace kelvo {

class KelvoModel;
class DesktopCommandMonitor;
class ChatGPTConsultationModel;
class ChatGPTBrowserSender;

class KelvoDeveloperView : public QWidget {
 public:
  // Operations of the model and the monitor that the host provides; a button whose operation is
  // absent stays disabled.
  struct Operations {
    // The model's read-only diagnosis of the Claude card's conversation; calls its completion once.
    std::function<void(std::function<void(const std::string&)> completion)> diagnoseRelayComposer;
    std::function<void()> startIMEObservation;
    std::function<void()> stopIMEObservation;
  };

  KelvoDeveloperView(KelvoModel& model, DesktopCommandMonitor& monitor, ChatGPTConsultationModel& consultation,
                     ChatGPTBrowserSender& sender, Operations operations, QWidget* parent = nullptr);
  ~KelvoDeveloperView() override;

  const std::string& diagnostic() const { return diagnostic_; }
  // What "Copy diagnostics" answered: the monitor's confirmation or its failure.
  const std::string& copyResult() const { return copyResult_; }
  bool busy() const;
  void render();

 private:
  void setDiagnostic(std::string text);
  void inspectLinkedDelivery();

  KelvoModel& model_;
  DesktopCommandMonitor& monitor_;
  ChatGPTConsultationModel& consultation_;
  ChatGPTBrowserSender& sender_;
  Operations operations_;
  std::string diagnostic_;
  std::string copyResult_;
  std::map<std::string, bool> openGroups_;

  // The controls that follow the state.
  QWidget* chatGPTRow_ = nullptr;
  QLineEdit* receiptFilename_ = nullptr;
  QLineEdit* receiptConversationID_ = nullptr;
  QPushButton* inspectReceipt_ = nullptr;
  QPushButton* verifyPreparation_ = nullptr;
  QWidget* claudeRow_ = nullptr;
  QPushButton* inspectLinked_ = nullptr;
  QGroupBox* resultSection_ = nullptr;
  QLabel* result_ = nullptr;
  QPushButton* recording_ = nullptr;
  QLabel* recordingReport_ = nullptr;
  QVBoxLayout* compatibility_ = nullptr;
  QLabel* copyResultLabel_ = nullptr;
  QLabel* lastAttempt_ = nullptr;
  QLabel* lastDecision_ = nullptr;
  Lifetime lifetime_;
  ChangeNotifier::Subscription modelSubscription_;
  ChangeNotifier::Subscription monitorSubscription_;
  ChangeNotifier::Subscription consultationSubscription_;
};

}  // namespace kelvo
