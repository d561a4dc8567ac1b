/*
 * Plays two command-line tools as their files show them, so that tests can compare a reader's view
 * with the model's own. The first tool keeps one transcript of records linked to their parents:
 * each write goes to the file and to `records_` together and moves a terminal's leaf, and what a
 * terminal shows is the walk from that leaf back to the root. Its open terminals can also be
 * backed by real processes with a register file each. The second tool keeps a plain list of turns,
 * begins a new file at each rewind, and can describe the list as a script for an app server.
 */
#include "support/ToolsModel.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Text.h"
#include "KelvoCore/Transcripts/ClaudeCodeSessions.h"
#include "Platform/Runtime.h"

namespace kelvo::test {
namespace toolsmodel {

std::string lowercaseUUID() { return text::asciiLowercased(digest::makeUUID()); }

std::int64_t milliseconds(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// UTC with milliseconds. strftime has no fraction of a second, so the remainder is added after it:
// 1500 ms after the epoch splits into 1 s and 500 ms and gives "1970-01-01T00:00:01.500Z".
std::string isoTime(std::chrono::system_clock::time_point at) {
  const std::int64_t ms = milliseconds(at);
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  char full[64];
  std::snprintf(full, sizeof full, "%s.%03lldZ", buffer, static_cast<long long>(ms % 1000));
  return full;
}

// The start time of process `pid` in clock ticks after boot, as /proc tells it.
std::string processStart(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string fields((std::istreambuf_iterator<char>(stat)), {});
  // The second field is the program's name in parentheses and may itself hold spaces or
  // parentheses, so counting starts after the last ")" and its space. The next word is field 3;
  // the loop reads 20 words and keeps the last, field 22, the start time.
  std::istringstream after(fields.substr(fields.rfind(')') + 2));
  std::string start;
  for (int field = 3; field <= 22; ++field) after >> start;
  return start;
}

}  // namespace toolsmodel

ClaudeCodeTool::ClaudeCodeTool(std::string configuration, std::string sessionID,
                               const std::vector<std::string>& opening)
    : configuration_(std::move(configuration)), sessionID_(std::move(sessionID)) {
  transcriptPath_ = configuration_ + "/projects/-work/" + sessionID_ + ".jsonl";
  std::filesystem::create_directories(std::filesystem::path(transcriptPath_).parent_path());
  // Opened and closed at once: the transcript exists, empty, even when there is no opening to
  // write.
  std::ofstream(transcriptPath_, std::ios::trunc);
  Terminal& first = terminals_.emplace_back();
  first.started = first.said = tick();
  // The opening is read in pairs of prompt and reply; a last text without a partner is left out.
  // Five texts give two exchanges.
  for (std::size_t i = 0; i + 1 < opening.size(); i += 2) send(0, opening[i], opening[i + 1]);
}

ClaudeCodeTool::~ClaudeCodeTool() {
  for (Terminal& terminal : terminals_) {
    if (terminal.process) terminal.process->kill();
  }
  // Processes whose terminals went on to another conversation are no longer in `terminals_`, so
  // they are ended from here.
  for (const auto& process : elsewhere_) process->kill();
}

std::chrono::system_clock::time_point ClaudeCodeTool::tick() {
  // The records' times: the executor's wall clock, each one later than the one before.
  const auto now = hasMainExecutor() ? mainExecutor().now() : std::chrono::system_clock::now();
  // Virtual time may stand still between two records. With the clock held at T, the ticks give T,
  // T + 10 ms, T + 20 ms, and time order stays file order.
  clock_ = std::max(now, clock_ + std::chrono::milliseconds(10));
  return clock_;
}

void ClaudeCodeTool::appendLine(const std::string& line) { std::ofstream(transcriptPath_, std::ios::app) << line << "\n"; }

// The single place where a record enters both the transcript and `records_`. The caller sets the
// parent; an empty one is written as null and makes the record a root. Afterwards the record is
// the terminal's leaf, so the next one can hang from it.
void ClaudeCodeTool::append(Terminal& terminal, Record record, const std::string& type,
                            std::chrono::system_clock::time_point at) {
  nlohmann::json r = {{"parentUuid", record.parent.empty() ? nlohmann::json(nullptr) : nlohmann::json(record.parent)},
                      {"isSidechain", false},
                      {"userType", "external"},
                      {"cwd", "/work"},
                      {"sessionId", sessionID_},
                      {"version", "2.0.14"},
                      {"gitBranch", ""},
                      {"type", type},
                      {"uuid", record.uuid},
                      {"timestamp", toolsmodel::isoTime(at)}};
  switch (record.kind) {
    case Record::Kind::prompt:
      r["message"] = {{"role", "user"}, {"content", record.text}};
      break;
    case Record::Kind::reply:
      r["message"] = {{"id", "msg_" + record.uuid.substr(0, 8)},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"model", "claude-sonnet-4-5"},
                      {"content", nlohmann::json::array({{{"type", "text"}, {"text", record.text}}})},
                      {"stop_reason", "end_turn"},
                      {"stop_sequence", nullptr},
                      {"usage", {{"input_tokens", 12}, {"output_tokens", 3}}}};
      r["requestId"] = "req_" + record.uuid.substr(0, 8);
      break;
    case Record::Kind::compaction:
      r["subtype"] = "compact_boundary";
      r["content"] = "Conversation compacted";
      r["isMeta"] = false;
      r["level"] = "info";
      r["logicalParentUuid"] = record.logicalParent.empty() ? nlohmann::json(nullptr) : nlohmann::json(record.logicalParent);
      r["compactMetadata"] = {{"trigger", "manual"}, {"preTokens", 15}};
      break;
    case Record::Kind::meta:
      r["message"] = {{"role", "user"}, {"content", record.text}};
      break;
  }
  // These records are told apart by how their text begins, so the wording in `compact()` and the
  // prefixes here must change together. The command's name and output match neither and get no
  // mark.
  if (record.kind == Record::Kind::meta) {
    // The records /compact writes after its boundary: the summary, the command's caveat, its name
    // and its output.
    if (record.text.starts_with("This session")) {
      r["isVisibleInTranscriptOnly"] = true;
      r["isCompactSummary"] = true;
    } else if (record.text.starts_with("<local-command-caveat>")) {
      r["isMeta"] = true;
    }
  }
  appendLine(r.dump());
  // Numbers the records in file order, from 1; `resumePoint()` compares these numbers to find the
  // latest. The leaf is set before the record is moved into the map, while its uuid is still there
  // to copy.
  record.written = ++written_;
  terminal.leaf = record.uuid;
  terminal.said = at;
  records_[record.uuid] = std::move(record);
}

// The parent is passed in, not taken from the leaf, because a rewind hangs its prompt further up.
// The uuid is copied first, as the record is moved away.
std::string ClaudeCodeTool::appendPrompt(Terminal& terminal, const std::string& parent, const std::string& text) {
  Record prompt{toolsmodel::lowercaseUUID(), parent, "", Record::Kind::prompt, text};
  const std::string uuid = prompt.uuid;
  append(terminal, std::move(prompt), "user", tick());
  // Lets `end()` tell a terminal that was used from one that was merely opened.
  terminal.typed = true;
  return uuid;
}

void ClaudeCodeTool::appendReply(Terminal& terminal, const std::string& text) {
  append(terminal, {toolsmodel::lowercaseUUID(), terminal.leaf, "", Record::Kind::reply, text}, "assistant", tick());
}

// The prompt hangs from the terminal's leaf and becomes the leaf, so the reply hangs from the
// prompt. A terminal with a process has its register written again, since its last activity has
// moved. Returns the prompt's uuid; an unknown index throws.
std::string ClaudeCodeTool::send(std::size_t index, const std::string& text, const std::string& reply) {
  Terminal& terminal = terminals_.at(index);
  std::string prompt = appendPrompt(terminal, terminal.leaf, text);
  appendReply(terminal, reply);
  if (terminal.process) writeRegister(terminal);
  return prompt;
}

// Collects the records from a leaf up to the root and turns them round, oldest first. A compaction
// has no parent, so the walk crosses it by its logical parent: with prompt p, reply r, compaction
// c and summary s, it goes s, c, r, p and returns p, r, c, s. An empty leaf gives an empty branch,
// and an unknown id ends the walk. The pointers lead into `records_`.
std::vector<const ClaudeCodeTool::Record*> ClaudeCodeTool::branch(const std::string& leaf) const {
  std::vector<const Record*> out;
  std::string at = leaf;
  while (!at.empty()) {
    const auto found = records_.find(at);
    if (found == records_.end()) break;
    out.push_back(&found->second);
    at = found->second.kind == Record::Kind::compaction ? found->second.logicalParent : found->second.parent;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The first terminal's prompts since its last compaction; each boundary met on the way empties the
// list. After p1, p2, a compaction and p3, only p3 is left, at index 0. `rewindAndSend()` counts
// its index in the same way, so the two must stay alike.
std::vector<std::string> ClaudeCodeTool::rewindable() const {
  std::vector<std::string> out;
  for (const Record* r : branch(terminals_.front().leaf)) {
    if (r->kind == Record::Kind::compaction) out.clear();
    if (r->kind == Record::Kind::prompt) out.push_back(r->text);
  }
  return out;
}

void ClaudeCodeTool::rewindAndSend(std::optional<std::size_t> index, const std::string& text,
                                   const std::string& reply) {
  Terminal& first = terminals_.front();
  std::string parent;
  // Without an index the parent stays empty: the new prompt is a second root and the conversation
  // starts over.
  if (index) {
    std::vector<const Record*> prompts;
    for (const Record* r : branch(first.leaf)) {
      if (r->kind == Record::Kind::compaction) prompts.clear();
      if (r->kind == Record::Kind::prompt) prompts.push_back(r);
    }
    // The new prompt becomes a sibling of the one taken back. Replacing the second of two prompts
    // hangs it from the first one's reply. The old records stay in the transcript but are no
    // longer on this terminal's branch. An index past the end throws before anything is written.
    parent = prompts.at(*index)->parent;
  }
  appendPrompt(first, parent, text);
  // Once a prompt was taken back, the tool writes that the session's leaf is no longer named.
  namedLeaf_.clear();
  appendLine(nlohmann::json({{"type", "last-prompt"},
                             {"leafUuid", "00000000-0000-0000-0000-000000000000"},
                             {"explicit", true},
                             {"sessionId", sessionID_}})
                 .dump());
  appendReply(first, reply);
  if (first.process) writeRegister(first);
}

void ClaudeCodeTool::compact() {
  Terminal& first = terminals_.front();
  // The boundary is a root of its own, with the old leaf kept as its logical parent. That breaks
  // the chain of parents in the file, while `branch()` can still reach what came before. The four
  // records that follow hang one from the other below it.
  append(first, {toolsmodel::lowercaseUUID(), "", first.leaf, Record::Kind::compaction, ""}, "system", tick());
  for (const char* text :
       {"This session is being continued from a previous conversation that ran out of context. The summary below "
        "covers the earlier portion of the conversation.",
        "<local-command-caveat>The command below was run directly in Claude Code, not sent to you as a request, and "
        "its output goes straight to the user.</local-command-caveat>",
        "<command-name>/compact</command-name>\n            <command-message>compact</command-message>\n"
        "            <command-args></command-args>",
        "<local-command-stdout>Compacted (ctrl+o to see full summary)</local-command-stdout>"}) {
    append(first, {toolsmodel::lowercaseUUID(), first.leaf, "", Record::Kind::meta, text}, "user", tick());
  }
  if (first.process) writeRegister(first);
}

std::string ClaudeCodeTool::registerFolder() const { return configuration_ + "/sessions"; }

// Needs a terminal with a process, and the register folder in place. The file is named by the pid
// and replaced whole each time. The start time goes with the pid because the system may give the
// same pid to a later process.
void ClaudeCodeTool::writeRegister(const Terminal& terminal) const {
  const int pid = terminal.process->pid();
  std::ofstream(registerFolder() + "/" + std::to_string(pid) + ".json")
      << nlohmann::json{{"pid", pid},
                        {"sessionId", sessionID_},
                        {"procStart", toolsmodel::processStart(pid)},
                        {"pidDomain", ClaudeCodeSessions::processDomain().value_or("")},
                        {"status", "idle"},
                        {"startedAt", toolsmodel::milliseconds(terminal.started)},
                        {"statusUpdatedAt", toolsmodel::milliseconds(terminal.said)}}
             .dump();
}

void ClaudeCodeTool::registerTerminal(Terminal& terminal) {
  std::filesystem::create_directories(registerFolder());
  // A sleeping process stands in for the tool, so the pid and start time in the register belong to
  // something that really runs, for ten minutes at most. It must be started before the register is
  // written.
  terminal.process = std::make_unique<platform::ChildProcess>(
      platform::ChildLaunch{.executable = "/bin/sleep", .arguments = {"600"}});
  writeRegister(terminal);
}

std::size_t ClaudeCodeTool::openTerminal() {
  // The first terminal runs as the register tells from now on too.
  if (!terminals_.front().process) registerTerminal(terminals_.front());
  // The new terminal starts where a resumed session would, without writing a record. From then on
  // the two can part: if each sends a prompt from the same leaf, the transcript holds two
  // branches. The index returned shifts when an earlier terminal leaves.
  const std::string resumed = resumePoint();
  Terminal& opened = terminals_.emplace_back();
  opened.leaf = resumed;
  opened.started = opened.said = tick();
  registerTerminal(opened);
  return terminals_.size() - 1;
}

std::string ClaudeCodeTool::resumePoint() const {
  // Latest by writing order, not by the order of the map, which is keyed by uuid. Without records
  // the answer is empty; without a known named leaf it is the last record written.
  const auto byOrder = [](const auto& a, const auto& b) { return a.second.written < b.second.written; };
  const auto last = std::max_element(records_.begin(), records_.end(), byOrder);
  if (last == records_.end()) return {};
  if (namedLeaf_.empty() || !records_.contains(namedLeaf_)) return last->first;
  // The record written last of those below the leaf named (itself included).
  const Record* found = &records_.at(namedLeaf_);
  for (const auto& [uuid, record] : records_) {
    // Skipping whatever is not later than the best so far makes the result independent of the
    // map's order. Say the named leaf is record 2, records 3 and 4 hang below it, and 5 and 6 are
    // on another branch: 5 and 6 don't pass through 2, so the answer is 4.
    if (record.written <= found->written) continue;
    for (const Record* r : branch(uuid)) {
      if (r->uuid == namedLeaf_) {
        found = &record;
        break;
      }
    }
  }
  return found->uuid;
}

void ClaudeCodeTool::end(Terminal& terminal) {
  // A terminal in which nothing was typed leaves the named leaf as it was, so opening and closing
  // one does not change where the session resumes.
  if (terminal.typed) {
    namedLeaf_ = terminal.leaf;
    appendLine(nlohmann::json({{"type", "last-prompt"}, {"lastPrompt", "q"}, {"leafUuid", terminal.leaf},
                               {"sessionId", sessionID_}})
                   .dump());
  }
  if (terminal.process) {
    // The register's name comes from the pid, so it is removed while the process object is still
    // held.
    std::filesystem::remove(registerFolder() + "/" + std::to_string(terminal.process->pid()) + ".json");
    terminal.process->kill();
    terminal.process.reset();
  }
}

void ClaudeCodeTool::resumeIfNoneOpen() {
  // Keeps at least one terminal in the list, which the methods working on `terminals_.front()`
  // rely on. The new one has no process, and so no register, until `openTerminal()` gives it one.
  if (!terminals_.empty()) return;
  // Resumed: a terminal of its own, started now.
  Terminal& resumed = terminals_.emplace_back();
  resumed.leaf = resumePoint();
  resumed.started = resumed.said = tick();
}

void ClaudeCodeTool::closeTerminals() {
  // Ends them from the last to the first, because each one that was typed in overwrites the named
  // leaf: with two such terminals, the session resumes where the first one stood.
  for (std::size_t i = terminals_.size(); i-- > 0;) end(terminals_[i]);
  terminals_.clear();
  resumeIfNoneOpen();
}

const char* ClaudeCodeTool::nameOf(WayOut way) {
  switch (way) {
    case WayOut::clear:
      return "/clear";
    case WayOut::resumeAnother:
      return "/resume of another conversation";
    case WayOut::exit:
      return "/exit";
    case WayOut::windowClosed:
      return "its window closed";
  }
  return "";
}

void ClaudeCodeTool::leave(std::size_t index, WayOut way) {
  Terminal& terminal = terminals_.at(index);
  // Leaving the tool names the leaf and ends the process. The other two ways write nothing to the
  // transcript; if the terminal has a process, that lives on.
  if (way == WayOut::exit || way == WayOut::windowClosed) {
    end(terminal);
  } else if (terminal.process) {
    // The instance runs on, on another conversation.
    const int pid = terminal.process->pid();
    // Overwrites the same pid's register with a fresh session id, so the running process no longer
    // counts for this conversation. The process is then kept in `elsewhere_`, because erasing the
    // terminal would otherwise drop it.
    std::ofstream(registerFolder() + "/" + std::to_string(pid) + ".json")
        << nlohmann::json{{"pid", pid},
                          {"sessionId", toolsmodel::lowercaseUUID()},
                          {"procStart", toolsmodel::processStart(pid)},
                          {"pidDomain", ClaudeCodeSessions::processDomain().value_or("")},
                          {"status", "idle"},
                          {"startedAt", toolsmodel::milliseconds(terminal.started)},
                          {"statusUpdatedAt", toolsmodel::milliseconds(tick())}}
               .dump();
    elsewhere_.push_back(std::move(terminal.process));
  }
  terminals_.erase(terminals_.begin() + static_cast<std::ptrdiff_t>(index));
  resumeIfNoneOpen();
}

// Unlike `rewindable()`, this goes back past compactions: prompts from before a boundary are
// included.
std::vector<std::string> ClaudeCodeTool::userTexts(std::size_t terminal) const {
  std::vector<std::string> out;
  for (const Record* r : branch(terminals_.at(terminal).leaf)) {
    if (r->kind == Record::Kind::prompt) out.push_back(r->text);
  }
  return out;
}

std::vector<std::string> ClaudeCodeTool::allTexts(std::size_t terminal) const {
  std::vector<std::string> out;
  for (const Message& message : allMessages(terminal)) out.push_back(message.text);
  return out;
}

// Prompts and replies alike, oldest first. Boundaries and the records a compaction writes after
// itself are left out, as nobody typed or answered them.
std::vector<ClaudeCodeTool::Message> ClaudeCodeTool::allMessages(std::size_t terminal) const {
  std::vector<Message> out;
  for (const Record* r : branch(terminals_.at(terminal).leaf)) {
    if (r->kind == Record::Kind::prompt || r->kind == Record::Kind::reply) out.push_back({r->uuid, r->text});
  }
  return out;
}

std::vector<ClaudeCodeTool::Message> ClaudeCodeTool::shownUserMessages() const {
  std::set<std::string> seen;
  std::vector<Message> out;
  for (const Terminal& terminal : terminals_) {
    for (const Record* r : branch(terminal.leaf)) {
      // Terminals share the history before they parted, so each record counts once. If one shows
      // p1, p2 and the other p1, p3, the result is p1, p2, p3.
      if (r->kind == Record::Kind::prompt && seen.insert(r->uuid).second) out.push_back({r->uuid, r->text});
    }
  }
  return out;
}

std::vector<ClaudeCodeTool::Message> ClaudeCodeTool::resumedUserMessages() const {
  std::vector<Message> out;
  for (const Record* r : branch(resumePoint())) {
    if (r->kind == Record::Kind::prompt) out.push_back({r->uuid, r->text});
  }
  return out;
}

bool ClaudeCodeTool::eachTerminalShowsWhereResumed() const {
  const std::string resumed = resumePoint();
  // Two terminals that have parted have different leaves, so at most one can match and the answer
  // is false.
  return std::all_of(terminals_.begin(), terminals_.end(),
                     [&](const Terminal& terminal) { return terminal.leaf == resumed; });
}

std::vector<std::string> ClaudeCodeTool::shownUserTexts() const {
  std::vector<std::string> out;
  for (const Message& message : shownUserMessages()) out.push_back(message.text);
  return out;
}

namespace toolsmodel {

// The folder of the thread's files, and a file name of the thread; `revision` names a revision.
std::string codexFile(const std::string& codexHome, const std::string& threadID, int revision) {
  char stamp[32];
  // The revision number becomes minutes and seconds, so that names sort in the order the files
  // were made: revision 75 gives "00-01-15" and an id ending in 075. Revision 0, the thread's
  // first file, has no id after the thread's.
  std::snprintf(stamp, sizeof stamp, "2026-01-01T00-%02d-%02d", revision / 60, revision % 60);
  std::string name = "rollout-" + std::string(stamp) + "-" + threadID;
  if (revision > 0) {
    char id[40];
    std::snprintf(id, sizeof id, "0199a2b3-c4d5-7e6f-8091-%012d", revision);
    name += "_" + std::string(id);
  }
  return codexHome + "/sessions/2026/01/01/" + name + ".jsonl";
}

void writeSessionRecord(const std::string& path, const std::string& threadID, bool inheritsHistory) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  nlohmann::json meta = {{"id", threadID}, {"cwd", "/work"}};
  // The id is freshly made and matches no file written here; what differs between the two cases is
  // an object against null.
  meta["history_base"] = inheritsHistory ? nlohmann::json{{"id", lowercaseUUID()}} : nlohmann::json(nullptr);
  std::ofstream(path, std::ios::trunc) << nlohmann::json{{"type", "session_meta"}, {"payload", meta}}.dump() << "\n";
}

}  // namespace toolsmodel

CodexThreadTool::CodexThreadTool(std::string codexHome, std::string threadID, const std::vector<std::string>& opening)
    : codexHome_(std::move(codexHome)), threadID_(std::move(threadID)) {
  firstPath_ = path_ = toolsmodel::codexFile(codexHome_, threadID_, 0);
  toolsmodel::writeSessionRecord(path_, threadID_, false);
  // Even places are the user's, odd ones the assistant's. With an odd number of texts, the last
  // turn stays without a reply.
  for (std::size_t i = 0; i < opening.size(); ++i) append(i % 2 == 0 ? "user" : "assistant", opening[i]);
}

void CodexThreadTool::writeItem(const Turn& turn, const std::string& role, const std::string& text) const {
  const bool user = role == "user";
  // Gives "turn-1-u" for the prompt and "turn-1-a" for the reply. `appServerScript()` builds the
  // same ids, so that file and server name an item alike; change both together.
  const std::string itemID = turn.id + (user ? "-u" : "-a");
  std::ofstream out(path_, std::ios::app);
  nlohmann::json payload = {
      {"type", "message"},
      {"role", role},
      {"content", nlohmann::json::array({{{"type", user ? "input_text" : "output_text"}, {"text", text}}})}};
  // A reply carries the id its provider gave it.
  if (!user) payload["id"] = turn.replyID;
  out << nlohmann::json{{"type", "response_item"}, {"payload", std::move(payload)}}.dump() << "\n";
  if (inheritsHistory_) {
    // A revision also records each item the thread completed there, under the ids its history gives.
    out << nlohmann::json{{"type", "event_msg"},
                          {"payload",
                           {{"type", "item_completed"},
                            {"thread_id", threadID_},
                            {"turn_id", turn.id},
                            {"item",
                             {{"type", user ? "UserMessage" : "AgentMessage"},
                              {"id", itemID},
                              {"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}}}}}}
               .dump()
        << "\n";
  }
}

// A user's text opens a turn; another role's fills in the last one, so a turn must exist by then.
// The reply's id is set before the item is written, because `writeItem()` reads it. Turn numbers
// go on counting after a rewind, so an id is not used twice.
std::string CodexThreadTool::append(const std::string& role, const std::string& text) {
  if (role == "user") {
    turns_.push_back({"turn-" + std::to_string(++nextTurn_), text, "", ""});
  } else {
    turns_.back().reply = text;
    turns_.back().replyID = "msg_" + std::to_string(++replies_);
  }
  writeItem(turns_.back(), role, text);
  return turns_.back().id;
}

void CodexThreadTool::rewindAndSend(std::size_t index, const std::string& text, const std::string& reply) {
  // Keeps the first `index` turns; an index past the end keeps them all. With three turns and
  // index 1, turn-1 stays and the new one is turn-4. The new file receives just the new turn: the
  // kept ones are covered by the mark that it inherits history.
  turns_.resize(std::min(index, turns_.size()));
  path_ = toolsmodel::codexFile(codexHome_, threadID_, ++revisions_);
  inheritsHistory_ = index > 0;
  toolsmodel::writeSessionRecord(path_, threadID_, inheritsHistory_);
  append("user", text);
  append("assistant", reply);
}

void CodexThreadTool::rewindToStart() {
  turns_.clear();
  // From the thread's first file, the thread begins anew; from a later one, the tool writes a
  // file that inherits the history (holding none yet), as Codex 0.169.0 does.
  inheritsHistory_ = revisions_ > 0;
  // The count goes up after the line above has looked at it. The other way round, even the first
  // file's rewind would seem to inherit.
  path_ = toolsmodel::codexFile(codexHome_, threadID_, ++revisions_);
  toolsmodel::writeSessionRecord(path_, threadID_, inheritsHistory_);
}

std::vector<std::string> CodexThreadTool::userTexts() const {
  std::vector<std::string> out;
  for (const Turn& turn : turns_) out.push_back(turn.user);
  return out;
}

std::vector<CodexThreadTool::ShownTurn> CodexThreadTool::shownTurns() const {
  std::vector<ShownTurn> out;
  for (const Turn& turn : turns_) out.push_back({turn.id, turn.user, turn.reply});
  return out;
}

std::vector<std::string> CodexThreadTool::allTexts() const {
  std::vector<std::string> out;
  for (const ShownTurn& turn : shownTurns()) {
    out.push_back(turn.user);
    // An empty reply means the turn has not been answered, so it adds no text.
    if (!turn.reply.empty()) out.push_back(turn.reply);
  }
  return out;
}

// Describes the thread as it stands now; after a further change the script must be made again. The
// JSON is dumped without line breaks, and those within texts are escaped, so each answer stays on
// its own line of the script.
std::string CodexThreadTool::appServerScript() const {
  const nlohmann::json thread = {
      {"id", threadID_}, {"path", path_}, {"status", {{"type", "notLoaded"}}}, {"updatedAt", 1}};
  nlohmann::json data = nlohmann::json::array();
  for (const Turn& turn : turns_) {
    nlohmann::json items = nlohmann::json::array(
        {{{"type", "userMessage"},
          {"id", turn.id + "-u"},
          {"content", nlohmann::json::array({{{"type", "text"}, {"text", turn.user}}})}}});
    if (!turn.reply.empty()) items.push_back({{"type", "agentMessage"}, {"id", turn.id + "-a"}, {"text", turn.reply}});
    data.push_back({{"id", turn.id}, {"status", "completed"}, {"items", items}});
  }
  // One answer serves both reads of the thread, the one before the turns are listed and the one
  // after, so they agree on path and status.
  const std::string threadAnswer = "send {\"id\":$id,\"result\":" + nlohmann::json{{"thread", thread}}.dump() + "}\n";
  return "upgrade\nexpect initialize\nsend {\"id\":$id,\"result\":{}}\nexpect initialized\nbranch\n"
         "when thread/resume\nsend {\"id\":$id,\"result\":{\"thread\":{\"id\":\"$thread\",\"status\":{\"type\":"
         "\"idle\"}}}}\n"
         "when thread/read\n" +
         threadAnswer + "expect thread/turns/list\nsend {\"id\":$id,\"result\":" +
         nlohmann::json{{"data", data}, {"nextCursor", nullptr}}.dump() + "}\nexpect thread/read\n" + threadAnswer;
}

}  // namespace kelvo::test
