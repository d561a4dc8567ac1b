// Transcript reading throughput: TranscriptReader::read against a straightforward reader that
// parses each line with nlohmann::json and extracts the same conversation, on synthetic
// transcripts of about 100 MB in each dialect. Prints MB/s for both and their ratio.
//
//   ./build/bench/transcript_bench [--benchmark_filter=...] [--transcript_mb=N] [--transcript_dir=DIR]
//
// With --transcript_dir the transcripts are written there once and kept for later runs.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bench/RatioReporter.h"
#include "KelvoCore/Transcripts/TranscriptReader.h"
#include "KelvoCore/Support/Digest.h"
#include "KelvoCore/Support/Text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The option --transcript_mb replaces this before any benchmark runs, which is early enough
// because the files are written on first use. The writers compare it with the bytes written only
// between turns, so a turn is never cut short.
std::size_t targetBytes = 99'000'000;  // each file ends within a turn of this size
// Stays empty until the option names a folder or fixture() picks a temporary one, so main can tell
// from an empty path that nothing was made.
fs::path fixtureDirectory;             // removed at exit unless given
bool keepFixtures = false;

// ---- Synthetic transcripts.

class Generator {
 public:
  // The writers pass fixed seeds, so with the same standard library the same transcripts come out
  // on every run. Each draw moves the one random sequence on, so a draw added or removed changes
  // everything generated after it.
  explicit Generator(unsigned seed) : random_(seed) {}

  // Both ends are included, so callers that index an array pass its size less one. low must not
  // exceed high.
  std::size_t between(std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random_);
  }

  std::string uuid() {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // The dashes give groups of 8, 4, 4, 4 and 12 digits. They use up no draw, and no version or
    // variant bits are set, so this is an identifier in the shape of a UUID only.
    for (int i = 0; i < 36; ++i) out.push_back(i == 8 || i == 13 || i == 18 || i == 23 ? '-' : digits[between(0, 15)]);
    return out;
  }

  // Prose of about `size` bytes, some of it outside ASCII.
  std::string prose(std::size_t size) {
    static const char* words[] = {"the",    "reader",  "splits", "lines", "and",    "parses", "each",
                                  "record", "message", "branch", "turn",  "日本語", "café",   "naïve",
                                  "résumé", "→",       "file",   "test",  "build",  "change"};
    std::string out;
    // The size counts UTF-8 bytes, not characters: a word of three Japanese characters counts
    // nine. It is checked before each word, so the text can pass the requested size by part of a
    // word and its separator.
    while (out.size() < size) {
      out += words[between(0, std::size(words) - 1)];
      out += between(0, 12) == 0 ? ".\n" : " ";
    }
    return out;
  }

  // Source-like text with quotes, backslashes and tabs, as tool output carries it.
  std::string code(std::size_t size) {
    static const char* lines[] = {
        "#include \"KelvoCore/Conversation.h\"",
        "\tif (value == \"\\n\") return {};",
        "  const auto path = std::string(\"C:\\\\Users\\\\me\");",
        "def handle(record):  # parse one record",
        "    return {\"type\": \"user\", \"text\": text}",
        "// コメント: 行ごとに解析する",
        "}",
        "",
        "  for (auto& item : items) { total += item.size(); }",
    };
    std::string out;
    // Even the empty entry adds a number, a tab and a line feed, so each pass makes progress. When
    // the record is dumped, its quotes, backslashes, tabs and line feeds become escapes that a
    // reader must undo, and the line in the file grows longer than size.
    while (out.size() < size) {
      out += std::to_string(between(1, 999)) + "\t" + lines[between(0, std::size(lines) - 1)] + "\n";
    }
    return out;
  }

  std::string base64(std::size_t size) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(size, 'A');
    for (auto& c : out) c = digits[between(0, 63)];
    return out;
  }

 private:
  std::mt19937_64 random_;
};

