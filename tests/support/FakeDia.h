#pragma once
// The Dia browser on the simulated desktop, showing the ChatGPT web application in one tab.
//
// The window holds one web area on the ChatGPT host with ChatGPT's editor region (the editor, the
// "Add files and more" button, the model selector, "Dictate", and "Start Voice" or "Send"). The
// add button opens the upload menu; its item opens the system file panel as a sheet of the window;
// Shift-Command-G opens the Go to Folder sheet, Return selects the typed file, and the open button
// attaches it to the editor. Send (counted) turns the tab into a conversation that shows the
// question and the archive's name, then clears the editor. Scripts make any of it slow, stale,
// wrong or absent; onStep lets a test act at each step (change focus, files, the page).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime.h"
#include "Platform/Sim/SimDesktop.h"

namespace kelvo::test {

// The first element below `root` (root included) whose attribute holds `text`.
platform::sim::SimElement* findElement(platform::sim::SimElement& root, const std::string& attribute,
                                       const std::string& text);

class FakeDia {
 public:
  struct Script {
    Duration panelDelay{0};  // upload item press -> panel shows
    bool panelNeverShows = false;
    bool panelTakesNoFocus = false;  // the panel shows, but the keyboard focus stays in the page
    std::function<std::string(const std::string&)> showPathAs;  // what the Go to Folder field makes of a path
    bool extraSelectedRow = false;                              // Return selects a second file as well
    // What the selected row's field gives as the file's address (by default its file URL).
    std::function<platform::AXValue(const std::string& path)> selectedRowAddress;
    Duration uploadDelay{0};                                    // open press -> attachment chip shows
    bool refuseAttachment = false;                              // the chip never shows
    bool secondAttachment = false;                              // a second chip shows with the first
    int staleQuestionReads = 0;  // editor reads after the write that still show the old text
    std::function<std::string(const std::string&)> showQuestionAs;  // what the page makes of the written text
    bool sendDisabled = false;
    bool sendByClickOnly = false;  // Send offers no press action: it must be clicked
    Duration sendHitLag{0};        // for this long a click point on Send finds its container
    Duration receiptDelay{0};      // Send -> the conversation address and messages show
    Duration clearDelay{0};        // the conversation shows -> the editor and chip clear
    bool receiptNeverShows = false;
    bool receiptWithoutArchive = false;
    Duration slowMessagesFor{0};  // the conversation's messages answer too late for this long
    std::string model = "GPT-5";
  };

  explicit FakeDia(platform::sim::SimDesktop& desktop, std::string url = "https://chatgpt.com/");
  ~FakeDia();
  FakeDia(const FakeDia&) = delete;
  FakeDia& operator=(const FakeDia&) = delete;

  Script script;
  // Called with "addPressed", "uploadPressed", "panelShown", "goToShown", "returnPressed",
  // "openPressed", "attached", "questionWritten", "sendPressed", "conversationShown", "cleared".
  std::function<void(const std::string& step)> onStep;

  platform::sim::SimApplication& app() { return *app_; }
  std::int32_t pid() const;
  platform::sim::SimElement& window() { return *window_; }
  platform::sim::SimElement& webArea() { return *web_; }
  platform::sim::SimElement& region() { return *region_; }
  platform::sim::SimElement& editor() { return *editor_; }
  platform::sim::SimElement* sendButton() { return send_.get(); }
  platform::sim::SimElement& addButton() { return *add_; }

  void bringToFront();
  void showLogIn();  // the page asks to sign in
  // The empty editor shows ChatGPT's placeholder "Ask ChatGPT" and a line feed, nested as the real
  // page nests it (or, with `observedShape` false, as plain text without the nesting).
  void showPlaceholder(bool observedShape = true);
  // The conversation of the last Send shows now (after a receipt that never showed).
  void showLateConversation();
  void navigate(const std::string& url);
  void setEditorText(const std::string& text);  // a draft typed by the user
  // Adds a second window with its own ChatGPT tab and focuses it.
  void focusOtherWindow();
  // Moves the keyboard focus to any element of Dia's.
  void focusOn(platform::sim::SimElement& element) { focus(element.shared_from_this()); }

  const std::string& editorText() const { return text_; }
  int sendPresses() const { return sendPresses_; }
  int questionWrites() const { return questionWrites_; }
  const std::vector<std::string>& attachments() const { return attachments_; }
  bool panelOpen() const { return static_cast<bool>(panel_); }
  std::string url() const;

 private:
  void step(const std::string& name);
  void refreshControls();
  void pressAdd();
  void pressUpload();
  void key(const platform::Event& event);
  void pressOpen();
  void pressSend();
  void showConversation(const std::string& question, const std::string& file);
  void clearComposer();
  void focus(const std::shared_ptr<platform::sim::SimElement>& element) { focused_ = element; }

  platform::sim::SimDesktop& desktop_;
  platform::sim::SimApplication* app_;
  std::shared_ptr<platform::sim::SimElement> window_, web_, conversation_, region_, editor_, add_, voice_, send_, menu_;
  std::shared_ptr<platform::sim::SimElement> panel_, fileList_, okButton_, goTo_, pathField_, chips_;
  std::shared_ptr<platform::sim::SimElement> otherWindow_;
  std::weak_ptr<platform::sim::SimElement> focused_;
  std::string text_;
  std::string emptyText_;  // what the editor shows when empty
  int staleLeft_ = 0;
  std::string staleText_;
  std::vector<std::string> attachments_;
  std::optional<std::string> selectedFile_;
  std::string sentQuestion_, sentFile_;
  int sendPresses_ = 0;
  int questionWrites_ = 0;
  Lifetime lifetime_;
};

}  // namespace kelvo::test
