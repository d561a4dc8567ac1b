#pragma once
// The application's long-lived objects on the simulated desktop, in virtual time, on a temporary
// home: the workspace model, the command monitor, the ChatGPT sender and consultation model. The
// executor is made first and goes last, the desktop second.

#include <memory>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Consultation/ChatGPTConsultationModel.h"
#include "Kelvo/Monitor/DesktopCommandMonitor.h"
#include "Kelvo/Workspace/KelvoModel.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/WorkspaceTestSupport.h"

namespace kelvo::shelltest {

struct ShellObjects {
  ManualExecutor executor;
  platform::sim::SimDesktop desktop;
  workspacetest::WorkspaceHome home;
  std::unique_ptr<KelvoModel> model;
  std::unique_ptr<DesktopCommandMonitor> monitor;
  std::unique_ptr<ChatGPTBrowserSender> sender;
  std::unique_ptr<ChatGPTConsultationModel> consultation;

  ShellObjects() {
    model = std::make_unique<KelvoModel>(std::nullopt, home.environment());
    monitor = std::make_unique<DesktopCommandMonitor>(home.environment());
    sender = std::make_unique<ChatGPTBrowserSender>();
    consultation = std::make_unique<ChatGPTConsultationModel>(*sender);
  }
  ~ShellObjects() {
    consultation.reset();
    sender.reset();
    monitor.reset();
    model.reset();
    executor.runUntilIdle();
  }
};

}  // namespace kelvo::shelltest