std::string timestamp(std::size_t n) {
  char buffer[32];
  // n counts seconds, and the last field is merely n modulo 1000. For n = 90061 the day is 1 + 1,
  // and the hour, minute and second are each 1, giving 2026-05-02T01:01:01.061Z. The day wraps
  // after 28, so it stays valid for May.
  std::snprintf(buffer, sizeof buffer, "2026-05-%02zuT%02zu:%02zu:%02zu.%03zuZ", 1 + n / 86400 % 28, n / 3600 % 24,
                n / 60 % 60, n % 60, n % 1000);
  return buffer;
}

void writeClaude(const fs::path& path, std::size_t bytes) {
  Generator g(7);
  std::ofstream out(path, std::ios::binary);
  const std::string session = g.uuid();
  std::size_t written = 0;
  std::size_t n = 0;
  std::string parent;
  // Each record names the one before it as its parent, system records included, so the whole file
  // is a single chain from the first record, whose parent is null. A reader that follows the
  // active branch back from the end therefore passes through every earlier record.
  auto emit = [&](json record) {
    record["parentUuid"] = parent.empty() ? json(nullptr) : json(parent);
    record["isSidechain"] = false;
    record["userType"] = "external";
    record["cwd"] = "/home/user/projects/kelvo";
    record["sessionId"] = session;
    record["version"] = "1.0.98";
    record["gitBranch"] = "main";
    const std::string uuid = g.uuid();
    record["uuid"] = uuid;
    record["timestamp"] = timestamp(++n);
    const std::string line = record.dump() + "\n";
    out << line;
    written += line.size();
    parent = uuid;
  };
  // A null stop becomes JSON null. The value matters to the busy state: the plain reader takes
  // "tool_use" as work still going on and "end_turn" as the end of the turn.
  auto assistant = [&](json content, const char* stop) {
    emit({{"type", "assistant"},
          {"requestId", "req_" + g.base64(24)},
          {"message",
           {{"id", "msg_" + g.base64(24)},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-sonnet-4-5"},
            {"content", std::move(content)},
            {"stop_reason", stop ? json(stop) : json(nullptr)},
            {"stop_sequence", nullptr},
            {"usage", {{"input_tokens", g.between(10, 9000)}, {"output_tokens", g.between(10, 4000)}}}}}});
  };
  // A turn is a prompt, one to eight tool calls with their results, a closing answer and a system
  // record. Because a turn is always finished once begun, the file ends with the conversation
  // idle.
  while (written < bytes) {
    emit({{"type", "user"}, {"message", {{"role", "user"}, {"content", g.prose(g.between(80, 1500))}}}});
    const std::size_t steps = g.between(1, 8);
    for (std::size_t s = 0; s < steps; ++s) {
      const std::string tool = "toolu_" + g.base64(24);
      assistant(json::array({{{"type", "text"}, {"text", g.prose(g.between(40, 600))}},
                             {{"type", "tool_use"},
                              {"id", tool},
                              {"name", "Read"},
                              {"input", {{"file_path", "/home/user/projects/kelvo/src/file.cpp"}, {"limit", 400}}}}}),
                "tool_use");
      // A tool result is stored under the user role but has no text item, so the plain reader
      // makes no message of it. It is most of the bytes, and its uuid still has to link the next
      // record to the call.
      emit({{"type", "user"},
            {"message",
             {{"role", "user"},
              {"content",
               json::array(
                   {{{"type", "tool_result"}, {"tool_use_id", tool}, {"content", g.code(g.between(1000, 30000))}}})}}},
            {"toolUseResult", {{"type", "text"}, {"numLines", g.between(10, 400)}}}});
    }
    assistant(json::array({{{"type", "text"}, {"text", g.prose(g.between(200, 3000))}}}), "end_turn");
    emit({{"type", "system"}, {"subtype", "stop_hook_summary"}, {"level", "info"}});
  }
}

