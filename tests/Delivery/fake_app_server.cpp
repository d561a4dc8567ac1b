// A stand-in for "codex app-server proxy": answers the WebSocket upgrade on standard input and
// output and then follows a script, one step per line, taken from the environment variable
// FAKE_APP_SERVER_SCRIPT. Every step it takes is appended to the file named by
// FAKE_APP_SERVER_LOG; a step whose expectation fails logs "FAIL …" and exits with status 3.
//
// Steps:
//   upgrade                 read the upgrade request and accept it
//   upgrade-then JSON       accept it and send a text frame in the same write
//   upgrade-raw TEXT        answer with TEXT instead ("\r" and "\n" written as escapes)
//   expect METHOD           read the next text frame; its "method" must be METHOD
//   expect-pong PAYLOAD     read the next frame; it must be a pong carrying PAYLOAD
//   send JSON               send a text frame; "$id" becomes the last request's id and "$thread"
//                           the last request's params.threadId
//   ping PAYLOAD            send a ping
//   close                   send a close frame
//   raw HEX                 send raw bytes
//   sleep SECONDS           pause
//   hang                    never answer again (until a signal ends the program)
//   server-gone             the app-server behind the proxy went away: the program ends at the
//                           client's next frame (a ping, say), as the tool's proxy ends once it
//                           has something to write to a server that is gone; until then it
//                           answers nothing
//   wait-for PATH           pause until the file PATH exists, then log "released" and the pid of
//                           the program's parent (the guardian that started it)
//   ignore-term             ignore SIGTERM from now on
//   exit                    exit at once
//   exit-status N           exit at once with status N
//   branch                  read the next text frame (as expect does, of any method); the steps
//                           after it up to the first "when" line are skipped, and each "when
//                           METHOD" line begins steps that run only when that frame's method was
//                           METHOD (a script that serves both a delivery and a read of the thread)
// A ping the client sends while a step expects a frame is answered with a pong and logged
// ("client ping"). After the last step the program reads until end of file and exits.
//
// Started as "queue …" (the queue command), it follows FAKE_QUEUE_SCRIPT instead, with the same
// steps, and logs "queue-args" with its arguments as one JSON array.
//
// FAKE_APP_SERVER_SCRIPT_FILE and FAKE_QUEUE_SCRIPT_FILE, when set, name a file that holds the
// script instead; it is read when the program starts, so a test can change what the next run does.

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

std::ofstream logFile;
std::string lastID = "null";
std::string lastThread;
// After a "branch" step: the method of the frame it read; the steps run only under its "when".
std::optional<std::string> branchMethod;
bool branchTaken = true;

void note(const std::string& line) {
  if (logFile.is_open()) logFile << line << std::endl;
}

[[noreturn]] void failStep(const std::string& why) {
  note("FAIL " + why);
  std::exit(3);
}

void writeAll(const std::string& bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + offset, bytes.size() - offset);
    if (n <= 0) std::exit(4);
    offset += static_cast<std::size_t>(n);
  }
}

// Reads exactly `count` bytes; end of file ends the program quietly.
std::string readExactly(std::size_t count) {
  std::string out(count, '\0');
  std::size_t offset = 0;
  while (offset < count) {
    const ssize_t n = ::read(STDIN_FILENO, out.data() + offset, count - offset);
    if (n <= 0) {
      note("eof");
      std::exit(0);
    }
    offset += static_cast<std::size_t>(n);
  }
  return out;
}

std::string serverFrame(int opcode, const std::string& payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 65'535) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  return out + payload;
}

struct Frame {
  int opcode;
  std::string payload;
};

// One client frame; every client frame must be final and masked.
Frame readAnyFrame() {
  const std::string head = readExactly(2);
  const auto b0 = static_cast<unsigned char>(head[0]);
  const auto b1 = static_cast<unsigned char>(head[1]);
  if (!(b0 & 0x80)) failStep("client frame without FIN");
  if (!(b1 & 0x80)) failStep("unmasked client frame");
  std::uint64_t length = b1 & 0x7F;
  if (length == 126) {
    const std::string ext = readExactly(2);
    length = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
  } else if (length == 127) {
    const std::string ext = readExactly(8);
    length = 0;
    for (char c : ext) length = (length << 8) | static_cast<unsigned char>(c);
  }
  const std::string mask = readExactly(4);
  std::string payload = readExactly(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  return {b0 & 0x0F, payload};
}

// The next client frame that is no ping; pings are answered.
Frame readFrame() {
  while (true) {
    Frame frame = readAnyFrame();
    if (frame.opcode != 9) return frame;
    note("client ping");
    writeAll(serverFrame(10, frame.payload));
  }
}

std::string acceptFor(const std::string& key) {
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return reinterpret_cast<char*>(encoded);
}

// Reads the upgrade request and returns its key.
std::string readUpgradeRequest() {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) request += readExactly(1);
  std::istringstream lines(request);
  std::string line, key;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    note("header " + line);
    if (line.rfind("Sec-WebSocket-Key: ", 0) == 0) key = line.substr(19);
  }
  if (key.empty()) failStep("upgrade request without key");
  return key;
}

