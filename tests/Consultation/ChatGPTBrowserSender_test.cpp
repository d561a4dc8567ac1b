// The browser sender against the fake Dia on the simulated desktop, in virtual time, with a real
// archive file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "Kelvo/Consultation/ChatGPTBrowserSender.h"
#include "Kelvo/Common/RelaySendError.h"
#include "KelvoCore/Support/Url.h"
#include "Platform/ManualExecutor.h"
#include "Platform/Sim/SimDesktop.h"
#include "support/FakeDia.h"
#include "support/TemporaryFolder.h"

using namespace kelvo;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;
using Sender = ChatGPTBrowserSender;

namespace { namespace KELVO_UNITY_ID {

// Gives each test a real archive on disk, a simulated desktop with the app itself in front, and a
// fake browser. Tasks run on a manual executor, so scripted delays of many seconds pass in virtual
// time. Tests change dia.script before sending and afterwards compare what the fake received with
// what the sender reports.
class BrowserSenderTest : public ::testing::Test {
 public:
  void SetUp() override {
    folder.write("repo/README.md", "# Demo\n");
    folder.write("repo/src/main.cpp", "int main() { return 0; }\n");
    // The source files have to exist by now. The output goes to a sibling folder, so the archive
    // does not end up inside the tree it is made from.
    archive = ChatGPTRepositoryArchive::prepare(folder / "repo", folder / "out");
    kelvoApp = &desktop.addOwnApplication();
    // The sender accepts only certain apps in front when it starts; with a foreign app there it
    // stops before asking for activation, as a row of the stop table shows.
    desktop.setFrontmost(kelvoApp->pid);
  }

  // Starts the task and advances virtual time until it is done or the limit passes. On reaching
  // the limit the handle comes back unfinished, so callers check isDone before relying on the
  // result.
  template <class T>
  TaskHandle<T> run(Task<T> task, Duration limit = 200s) {
    auto handle = spawn(std::move(task));
    // 200 s by default, which leaves room beyond the 100 s delays that some stop rows script.
    executor.runUntil([&] { return handle.isDone(); }, limit);
    return handle;
  }

  // The failure a finished task ended with.
  template <class T>
  ChatGPTOperationFailure failure(const TaskHandle<T>& handle) {
    EXPECT_TRUE(handle.isDone());
    try {
      handle.result();
    } catch (const ChatGPTOperationFailure& f) {
      return f;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a sender failure: " << e.what();
    }
    ADD_FAILURE() << "no failure";
    // Reached when the task succeeded or threw something else. The test is already marked as
    // failed, and an empty failure lets the caller's remaining checks run.
    return ChatGPTOperationFailure("");
  }

  // Meaningful only after SetUp has prepared the archive.
  std::string zipName() const { return archive.fileURL.filename().string(); }