void writeCodex(const fs::path& path, std::size_t bytes) {
  Generator g(11);
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  std::size_t n = 0;
  auto emit = [&](const char* type, json payload) {
    const std::string line =
        json{{"timestamp", timestamp(++n)}, {"type", type}, {"payload", std::move(payload)}}.dump() + "\n";
    out << line;
    written += line.size();
  };
  // This record gives the conversation its id. It carries no history_base, since the plain reader
  // refuses a thread that has one.
  emit("session_meta", {{"id", g.uuid()},
                        {"timestamp", timestamp(0)},
                        {"cwd", "/home/user/projects/kelvo"},
                        {"originator", "codex_cli_rs"},
                        {"cli_version", "0.46.0"},
                        {"instructions", g.prose(8000)},
                        {"git", {{"branch", "main"}, {"commit_hash", g.base64(40)}}}});
  std::size_t turn = 0;
  while (written < bytes) {
    emit("event_msg", {{"type", "task_started"}, {"model_context_window", 272000}});
    json user = {{"type", "message"},
                 {"role", "user"},
                 {"content", json::array({{{"type", "input_text"}, {"text", g.prose(g.between(80, 1500))}}})}};
    if (turn++ == 0) {
      user["content"].insert(user["content"].begin(), {{"type", "input_text"}, {"text", g.prose(3000)}});
      user["internal_chat_message_metadata_passthrough"] = {
          {"content_item_kinds", json::array({"agents_md.instructions", "user.text"})}};
    }
    emit("response_item", std::move(user));
    const std::size_t steps = g.between(1, 8);
    for (std::size_t s = 0; s < steps; ++s) {
      // Reasoning makes no message, yet its long encoded string must still be read past. The plain
      // reader parses it in full and then drops it by its payload type.
      emit("response_item", {{"type", "reasoning"},
                             {"summary", json::array({{{"type", "summary_text"}, {"text", g.prose(200)}}})},
                             {"content", nullptr},
                             {"encrypted_content", g.base64(g.between(500, 6000))}});
      const std::string call = "call_" + g.base64(24);
      emit("response_item",
           {{"type", "function_call"},
            {"name", "shell"},
            {"arguments", json{{"command", json::array({"bash", "-lc", "sed -n 1,200p src/a.cpp"})}}.dump()},
            {"call_id", call}});
      // The output is JSON dumped into a string and then dumped again with the record, so it is
      // escaped twice: a quote in the code becomes a backslash and a quote, then three backslashes
      // and a quote.
      emit("response_item", {{"type", "function_call_output"},
                             {"call_id", call},
                             {"output", json{{"output", g.code(g.between(1000, 30000))},
                                             {"metadata", {{"exit_code", 0}, {"duration_seconds", 0.1}}}}
                                            .dump()}});
      emit("event_msg",
           {{"type", "token_count"}, {"info", {{"total_token_usage", {{"input_tokens", g.between(1, 99999)}}}}}});
    }
    // The same answer is written three times, in two events and one response item. Only the
    // response item becomes a message, so a reader that also took the events would repeat each
    // answer.
    const std::string answer = g.prose(g.between(200, 3000));
    emit("event_msg", {{"type", "agent_message"}, {"message", answer}});
    emit("response_item", {{"type", "message"},
                           {"role", "assistant"},
                           {"content", json::array({{{"type", "output_text"}, {"text", answer}}})}});
    emit("event_msg", {{"type", "task_complete"}, {"last_agent_message", answer}});
  }
}

// ---- The straightforward reader: whole file, split at line feeds, nlohmann per line.

