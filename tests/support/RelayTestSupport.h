/*
 * Builds relay values from a few arguments, so a test can predict their ids, titles, payloads and
 * times without reading them back. The states made here take their clock and their ids from
 * testSources, and testID gives the id that source hands out at its n-th call, which lets a test
 * name a record before it exists. lastReleaseFile turns a state into the text of an older file,
 * and throwsRelayError, through its macro, checks which error case a call ends in.
 */
#pragma once
// Small builders for relay record tests: references, conversations, deterministic sources.

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "KelvoCore/Relay/RelayState.h"

namespace kelvo::relaytest {

inline json::Date date(double secondsSince2001) { return json::dateFromSecondsSinceReferenceDate(secondsSince2001); }

// An empty path becomes one under /nonexistent, so a test that needs a transcript on disk has to
// pass its own. ref(Agent::codex, "a") has the title "Title a" and the path
// "/nonexistent/kelvo-test/a.jsonl".
inline ConversationReference ref(Agent agent, const std::string& session, std::string path = {}) {
  ConversationReference r;
  r.agent = agent;
  r.sessionID = session;
  r.title = "Title " + session;
  r.transcriptPath = path.empty() ? "/nonexistent/kelvo-test/" + session + ".jsonl" : path;
  r.modifiedAt = date(100);
  return r;
}

inline ConversationReference codexRef(const std::string& session) { return ref(Agent::codex, session); }
inline ConversationReference claudeRef(const std::string& session) { return ref(Agent::claude, session); }

// An empty text counts as none given: user("m1") says "text of m1". A message that is really empty
// has to be built by hand.
inline Message user(const std::string& id, const std::string& text = "") {
  return {id, "user", text.empty() ? "text of " + id : text};
}
inline Message assistant(const std::string& id, const std::string& text = "") {
  return {id, "assistant", text.empty() ? "text of " + id : text};
}

// The ids of `messages`, in order.
inline std::vector<std::string> ids(std::span<const Message> messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.id);
  return out;
}

// The title has the form ref uses, so a conversation and a reference made with the same id agree.
inline Conversation conversation(Agent agent, const std::string& id, std::vector<Message> messages, bool busy = false,
                                 bool branches = false) {
  Conversation c;
  c.id = id;
  c.source = agent;
  c.title = "Title " + id;
  c.messages = std::move(messages);
  c.isBusy = busy;
  c.hasAmbiguousBranches = branches;
  return c;
}

// Ids "00000000-0000-4000-8000-000000000001", "…02", …; the clock starts at 1000 s and moves on
// one second per reading.
inline RelaySources testSources() {
  // Held by shared pointers so that copies of the two functions go on with one count and one
  // clock. Each call of testSources starts afresh, so two states made apart both begin at id 1 and
  // 1000 s.
  auto counter = std::make_shared<int>(0);
  auto clock = std::make_shared<double>(1000);
  return {[clock] { return date((*clock)++); },
          [counter] {
            char buffer[40];
            std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", ++*counter);
            return std::string(buffer);
          }};
}

// Must keep the format used in testSources; n counts from 1, as the counter there is raised before
// it is printed.
inline std::string testID(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
  return buffer;
}

inline RelayState stateWith(RelayRecords records) { return RelayState(std::move(records), testSources()); }

inline RelayState emptyState() { return RelayState(RelayRecords{}, testSources()); }

// The relay file of `state` as the last release wrote it: the transfers without the runs they
// carried and the marks of what the user said and where notes went, which it did not keep.
inline std::string lastReleaseFile(const RelayState& state) {
  // Works on the encoded JSON and not on the state, so whatever is not erased below stays as
  // encodeRelayState wrote it.
  json::Json file = json::Json::parse(encodeRelayState(state));
  for (const char* list : {"transfers", "initialTransfers"}) {
    if (!file.contains(list)) continue;
    for (json::Json& record : file[list]) {
      for (const char* key : {"carried", "arrivedByUser", "setAsideByUser", "overtakenBy", "noteBack", "carriedNotesOf"}) {
        record.erase(key);
      }
    }
  }
  return file.dump();
}

// Created at 10 s, before the 1000 s at which the clock of testSources starts, so it is older than
// any time read from there. initialTransfer uses 20 s.
inline RelayTransfer transfer(const std::string& id, const std::string& pairID, Agent source,
                              RelayTransfer::Status status = RelayTransfer::Status::awaitingReceipt) {
  RelayTransfer t;
  t.id = id;
  t.pairID = pairID;
  t.source = source;
  t.payload = "payload " + id;
  t.createdAt = date(10);
  t.status = status;
  return t;
}

inline RelayInitialTransfer initialTransfer(const std::string& id, ConversationReference source) {
  RelayInitialTransfer i;
  i.id = id;
  // Reads the agent before the next line moves the reference away; keep this order.
  i.destinationAgent = other(source.agent);
  i.sourceReference = std::move(source);
  i.payload = "payload " + id;
  i.createdAt = date(20);
  return i;
}

// A RelayError of another case gives a failure that names both texts. An exception of any other
// type is not caught here and passes on to the caller.
template <class F>
::testing::AssertionResult throwsRelayError(F&& run, RelayError::Case expected) {
  try {
    run();
  } catch (const RelayError& error) {
    if (error.errorCase() == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "threw \"" << error.what() << "\" instead of \""
                                         << RelayError(expected).what() << "\"";
  }
  return ::testing::AssertionFailure() << "nothing thrown, expected \"" << RelayError(expected).what() << "\"";
}

}  // namespace kelvo::relaytest

namespace kelvo {
// Readable values in failure messages.
inline void PrintTo(const RelayDraft& d, std::ostream* os) {
  *os << "{\"" << d.instruction << "\", start " << d.startMessageID.value_or("-") << ", next "
      << (d.nextTransfer ? (*d.nextTransfer ? "true" : "false") : "-") << "}";
}
// GoogleTest finds PrintTo through the namespace of the argument's type, so it stands in kelvo and
// not in relaytest.
inline void PrintTo(const RelayLinkNote& n, std::ostream* os) {
  *os << "{\"" << n.instruction << "\", revision " << n.revision << "}";
}
}  // namespace kelvo

// Expects the statement to throw a RelayError of the given case; more text may be streamed.
#define EXPECT_RELAY_ERROR(statement, expectedCase) \
  EXPECT_TRUE(::kelvo::relaytest::throwsRelayError([&] { (void)(statement); }, expectedCase))