std::string acceptance(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         acceptFor(key) + "\r\n\r\n";
}

std::string substitute(std::string text) {
  for (auto [name, value] : {std::pair<std::string, std::string>{"$id", lastID}, {"$thread", lastThread}}) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
      out.push_back(text[i + 1] == 'r' ? '\r' : '\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Reads the next text frame, which must be a request; remembers its id and thread. Its method.
std::string readRequest() {
  const Frame frame = readFrame();
  if (frame.opcode != 1) failStep("expected a text frame, got opcode " + std::to_string(frame.opcode));
  note("got " + frame.payload);
  const auto message = nlohmann::json::parse(frame.payload, nullptr, false);
  if (!message.is_object()) failStep("expected a request");
  lastID = message.contains("id") ? message["id"].dump() : "null";
  const auto& params = message.value("params", nlohmann::json::object());
  if (params.is_object() && params.contains("threadId") && params["threadId"].is_string()) {
    lastThread = params["threadId"].get<std::string>();
  }
  return message.value("method", "");
}

void runStep(const std::string& command, const std::string& argument) {
  if (command == "when") {
    branchTaken = branchMethod == argument;
    return;
  }
  if (!branchTaken) return;
  if (command == "branch") {
    branchMethod = readRequest();
    branchTaken = false;
  } else if (command == "upgrade") {
    writeAll(acceptance(readUpgradeRequest()));
  } else if (command == "upgrade-then") {
    writeAll(acceptance(readUpgradeRequest()) + serverFrame(1, argument));
  } else if (command == "upgrade-raw") {
    readUpgradeRequest();
    writeAll(unescape(argument));
  } else if (command == "expect") {
    if (readRequest() != argument) failStep("expected " + argument);
  } else if (command == "expect-pong") {
    const Frame frame = readFrame();
    if (frame.opcode != 10 || frame.payload != argument) failStep("expected pong " + argument);
    note("pong " + frame.payload);
  } else if (command == "send") {
    writeAll(serverFrame(1, substitute(argument)));
  } else if (command == "ping") {
    writeAll(serverFrame(9, argument));
  } else if (command == "close") {
    writeAll(serverFrame(8, ""));
  } else if (command == "raw") {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < argument.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(argument.substr(i, 2), nullptr, 16)));
    }
    writeAll(bytes);
  } else if (command == "sleep") {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(argument)));
  } else if (command == "server-gone") {
    note("server gone");
    readAnyFrame();
    note("proxy ended");
    std::exit(1);
  } else if (command == "hang") {
    while (true) ::pause();
  } else if (command == "wait-for") {
    while (::access(argument.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    note("released " + std::to_string(::getppid()));
  } else if (command == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
  } else if (command == "exit") {
    std::exit(0);
  } else if (command == "exit-status") {
    std::exit(std::stoi(argument));
  } else {
    failStep("unknown step " + command);
  }
  note("did " + command);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* path = std::getenv("FAKE_APP_SERVER_LOG")) logFile.open(path, std::ios::app);
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  note("args " + args);
  if (const char* path = std::getenv("PATH")) note("PATH " + std::string(path));
  note("pid " + std::to_string(::getpid()));

  const bool queue = argc > 1 && std::string(argv[1]) == "queue";
  if (queue) {
    nlohmann::json arguments = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    note("queue-args " + arguments.dump());
  }
  std::string script;
  if (const char* file = std::getenv(queue ? "FAKE_QUEUE_SCRIPT_FILE" : "FAKE_APP_SERVER_SCRIPT_FILE")) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    script = text.str();
  } else if (const char* text = std::getenv(queue ? "FAKE_QUEUE_SCRIPT" : "FAKE_APP_SERVER_SCRIPT")) {
    script = text;
  }
  std::istringstream steps(script);
  std::string line;
  while (std::getline(steps, line)) {
    if (line.empty()) continue;
    const std::size_t space = line.find(' ');
    runStep(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
  }
  char sink[4096];
  while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
  }
  note("eof");
  return 0;
}