std::string itemsText(const json& items, const std::vector<bool>* keep = nullptr) {
  std::string out;
  // Tracks whether a piece has been added, which an empty out could not tell: an empty text item
  // followed by "b" gives a line feed and then "b".
  bool any = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // keep runs parallel to items and is indexed without a check, so it must be at least as long.
    // A null keep takes every item.
    if (keep && !(*keep)[i]) continue;
    const json& item = items[i];
    const auto typeIt = item.find("type");
    const std::string type = typeIt != item.end() && typeIt->is_string() ? typeIt->get<std::string>() : "";
    std::string piece;
    if (type == "text" || type == "input_text" || type == "output_text") {
      const auto text = item.find("text");
      if (text == item.end() || !text->is_string()) continue;
      piece = text->get<std::string>();
    } else if (type == "image" || type == "input_image" || type == "document") {
      const auto stringAt = [](const json& o, const char* key) -> std::optional<std::string> {
        const auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      // The first usable reference wins: the source's path, then its url, then image_url. A data:
      // URL holds the attachment itself rather than pointing at it, so it counts as no reference
      // and the general notice is used.
      std::optional<std::string> reference;
      const auto source = item.find("source");
      if (source != item.end() && source->is_object()) {
        reference = stringAt(*source, "path");
        if (!reference) {
          auto url = stringAt(*source, "url");
          if (url && !url->starts_with("data:")) reference = url;
        }
      }
      if (!reference) {
        auto url = stringAt(item, "image_url");
        if (url && !url->starts_with("data:")) reference = url;
      }
      piece = reference ? "[添付参照: " + *reference + "]"
                        : "[添付あり: ファイル本体は転送されません。必要なパスまたはリンクを追加してください。]";
    } else {
      continue;
    }
    if (any) out += "\n";
    out += piece;
    any = true;
  }
  return out;
}

std::string contentText(const json& holder) {
  const auto content = holder.find("content");
  if (content == holder.end()) return "";
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return "";
  // One item that is not an object voids the whole content, even when the others hold text.
  // Missing content, or content that is neither a string nor an array, gives empty text too.
  for (const auto& item : *content) {
    if (!item.is_object()) return "";
  }
  return itemsText(*content);
}

std::string codexUserText(const json& payload) {
  const auto meta = payload.find("internal_chat_message_metadata_passthrough");
  if (meta == payload.end() || !meta->is_object()) return contentText(payload);
  const auto kinds = meta->find("content_item_kinds");
  if (kinds == meta->end() || !kinds->is_array() || kinds->empty()) return contentText(payload);
  // One flag per content item, false for the kinds listed below, which are context put into the
  // user's turn rather than typed text. A kind not listed is kept. If any kind is not a string the
  // labels are ignored and the whole content is used.
  std::vector<bool> keep;
  for (const auto& kind : *kinds) {
    if (!kind.is_string()) return contentText(payload);
    const auto& k = kind.get_ref<const std::string&>();
    keep.push_back(k != "agents_md.instructions" && k != "environments.environment_context" &&
                   k != "skills.selected_skill_instructions" && k != "generic.turn_aborted" &&
                   k != "multi_agent.subagent_notification" && k != "shell.user_command");
  }
  if (std::none_of(keep.begin(), keep.end(), [](bool b) { return b; })) return "";
  const auto content = payload.find("content");
  // The labels apply only when they match the items one to one. With two labels, the first of them
  // a dropped kind, two items give the second one's text, while three items fall through to the
  // text of all three.
  if (content != payload.end() && content->is_array() && content->size() == keep.size() &&
      std::all_of(content->begin(), content->end(), [](const json& j) { return j.is_object(); })) {
    return itemsText(*content, &keep);
  }
  return contentText(payload);
}