  ManualExecutor executor;
  platform::sim::SimDesktop desktop;
  test::TemporaryFolder folder;
  // Built from desktop, so it has to be declared after it.
  test::FakeDia dia{desktop};
  Sender sender;
  ChatGPTRepositoryArchive archive;
  platform::sim::SimApplication* kelvoApp = nullptr;
  // Not constant, because the blank-question row replaces it before sending.
  std::string question = "Where is the entry point?";
};

TEST_F(BrowserSenderTest, SendsTheQuestionWithTheArchiveAndConfirmsBoth) {
  auto handle = run(sender.send(archive, question));
  ASSERT_TRUE(handle.isDone());
  const Sender::Result result = handle.result();
  EXPECT_THAT(result.conversationURL, StartsWith("https://chatgpt.com/c/"));
  // The tab began as an empty one, so the address has to be the conversation that the send
  // created.
  EXPECT_EQ(result.conversationURL, dia.url());
  EXPECT_EQ(result.modelDescription, "Selected model: GPT-5 (unchanged by Kelvo)");
  EXPECT_EQ(dia.sendPresses(), 1);
  EXPECT_EQ(dia.questionWrites(), 1);
  EXPECT_TRUE(dia.editorText().empty());
  // The trace is active only while an operation runs; at the end it moves to the history checked
  // next.
  EXPECT_FALSE(sender.kept().activeTrace);

  ASSERT_EQ(sender.kept().traceHistory.size(), 1u);
  const std::string report = sender.kept().traceHistory.front()->report();
  // This line fixes the order of a complete send: the upload is finished before the question is
  // written, and receipt follows the last check before Send.
  EXPECT_THAT(report, HasSubstr(" kind=send send_pressed=true\nphases=initialPage,activation,preAdd,uploadMenu,panel,"
                                "goTo,selection,postUpload,question,preSend,receipt\n"));
  // Here the Send button offers a press action, so no mouse event is needed. The next test takes
  // that action away.
  EXPECT_THAT(report, HasSubstr("control_action=accessibilityPress"));
  EXPECT_THAT(report, HasSubstr("receipt_confirmed=true"));
  EXPECT_THAT(report, HasSubstr("outcome=succeeded phase=receipt"));
  // Content-free: neither the question, nor the archive's name, nor its path.
  EXPECT_EQ(report.find("entry point"), std::string::npos);
  EXPECT_EQ(report.find(zipName()), std::string::npos);
  EXPECT_EQ(report.find("chatgpt.com"), std::string::npos);
  ASSERT_TRUE(sender.kept().lastReceiptContext);
  // Unlike the active trace, the record of where the question went outlives the operation.
  EXPECT_EQ(sender.kept().lastReceiptContext->conversationURL, result.conversationURL);
}

// Puts many kinds of lag into one run. The sender has to wait each of them out by reading again,
// because writing the question or pressing Send a second time could deliver it twice.
TEST_F(BrowserSenderTest, SlowPagesStaleReadsAndAClickOnlySendStillDeliverOnce) {
  dia.script.panelDelay = 3s;
  dia.script.uploadDelay = 5s;
  // The first reads after writing still return the old content, which must not be taken as a
  // failed write.
  dia.script.staleQuestionReads = 4;
  dia.script.sendByClickOnly = true;
  dia.script.sendHitLag = 1s;  // the page's tree catches up with the new Send button a little later
  dia.script.receiptDelay = 8s;
  dia.script.slowMessagesFor = 3s;  // reads of the new messages time out for a while
  dia.script.clearDelay = 4s;       // the editor and the chip stay a while after the conversation shows
  // The browser is in front already, unlike in the other tests, which begin with the app itself
  // there.
  dia.bringToFront();
  auto handle = run(sender.send(archive, "caf\xC3\xA9?"));
  ASSERT_TRUE(handle.isDone());
  EXPECT_NO_THROW(handle.result());
  EXPECT_EQ(dia.sendPresses(), 1);
  EXPECT_EQ(dia.questionWrites(), 1);
  const std::string report = sender.kept().traceHistory.back()->report();
  // Send offers no press action: the one press was a single click posted at its centre.
  int clicks = 0;
  for (const auto& delivered : desktop.deliveredEvents()) {
    // Only mouse-up events are counted, so a click made of a press and a release counts once.
    if (delivered.event.type != platform::EventType::leftMouseUp) continue;
    ++clicks;
    EXPECT_EQ(delivered.pid, dia.pid());
    EXPECT_EQ(delivered.event.clickState, 1);
    EXPECT_EQ(delivered.event.location, (platform::EventPoint{1055, 815}));
  }
  EXPECT_EQ(clicks, 1);
  // The first reads found the container at the click point and read again.
  EXPECT_THAT(report, HasSubstr("hit_same_process=true hit_same_target=false hit_child=false hit_ancestor=true "
                                "hit_in_web=true hit_role=AXGroup hit_decision=pendingAncestor"));
  // The trace has to show that the lag was really met and waited out; otherwise this test could
  // pass without having tried the slow path.
  EXPECT_THAT(report, HasSubstr("value_kind=originalEmpty"));
  EXPECT_THAT(report, HasSubstr("composer_empty=false"));
}

// An editor showing its placeholder counts as empty both before and after the send. The
// placeholder reads "Ask ChatGPT" with a line feed; without that line feed the text is treated as
// possible content, which a row of the stop table covers.
TEST_F(BrowserSenderTest, TheEmptyEditorMayShowItsPlaceholder) {
  dia.showPlaceholder();
  auto handle = run(sender.send(archive, question));
  EXPECT_NO_THROW(handle.result());
  EXPECT_EQ(dia.sendPresses(), 1);
  EXPECT_EQ(dia.editorText(), "Ask ChatGPT\n");

  dia.navigate("https://chatgpt.com/");  // a new empty tab
  // A question equal to the placeholder could not be told from an empty editor when read back, so
  // it is refused before anything is written. The press count stays at 1 from the first send.
  auto refused = run(sender.send(archive, "Ask ChatGPT\n"));
  EXPECT_THAT(failure(refused).message(),
              StartsWith("Couldn't distinguish the question from the empty-editor placeholder. Nothing was entered."));
  EXPECT_EQ(dia.sendPresses(), 1);
}

TEST_F(BrowserSenderTest, QuestionReadBackInAnotherNormalisationFormIsTheSameQuestion) {
  // The question is sent with é as one code point (2 bytes) and read back as e plus a combining
  // accent (3 bytes). A byte comparison would call this a changed question and stop.
  dia.script.showQuestionAs = [](const std::string&) { return std::string("cafe\xCC\x81?"); };
  auto handle = run(sender.send(archive, "caf\xC3\xA9?"));
  EXPECT_NO_THROW(handle.result());
  EXPECT_EQ(dia.sendPresses(), 1);
}

// One way for a send to fail. An empty value in kept means that the editor's content is not
// checked for that row.
struct Stop {
  const char* name;
  std::function<void(BrowserSenderTest&, test::FakeDia&, platform::sim::SimDesktop&, const ChatGPTRepositoryArchive&)>
      setUp;
  std::string message;  // the sentence the failure starts with
  bool sendWasPressed;
  std::string kept;  // what the editor still holds: "", "draft", "question"
};

// GoogleTest finds this overload by argument lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const Stop& stop, std::ostream* out) { *out << stop.name; }

// Changes the size, so this can be noticed without reading the content, unlike the rewrite below.
void appendToFile(const fs::path& file) { std::ofstream(file, std::ios::app | std::ios::binary) << "x"; }

// Same size, same modification time, same file: only the content differs.
void rewriteInPlace(const fs::path& file) {
  // Times are taken before the write, since the write itself changes them.
  struct stat before {};
  ::stat(file.c_str(), &before);
  {
    // Opening for both reading and writing keeps the existing file and its length. The inner block
    // closes the stream before the times are restored; otherwise a late flush would set a new
    // modification time.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    // A ZIP file begins with "P", so this byte really does change.
    f.put('Q');
  }
  // utimensat expects the access time first and the modification time second.
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

class BrowserSenderStops : public BrowserSenderTest, public ::testing::WithParamInterface<Stop> {};

// Runs one row of the table. Whatever the reason for stopping, the failure has to say correctly
// whether Send was pressed, because that decides whether trying again could send the question
// twice.
TEST_P(BrowserSenderStops, StopsWithItsSentenceAndPressesSendAtMostOnce) {
  const Stop& stop = GetParam();
  // Runs after SetUp and before send, so a row may still replace the question that the next line
  // passes on.
  stop.setUp(*this, dia, desktop, archive);
  auto handle = run(sender.send(archive, question));
  const ChatGPTOperationFailure f = failure(handle);
  EXPECT_THAT(f.message(), StartsWith(stop.message)) << stop.name;
  EXPECT_EQ(f.sendWasPressed(), stop.sendWasPressed) << stop.name;
  // The trace report follows the sentence.
  EXPECT_THAT(f.message(), HasSubstr("\nattempt=")) << stop.name;
  // Once Send is pressed a problem is no longer "stopped" but "unconfirmed", since the message may
  // have arrived all the same.
  EXPECT_THAT(f.message(), HasSubstr(stop.sendWasPressed ? "outcome=sendUnconfirmed" : "outcome=stopped"));
  EXPECT_EQ(dia.sendPresses(), stop.sendWasPressed ? 1 : 0) << stop.name;
  // Rows that stop before the question phase write nothing, hence at most one.
  EXPECT_LE(dia.questionWrites(), 1) << stop.name;
  // A kept question is useful only together with its ZIP, so both have to be still there.
  if (stop.kept == "question") {
    EXPECT_EQ(dia.editorText(), question) << stop.name;
    EXPECT_EQ(dia.attachments(), std::vector<std::string>{zipName()}) << stop.name;
  } else if (stop.kept == "draft") {
    EXPECT_EQ(dia.editorText(), "draft") << stop.name;
  }
  EXPECT_FALSE(sender.kept().activeTrace);
}

// The rows marked as pressed share one sentence: after Send the sender reports only that it could
// not confirm receipt, whichever part was missing. Rows that stop earlier each name their own
// reason. A script delay of 100s stands for something that does not happen within the sender's
// patience.
const Stop stops[] = {
    {"not the ChatGPT page", [](auto&, auto& dia, auto&, auto&) { dia.navigate("https://example.com/"); },
     "Couldn't uniquely identify the displayed ChatGPT tab. caller=selectedBrowser web_areas=1 url_status=0 "
     "url_kind=otherHost",
     false, ""},
    {"a conversation instead of an empty tab",
     [](auto&, auto& dia, auto&, auto&) { dia.navigate("https://chatgpt.com/c/abc"); },
     "Select an empty ChatGPT tab in Dia. Existing conversations will not be edited.", false, ""},
    {"browser not running", [](auto&, auto& dia, auto& desktop, auto&) { desktop.terminate(dia.pid()); },
     "Couldn't uniquely verify the running Dia instance.", false, ""},
    {"composer not empty", [](auto&, auto& dia, auto&, auto&) { dia.setEditorText("draft"); },
     "The ChatGPT editor has a draft. Stopped and kept the content.", false, "draft"},
    {"signed out", [](auto&, auto& dia, auto&, auto&) { dia.showLogIn(); },
     "Sign in to ChatGPT in Dia. Verify the intended account in the browser before continuing.", false, ""},
    {"blank question", [](auto& t, auto&, auto&, auto&) { t.question = " \n"; },
     "Prepare a question and ZIP attachment.", false, ""},
    {"attachment refused", [](auto&, auto& dia, auto&, auto&) { dia.script.refuseAttachment = true; },
     ChatGPTComposerShape::mismatchMessage, false, ""},
    {"a second attachment", [](auto&, auto& dia, auto&, auto&) { dia.script.secondAttachment = true; },
     ChatGPTComposerShape::mismatchMessage, false, ""},
    {"panel never shows", [](auto&, auto& dia, auto&, auto&) { dia.script.panelNeverShows = true; },
     "Couldn't verify that the file picker belongs to this tab.", false, ""},
    {"file panel does not take the focus", [](auto&, auto& dia, auto&, auto&) { dia.script.panelTakesNoFocus = true; },
     "File picker focus changed. Key input was stopped.", false, ""},
    {"Go to Folder field shows another path",
     [](auto&, auto& dia, auto&, auto&) { dia.script.showPathAs = [](const std::string& path) { return path + "/"; }; },
     "Couldn't verify the selected ZIP path. Return was not pressed.", false, ""},
    {"two files selected in the panel", [](auto&, auto& dia, auto&, auto&) { dia.script.extraSelectedRow = true; },
     "Exactly one ZIP must be selected in the file picker.", false, ""},
    {"a file of the same name in another folder selected",
     [](auto& t, auto& dia, auto&, const auto& archive) {
       // Same file name, other folder: comparing names would accept it, so the full location has
       // to be compared.
       const std::string twin = t.folder.write("elsewhere/" + archive.fileURL.filename().string(), "zip");
       dia.script.selectedRowAddress = [twin](const std::string&) {
         return platform::AXValue::url(url::fileURL(twin));
       };
     },
     "The selected file does not match the prepared ZIP. Nothing was uploaded.", false, ""},
    {"a search field of the panel focused instead of the Go to Folder field",
     [](auto&, auto& dia, auto&, auto&) {
       // onStep is called with the name of each step the fake reaches, which lets a row interfere
       // at an exact point in the middle of a send.
       dia.onStep = [&dia](const std::string& step) {
         if (step != "goToShown") return;
         // The field belongs to the right panel and can be written to, so only its identifier
         // shows that it is not the path field.
         auto& search = test::findElement(dia.window(), "AXIdentifier", "open-panel")->addChild("AXTextField");
         search.set("AXIdentifier", "SearchField").setSettable("AXValue");
         dia.focusOn(search);
       };
     },
     "The file picker path field is not focused.", false, ""},
    {"the tab moved on while the Go to Folder field was open",
     [](auto&, auto& dia, auto&, auto&) {
       // The panel was opened for the empty tab. If the sender went on, the ZIP would go into an
       // existing conversation.
       dia.onStep = [&dia](const std::string& step) {
         if (step == "goToShown") dia.navigate("https://chatgpt.com/c/1b4e28ba-2fa1-11d2-883f-0016d3cca427");
       };
     },
     "Couldn't verify the path field, original tab, and editable state.", false, ""},
    {"the Go to Folder field of another Dia window's panel focused",
     [](auto&, auto& dia, auto&, auto&) {
       dia.onStep = [&dia](const std::string& step) {
         if (step != "goToShown") return;
         // Builds a complete look-alike in the same app, with the same identifiers at each level
         // from panel to path field. Only the window it hangs from differs, so the sender has to
         // follow the field up to the window of its own tab.
         auto& otherPanel = dia.app().element().addChild("AXWindow").addChild("AXSheet");
         otherPanel.set("AXIdentifier", "open-panel");
         auto& sheet = otherPanel.addChild("AXSheet");
         sheet.set("AXIdentifier", "GoToWindow");
         auto& field = sheet.addChild("AXTextField");
         field.set("AXIdentifier", "PathTextField").setSettable("AXValue");
         dia.focusOn(field);
       };
     },
     "Couldn't verify a Go to Folder path field belonging to this ChatGPT tab.", false, ""},
    {"Send never hittable at its click point",
     [](auto&, auto& dia, auto&, auto&) {
       // Without a press action Send needs a click, and a click needs the button to be found at
       // the click point. The lag keeps that from happening, and the sender has to give up with
       // both items still in place.
       dia.script.sendByClickOnly = true;
       dia.script.sendHitLag = 100s;
     },
     "The view did not stabilize before sending. The question and attachment were kept without sending.", false,
     "question"},
    {"question read back changed",
     [](auto&, auto& dia, auto&, auto&) {
       // Drops the final question mark, so the text read back differs by one character.
       dia.script.showQuestionAs = [](const std::string& q) { return q.substr(0, q.size() - 1); };
     },
     "The ChatGPT editor does not match the question. It was written only once and kept without sending.", false, ""},
    {"question never shows", [](auto&, auto& dia, auto&, auto&) { dia.script.staleQuestionReads = 1000; },
     "Couldn't verify the question in time. The content was kept without rewriting or sending.", false, "question"},
    {"send disabled", [](auto&, auto& dia, auto&, auto&) { dia.script.sendDisabled = true; },
     "ChatGPT’s Send button is disabled. The content was kept without sending.", false, "question"},
    {"archive grew on disk before Send",
     [](auto&, auto& dia, auto&, const auto& archive) {
       // By this step the upload is over, as the order of phases shows, so the change has to be
       // caught by a check made again just before Send.
       dia.onStep = [file = archive.fileURL](const std::string& step) {
         if (step == "questionWritten") appendToFile(file);
       };
     },
     "The prepared ZIP changed. Choose the folder again.", false, "question"},
    {"archive rewritten in place before Send",
     [](auto&, auto& dia, auto&, const auto& archive) {
       // Size and modification time stay the same here, so only reading the content again reveals
       // the change. The message differs from the row above for that reason.
       dia.onStep = [file = archive.fileURL](const std::string& step) {
         if (step == "questionWritten") rewriteInPlace(file);
       };
     },
     "The prepared ZIP contents changed. Nothing was sent.", false, "question"},
    {"receipt not seen in time", [](auto&, auto& dia, auto&, auto&) { dia.script.receiptNeverShows = true; },
     "Send was attempted once, but the question and attachment have not been confirmed in the conversation.", true,
     "question"},
    {"editor never cleared after Send", [](auto&, auto& dia, auto&, auto&) { dia.script.clearDelay = 100s; },
     "Send was attempted once, but the question and attachment have not been confirmed in the conversation.", true,
     "question"},
    {"placeholder-like text that is not the placeholder",
     [](auto&, auto& dia, auto&, auto&) { dia.setEditorText("Ask ChatGPT"); },
     "Couldn't verify an empty ChatGPT editor. Existing content was kept. Value characters=11, AX characters=11.",
     false, ""},
    {"archive not shown in the conversation",
     [](auto&, auto& dia, auto&, auto&) { dia.script.receiptWithoutArchive = true; },
     "Send was attempted once, but the question and attachment have not been confirmed in the conversation.", true, ""},
    {"app switched during polling",
     [](auto& t, auto& dia, auto& desktop, auto&) {
       // The delay keeps receipt pending at the moment the app switch happens.
       dia.script.receiptDelay = 2s;
       dia.onStep = [&desktop, pid = t.kelvoApp->pid](const std::string& step) {
         // Unlike a later re-check, the polling that follows a send does not go on once another
         // app has come to the front.
         if (step == "sendPressed") desktop.setFrontmost(pid);
       };
     },
     "Send was attempted once, but the question and attachment have not been confirmed in the conversation.", true,
     "question"},
    {"app switched during activation",
     [](auto&, auto& dia, auto& desktop, auto&) {
       // Whatever this app is called, the message says only "front=other"; just the app's own name
       // is spelled out, as in the last row.
       auto& other = desktop.addApplication("com.example.Other", "Other");
       dia.app().onActivate = [&desktop, pid = other.pid] {
         // The foreign app comes to the front in answer to the activation request, in place of the
         // browser.
         desktop.setFrontmost(pid);
         return false;
       };
     },
     "The foreground app changed. Nothing was entered in the browser. Activation request=true.\nstage=activation_wait "
     "front=other",
     false, ""},
    {"another app in front from the start",
     [](auto&, auto&, auto& desktop, auto&) {
       // The message has no "Activation request" part, because the sender stops before making one.
       desktop.setFrontmost(desktop.addApplication("com.example.Other", "Other").pid);
     },
     "The foreground app changed. Nothing was entered in the browser.\nstage=before_request front=other", false, ""},
    {"add button disabled",
     [](auto&, auto& dia, auto&, auto&) { dia.addButton().set("AXEnabled", platform::AXValue::boolean(false)); },
     "The ChatGPT control changed immediately before activation.", false, ""},
    {"activation never confirmed", [](auto&, auto& dia, auto&, auto&) { dia.app().onActivate = [] { return false; }; },
     "Couldn't confirm activation of the selected Dia window. Nothing was entered. Activation request=true.\n"
     "stage=activation_timeout front=Kelvo",
     false, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, BrowserSenderStops, ::testing::ValuesIn(stops), [](const auto& info) {
  // GoogleTest allows only letters, digits and underscores in these names and requires them to be
  // unique, so two rows must not differ in punctuation alone.
  std::string name;
  for (const char* c = info.param.name; *c; ++c) name += std::isalnum(*c) ? *c : '_';
  return name;
});

// The file panel may name the ZIP through a link to it, as a URL or as text: it is the same file.
class BrowserSenderLinkedZip : public BrowserSenderTest, public ::testing::WithParamInterface<bool> {};

// The counterpart of the twin row in the stop table: there the name matched but the file was
// another, here the name differs but the file is the same. Identity has to be decided after
// resolving links.
TEST_P(BrowserSenderLinkedZip, APanelRowNamingALinkToTheZipIsTheZip) {
  const fs::path link = folder / "link.zip";
  fs::create_symlink(archive.fileURL, link);
  // Both forms carry the same file URL; only the type of the accessibility value differs.
  dia.script.selectedRowAddress = [address = url::fileURL(link.string()), asText = GetParam()](const std::string&) {
    return asText ? platform::AXValue::string(address) : platform::AXValue::url(address);
  };
  auto handle = run(sender.send(archive, question));
  EXPECT_NO_THROW(handle.result());
  EXPECT_EQ(dia.sendPresses(), 1);
}

INSTANTIATE_TEST_SUITE_P(AsURLOrText, BrowserSenderLinkedZip, ::testing::Bool());

TEST_F(BrowserSenderTest, ASecondOperationIsRefusedAndTheFirstGoesOn) {
  auto first = spawn(sender.send(archive, question));
  // Stops as soon as the first send has begun, so that it is still in progress when the others are
  // tried.
  executor.runUntil([&] { return sender.kept().activeTrace != nullptr; }, 1s);
  ASSERT_TRUE(sender.kept().activeTrace);
  // With a limit of 1 ms the refusal has to come at once; waiting for the first operation to end
  // would leave this task unfinished.
  auto second = run(sender.send(archive, question), 1ms);
  EXPECT_EQ(failure(second).message(), "Another ChatGPT operation is running.");
  auto recheck = run(sender.recheckReceiptWithoutChanges(), 1ms);
  // The missing send record is reported even though another operation is running, so that check
  // comes first.
  EXPECT_EQ(failure(recheck).message(), "There is no send record for this app session.");
  executor.runUntil([&] { return first.isDone(); }, 200s);
  EXPECT_NO_THROW(first.result());
  EXPECT_EQ(dia.sendPresses(), 1);
  // Refused calls leave no trace of their own.
  EXPECT_EQ(sender.kept().traceHistory.size(), 1u);
}

TEST_F(BrowserSenderTest, ARecheckAfterAnUnconfirmedSendReadsWithoutSending) {
  auto none = run(sender.recheckReceiptWithoutChanges());
  EXPECT_EQ(failure(none).message(), "There is no send record for this app session.");

  dia.script.receiptNeverShows = true;
  auto send = run(sender.send(archive, question));
  EXPECT_TRUE(failure(send).sendWasPressed());
  // The fake still shows no receipt, so this reads the conversation and ends without an answer.
  auto unconfirmed = run(sender.recheckReceiptWithoutChanges());
  EXPECT_THAT(failure(unconfirmed).message(),
              StartsWith("The question and attachment have not been confirmed yet. Nothing was resent.\nattempt="));
  // The flag speaks of the earlier send, not of this re-check, which pressed nothing.
  EXPECT_TRUE(failure(unconfirmed).sendWasPressed());

  // ChatGPT catches up later; Dia need not be in front for a re-check.
  dia.showLateConversation();
  desktop.setFrontmost(kelvoApp->pid);
  auto later = run(sender.recheckReceiptWithoutChanges());
  ASSERT_TRUE(later.isDone());
  EXPECT_EQ(later.result().conversationURL, dia.url());
  EXPECT_EQ(dia.sendPresses(), 1);
  EXPECT_EQ(dia.questionWrites(), 1);
  // The send and the two re-checks after it. The first re-check had no record to work from and
  // left no trace.
  EXPECT_EQ(sender.kept().traceHistory.size(), 3u);
}

// Goes through the same steps as a send and ends just short of the press, so the question and the
// ZIP stay behind in the editor.
TEST_F(BrowserSenderTest, PreparationStopsBeforeSendAndLeavesBothInTheEditor) {
  auto handle = run(sender.verifyPreparationWithoutSending(archive, question));
  ASSERT_TRUE(handle.isDone());
  EXPECT_THAT(handle.result(), StartsWith("The ZIP and question were entered through the normal flow and verified up "
                                          "to the send step. Send was not pressed."));
  EXPECT_THAT(handle.result(), HasSubstr("outcome=preparedWithoutSend"));
  EXPECT_EQ(dia.sendPresses(), 0);
  EXPECT_EQ(dia.editorText(), question);
  EXPECT_EQ(dia.attachments(), std::vector<std::string>{zipName()});
}

TEST_F(BrowserSenderTest, ConnectionCheckReadsTheEmptyTab) {
  auto ok = run(sender.checkConnection());
  EXPECT_EQ(ok.result(),
            "Verified the same ChatGPT window in Dia, an empty editor, and no attachments. Selected model: GPT-5 "
            "(unchanged by Kelvo). Nothing was entered or sent.");
  dia.showLogIn();
  auto signedOut = run(sender.checkConnection());
  EXPECT_EQ(failure(signedOut).message(), "Sign in to ChatGPT in Dia. No content was changed.");
  // The page is still signed out at this point, yet the permission is what gets reported, so it is
  // checked before the page is read.
  desktop.permissions().setAccessibilityTrusted(false);
  auto untrusted = run(sender.checkConnection());
  EXPECT_EQ(failure(untrusted).message(), "Check Kelvo’s accessibility permission.");
}

TEST_F(BrowserSenderTest, ReceiptInspectionReadsANamedConversation) {
  const std::string refused =
      "Check the expected question, ZIP filename, and conversation ID for the receipt inspection.";
  const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // Each set has a single fault: an extension in capitals, a name that contains a folder, and an
  // id that is not a UUID.
  for (const auto& [name, conversation] :
       {std::pair<std::string, std::string>{"kelvo.ZIP", id}, {"folder/kelvo.zip", id}, {"kelvo.zip", "not-a-uuid"}}) {
    auto handle = run(sender.inspectReceiptWithoutChanges(question, name, conversation));
    EXPECT_EQ(failure(handle).message(), refused) << name;
  }
  // The arguments are checked before an operation begins, so the refusals leave no trace.
  EXPECT_TRUE(sender.kept().traceHistory.empty());

  auto sent = run(sender.send(archive, question));
  // What follows the fixed prefix is the conversation id, the form the inspection expects.
  const std::string conversation = sent.result().conversationURL.substr(std::string("https://chatgpt.com/c/").size());
  auto received = run(sender.inspectReceiptWithoutChanges(question, zipName(), conversation));
  EXPECT_THAT(received.result(), StartsWith("Receipt inspection (read only) received=true\nattempt="));
  auto otherQuestion = run(sender.inspectReceiptWithoutChanges("Another question?", zipName(), conversation));
  // A question that does not match is an answer, not a failure: the call returns normally with
  // received=false.
  EXPECT_THAT(otherQuestion.result(), StartsWith("Receipt inspection (read only) received=false\n"));
  EXPECT_THAT(otherQuestion.result(), HasSubstr("outcome=sendUnconfirmed"));
  // The id is well formed but is not the one on display. Unlike a different question this is a
  // failure, since the wrong conversation would be inspected.
  auto otherID = run(sender.inspectReceiptWithoutChanges(question, zipName(), id));
  EXPECT_EQ(failure(otherID).message(),
            "The selected conversation does not match the specified ID. Nothing was changed.");
  // A second running app with the same bundle id leaves no way to tell which one is meant, so the
  // inspection stops instead of picking one.
  desktop.addApplication(Sender::browserBundleID, "Dia");
  auto twoDias = run(sender.inspectReceiptWithoutChanges(question, zipName(), conversation));
  EXPECT_EQ(failure(twoDias).message(), "Couldn't uniquely identify Dia.");
  EXPECT_EQ(dia.sendPresses(), 1);
}

TEST(ChatGPTDeliveryAttempt, ValidatesTheSnapshotRightBeforeSend) {
  using Snapshot = ChatGPTDeliveryAttempt::Snapshot;
  const std::string q = "Why?";
  const std::string zip = "kelvo-a.zip";
  // Counts how often the snapshot is requested, which shows whether validation looked at the page
  // at all.
  int taken = 0;
  auto check = [&](const std::string& question, Snapshot s) {
    try {
      ChatGPTDeliveryAttempt::validate(question, zip, [&] {
        ++taken;
        return s;
      });
      // An empty string stands for a snapshot that was accepted.
      return std::string();
    } catch (const RelaySendError& e) {
      // A refusal must not invite an automatic retry.
      EXPECT_FALSE(e.canRetry());
      return e.message();
    }
  };
  const std::string mismatch =
      "Couldn't verify the question and exactly one ZIP in the same conversation. Nothing was sent.";
  EXPECT_EQ(check(q, {true, q, std::vector<std::string>{zip}, true}), "");
  // One extra space is enough to refuse, since the question has to match exactly. The lines after
  // it vary the attachments and then each flag in turn.
  EXPECT_EQ(check(q, {true, q + " ", std::vector<std::string>{zip}, true}), mismatch);
  EXPECT_EQ(check(q, {true, q, std::vector<std::string>{zip, zip}, true}), mismatch);
  EXPECT_EQ(check(q, {true, q, std::vector<std::string>{"other.zip"}, true}), mismatch);
  EXPECT_EQ(check(q, {true, q, std::vector<std::string>{zip}, false}), mismatch);
  EXPECT_EQ(check(q, {false, q, std::vector<std::string>{zip}, true}), mismatch);
  EXPECT_EQ(taken, 6);
  // The snapshot itself agrees with the blank question, so the refusal comes from the question
  // alone. The count below stays at 6 because no snapshot is taken for it.
  EXPECT_EQ(check(" \n", {true, " \n", std::vector<std::string>{zip}, true}),
            "The question is empty. A ZIP cannot be sent on its own.");
  EXPECT_EQ(taken, 6);
}

TEST_F(BrowserSenderTest, TheHistoryKeepsTheLastFourTraces) {
  // With the browser gone each send stops early, but it still leaves a trace, so five quick
  // failures are enough to push out the oldest.
  desktop.terminate(dia.pid());
  for (int i = 0; i < 5; ++i) (void)run(sender.send(archive, question));
  EXPECT_EQ(sender.kept().traceHistory.size(), 4u);
}

}}  // namespace
