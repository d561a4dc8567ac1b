// Kelvo's entry point: one Qt application running the main loop, the main executor and this
// machine's desktop, then the application object with its windows. One Kelvo runs per user: a
// later launch hands its "kelvo:" URLs to the running one and exits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "DesktopEntry.h"
#include "Kelvo/UI/Shell/KelvoApp.h"
#include "KelvoBundleInfo.h"
#include "Platform/Host/HostDesktop.h"
#include "Platform/QtExecutor.h"
#include "Platform/SingleInstance.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int number) {
  const unsigned char byte = static_cast<unsigned char>(number);
  const auto saved = errno;
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

void printUsage(std::ostream& out) {
  out << "usage: kelvo [kelvo://handoff?...]\n"
         "       kelvo --install-desktop-entry\n"
         "Starts Kelvo, or hands the URL to the Kelvo that is already running.\n"
         "--install-desktop-entry registers Kelvo as the handler of kelvo: URLs for this user.\n";
}

bool hasDisplay() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && value[0] != '\0';
  };
  return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

kelvo::platform::BundleInfo bundleInfo() {
  return kelvo::platform::BundleInfo(KELVO_BUNDLE_IDENTIFIER,
                                     {{"CFBundleShortVersionString", std::string(KELVO_SHORT_VERSION)},
                                      {"CFBundleVersion", std::string(KELVO_BUILD_NUMBER)},
                                      {"KelvoGitRevision", std::string(KELVO_GIT_REVISION)},
                                      // This build has no update service.
                                      {"KelvoEnableUpdates", false}});
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> urls;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    if (argument == "--help" || argument == "-h") {
      printUsage(std::cout);
      return 0;
    }
    if (argument == "--install-desktop-entry") {
      QCoreApplication core(argc, argv);
      const auto result = kelvo::app::installDesktopEntry(QCoreApplication::applicationFilePath().toStdString());
      (result.ok ? std::cout : std::cerr) << "kelvo: " << result.message << "\n";
      return result.ok ? 0 : 1;
    }
    if (argument.starts_with("-")) {
      std::cerr << "kelvo: unknown option " << argument << "\n";
      printUsage(std::cerr);
      return 2;
    }
    urls.emplace_back(argument);
  }
  if (!hasDisplay()) {
    std::cerr << "kelvo: no display found (DISPLAY and WAYLAND_DISPLAY are not set).\n"
                 "Start Kelvo from a desktop session, or run it without a screen on Qt's offscreen platform:\n"
                 "  QT_QPA_PLATFORM=offscreen " << argv[0] << "\n";
    return 1;
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName("Kelvo");
  QApplication::setApplicationVersion(KELVO_SHORT_VERSION);
  QApplication::setDesktopFileName("kelvo");

  kelvo::platform::SingleInstance instance;
  kelvo::KelvoApp* running = nullptr;
  std::vector<std::vector<std::string>> early;  // launches handed over before the windows exist
  const bool first = instance.listen([&](std::vector<std::string> arguments) {
    if (running) {
      running->receiveLaunch(arguments);
    } else {
      early.push_back(std::move(arguments));
    }
  });
  if (!first) {
    if (kelvo::platform::SingleInstance::send(instance.name(), urls)) {
      std::cout << "kelvo: Kelvo is already running; " << (urls.empty() ? "brought it forward" : "handed the URL to it")
                << ".\n";
      return 0;
    }
    std::cerr << "kelvo: another Kelvo holds " << instance.name() << " but did not answer.\n";
    return 1;
  }

  kelvo::QtExecutor executor;
  kelvo::platform::host::HostDesktop desktop(bundleInfo());

  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::cerr << "kelvo: couldn't prepare for termination signals: " << std::strerror(errno) << "\n";
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);

  int status = 0;
  {
    kelvo::KelvoApp app;
    running = &app;
    // A termination signal is a quit request like any other: the quit guard decides.
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&app] {
      unsigned char byte = 0;
      while (::read(signalPipe[0], &byte, 1) == 1) {
      }
      app.requestQuit();
    });
    app.openWindow("main");
    app.activate();
    for (const auto& url : urls) app.open(url);
    for (const auto& arguments : early) app.receiveLaunch(arguments);
    early.clear();
    status = QApplication::exec();
    running = nullptr;
  }
  ::close(signalPipe[0]);
  ::close(signalPipe[1]);
  return status;
}