kelvo::Conversation nlohmannRead(const fs::path& path, kelvo::Agent source) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  // The whole file is checked before any line is parsed, so bad bytes anywhere fail the read, even
  // in a record that would have been skipped.
  if (!kelvo::text::isValidUTF8(text)) throw kelvo::TranscriptError::invalidUTF8();

  kelvo::Conversation result{path.string(), source, "", {}, false, false};
  std::unordered_set<std::string> seen;
  // Holds the record uuid of each message at the same index in result.messages. Both grow only in
  // add, and the branch filter at the end depends on their staying in step.
  std::vector<std::optional<std::string>> records;
  std::unordered_map<std::string, std::string> parents;
  // User records with text, grouped by parent. Sets are used so that a record repeated with the
  // same uuid is not taken for a second branch.
  std::unordered_map<std::string, std::set<std::string>> children;
  std::optional<std::string> last;
  bool links = false;
  auto str = [](const json& o, const char* key) -> std::optional<std::string> {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Blank bodies and repeated identifiers are dropped before either list grows. A record with no
  // id of its own is identified by its line, such as "line-7", so equal texts on different lines
  // have different bases.
  auto add = [&](std::optional<std::string> base, const std::string& role, std::string body, std::size_t number,
                 std::optional<std::string> uuid) {
    if (kelvo::text::trimmed(body).empty()) return;
    const std::string id = kelvo::messageIdentifier(base ? *base : "line-" + std::to_string(number), role, body);
    if (!seen.insert(id).second) return;
    result.messages.push_back({id, role, std::move(body)});
    records.push_back(std::move(uuid));
  };

  std::size_t number = 0;
  std::size_t start = 0;
  // The test admits start == size, which gives one empty last line after a final line feed:
  // "a\nb\n" has starts 0, 2 and 4, and the next, 5, ends the loop. Blank lines are skipped but
  // still counted, so a malformed line is reported by its true number.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    ++number;
    start = end + 1;
    if (kelvo::text::trimmedBlanks(line).empty()) continue;
    // With exceptions turned off, a failed parse returns a discarded value. That is not an object
    // either, so one test catches both broken JSON and valid JSON of another type.
    json record = json::parse(line, nullptr, false);
    if (!record.is_object()) throw kelvo::TranscriptError::malformedLine(number);
    const auto type = str(record, "type");
    if (source == kelvo::Agent::claude) {
      const auto side = record.find("isSidechain");
      // Sidechain records leave before their links are noted, so they can neither become the end
      // of the chain nor count as a branch.
      if (side != record.end() && side->is_boolean() && side->get<bool>()) continue;
      const auto uuid = str(record, "uuid");
      const auto parent = str(record, "parentUuid");
      // This has to come before the filter on type: system records make no message, but later
      // records name them as parents, and without their links the walk back would stop early. A
      // null parent is stored as empty text, which marks a root.
      if (uuid && record.contains("parentUuid")) {
        parents[*uuid] = parent.value_or("");
        links = true;
      }
      if (type == "system" && str(record, "subtype") == "stop_hook_summary") result.isBusy = false;
      const auto message = record.find("message");
      if ((type != "user" && type != "assistant") || message == record.end() || !message->is_object()) continue;
      if (auto session = str(record, "sessionId")) result.id = *session;
      std::string body = contentText(*message);
      if (type == "user") {
        result.isBusy = true;
        // Tool results have empty text and are not counted, so several of them under one parent do
        // not look like a branch. Two prompts with text under the same parent do.
        if (parent && !parent->empty() && uuid && !body.empty()) children[*parent].insert(*uuid);
      } else {
        const auto stop = str(*message, "stop_reason");
        // A missing or null stop_reason equals none of the three, so the conversation is taken as
        // still busy.
        result.isBusy = !(stop == "end_turn" || stop == "stop_sequence" || stop == "max_tokens");
      }
      // Set even when the record gives no text, so the walk back starts at the newest user or
      // assistant record and not at the newest visible message.
      if (uuid) last = uuid;
      add(uuid, *type, std::move(body), number, uuid);
    } else {
      const auto payload = record.find("payload");
      if (payload == record.end() || !payload->is_object()) continue;
      const auto kind = str(*payload, "type");
      if (type == "event_msg") {
        if (kind == "task_started") result.isBusy = true;
        if (kind == "task_complete" || kind == "turn_aborted") result.isBusy = false;
      } else if (type == "session_meta") {
        if (payload->contains("history_base") && !(*payload)["history_base"].is_null()) {
          throw kelvo::TranscriptError::inheritedHistory();
        }
        if (auto id = str(*payload, "id")) result.id = *id;
      } else if (type == "response_item" && kind == "message") {
        const auto role = str(*payload, "role");
        if (role != "user" && role != "assistant") continue;
        const auto channel = str(*payload, "channel");
        // Channel and phase filter only when present: an assistant message without them is kept,
        // and one marked with any other channel or phase is left out as not being the final
        // answer.
        if (role == "assistant" && channel && *channel != "final") continue;
        const auto phase = str(*payload, "phase");
        if (role == "assistant" && phase && *phase != "final_answer") continue;
        const auto metadata = record.find("metadata");
        if (role == "assistant" && metadata != record.end() && metadata->is_object()) {
          const auto summary = metadata->find("compaction_output");
          if (summary != metadata->end() && summary->is_boolean() && summary->get<bool>()) continue;
        }
        add(str(*payload, "id"), *role, role == "user" ? codexUserText(*payload) : contentText(*payload), number,
            std::nullopt);
      }
    }
  }
  // The chain is followed only if some record carried a parentUuid. A transcript without links
  // keeps all its messages in file order.
  if (source == kelvo::Agent::claude && links && last) {
    std::set<std::string> chain;
    std::string current = *last;
    for (;;) {
      chain.insert(current);
      const auto it = parents.find(current);
      const std::string parent = it == parents.end() ? "" : it->second;
      // Stops at a root, at a parent that was never recorded, or at one already in the chain.
      // Without the last test, two records naming each other as parent would loop forever.
      if (parent.empty() || chain.count(parent)) break;
      current = parent;
    }
    std::vector<kelvo::Message> kept;
    for (std::size_t i = 0; i < result.messages.size(); ++i) {
      // The messages are kept in file order, not in the order of the walk. A message whose record
      // had no uuid cannot be placed on the chain and is dropped.
      if (records[i] && chain.count(*records[i])) kept.push_back(result.messages[i]);
    }
    result.messages = std::move(kept);
  }
  // Looks at the branches of the whole file, including those the chain has just left out.
  for (const auto& [parent, uuids] : children) result.hasAmbiguousBranches |= uuids.size() > 1;
  if (result.messages.empty()) throw kelvo::TranscriptError::noMessages();
  result.title = path.stem().string();
  return result;
}

// ---- Fixtures and benchmarks.

struct Fixture {
  fs::path directory;
  fs::path claude;
  fs::path codex;
};

const Fixture& fixture() {
  // Built once, on the first call. The benchmarks call it while preparing the arguments of
  // runRead, so writing and checking the files stays outside the timed loop, and a filter that
  // matches no benchmark writes nothing.
  static const Fixture files = [] {
    Fixture f;
    if (fixtureDirectory.empty()) {
      fixtureDirectory = fs::temp_directory_path() / ("kelvo-transcript-bench-" + kelvo::digest::makeUUID());
    }
    f.directory = fixtureDirectory;
    fs::create_directories(f.directory);
    f.claude = f.directory / "claude.jsonl";
    f.codex = f.directory / "codex.jsonl";
    // A file already in a folder the user named is used as it is, whatever its size, so a new
    // --transcript_mb takes effect only where the file does not exist yet.
    if (!keepFixtures || !fs::exists(f.claude)) writeClaude(f.claude, targetBytes);
    if (!keepFixtures || !fs::exists(f.codex)) writeCodex(f.codex, targetBytes);
    // Both readers must agree, or the comparison means nothing.
    for (const auto& [path, agent] :
         {std::pair{f.claude, kelvo::Agent::claude}, std::pair{f.codex, kelvo::Agent::codex}}) {
      const auto ours = kelvo::TranscriptReader::read(path.string(), agent);
      const auto plain = nlohmannRead(path, agent);
      if (ours.messages != plain.messages || ours.id != plain.id || ours.isBusy != plain.isBusy ||
          ours.hasAmbiguousBranches != plain.hasAmbiguousBranches) {
        std::cerr << "transcript_bench: the two readers disagree on " << path << "\n";
        std::exit(1);
      }
      std::cerr << path.filename().string() << ": " << fs::file_size(path) / 1e6 << " MB, " << ours.messages.size()
                << " messages\n";
    }
    return f;
  }();
  return files;
}

template <class Reader>
void runRead(benchmark::State& state, const fs::path& path, kelvo::Agent agent, Reader reader) {
  const auto size = fs::file_size(path);
  // Each iteration reads the file from the start and also frees the conversation, so the time
  // includes both.
  for (auto _ : state) {
    auto conversation = reader(path, agent);
    benchmark::DoNotOptimize(conversation.messages.data());
  }
  // The library divides this total by the measured time to give bytes_per_second, the counter
  // printSummary asks for by name.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

kelvo::Conversation kelvoRead(const fs::path& path, kelvo::Agent agent) {
  return kelvo::TranscriptReader::read(path.string(), agent);
}

void BM_Claude_TranscriptReader(benchmark::State& state) {
  runRead(state, fixture().claude, kelvo::Agent::claude, kelvoRead);
}
void BM_Claude_Nlohmann(benchmark::State& state) {
  runRead(state, fixture().claude, kelvo::Agent::claude, nlohmannRead);
}
void BM_Codex_TranscriptReader(benchmark::State& state) {
  runRead(state, fixture().codex, kelvo::Agent::codex, kelvoRead);
}
void BM_Codex_Nlohmann(benchmark::State& state) { runRead(state, fixture().codex, kelvo::Agent::codex, nlohmannRead); }

BENCHMARK(BM_Claude_TranscriptReader)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Claude_Nlohmann)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Codex_TranscriptReader)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Codex_Nlohmann)->Unit(benchmark::kMillisecond)->Iterations(3);

// The throughput of each reader and their ratio: of the medians (and of the best runs) when the
// benchmarks ran several times.
void printSummary(const kelvo::bench::RatioReporter& reporter) {
  for (const char* dialect : {"Claude", "Codex"}) {
    const auto ours = reporter.summary(std::string("BM_") + dialect + "_TranscriptReader", "bytes_per_second");
    const auto plain = reporter.summary(std::string("BM_") + dialect + "_Nlohmann", "bytes_per_second");
    // A filter may have left either benchmark out. Without the library's reader the dialect is
    // skipped, and without the plain one its throughput is printed with no ratio.
    if (!ours) continue;
    const bool repeated = ours->count > 1 || (plain && plain->count > 1);
    std::printf("%-6s TranscriptReader::read %8.1f MB/s%s", dialect, ours->median / 1e6, repeated ? " (median)" : "");
    if (plain && plain->median > 0) {
      std::printf("   nlohmann line reader %7.1f MB/s   ratio %.1fx", plain->median / 1e6,
                  ours->median / plain->median);
      // The fastest run of each holds the least noise.
      if (repeated) std::printf("   best runs %.1fx", ours->maximum / plain->maximum);
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The two options of this program are taken out here, and the rest, program name included, goes
  // on to the benchmark library, which parses its own flags. The numbers 16 and 17 below are the
  // lengths of the option prefixes, so --transcript_mb=5 sets 5,000,000 bytes.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--transcript_mb=")) {
      targetBytes = std::stoul(std::string(arg.substr(16))) * 1'000'000;
    } else if (arg.starts_with("--transcript_dir=")) {
      fixtureDirectory = std::string(arg.substr(17));
      keepFixtures = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  kelvo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printSummary(reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  // Only a temporary folder made by this run is removed. The error code overload keeps a failed
  // removal from throwing after the results are printed.
  if (!fixtureDirectory.empty() && !keepFixtures) fs::remove_all(fixtureDirectory, ignored);
  return 0;
}
