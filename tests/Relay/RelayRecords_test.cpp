// Speaker labels, relay errors, the records' own operations and the relay file's JSON form (also as
// the encoder that keeps the text of unchanged records writes it).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "KelvoCore/Relay/RelayFileEncoder.h"
#include "KelvoCore/Relay/RelayState.h"
#include "KelvoCore/Support/FileAccess.h"
#include "support/RelayTestSupport.h"
#include "support/TemporaryFolder.h"

using namespace kelvo;
using namespace kelvo::relaytest;
using Case = RelayError::Case;

// --- Speaker labels ---

TEST(RelaySpeakerContext, NumbersSecondConversationsOfAnAgent) {
  // label() only proposes and freeze() reserves. Without a given name, freeze() stores what
  // label() would answer at that moment, so the order of the freeze calls decides who gets the
  // plain name and who gets a number.
  RelaySpeakerContext context;
  EXPECT_EQ(context.label(codexRef("a")), "codex");
  EXPECT_EQ(context.label(claudeRef("b")), "claude");

  context.freeze(codexRef("a"));
  EXPECT_EQ(context.label(codexRef("a")), "codex");
  EXPECT_EQ(context.label(codexRef("b")), "codex 2");
  EXPECT_EQ(context.label(codexRef("c")), "codex 2") << "unfrozen labels are not reserved";
  // With "codex" and "codex 2" both reserved, the next free name for a third Codex conversation is
  // "codex 3". The Claude conversation in the next check is still "claude", since its plain name
  // has not been taken.
  context.freeze(codexRef("b"));
  EXPECT_EQ(context.label(codexRef("c")), "codex 3");
  EXPECT_EQ(context.label(claudeRef("x")), "claude");

  // Same key, another transcript path: the same conversation.
  EXPECT_EQ(context.label(ref(Agent::codex, "b", "/elsewhere/b.jsonl")), "codex 2");
}

TEST(RelaySpeakerContext, FreezeKeepsTheFirstLabel) {
  RelaySpeakerContext context;
  context.freeze(claudeRef("a"), std::string("Reviewer"));
  // A conversation that already has a label keeps it: neither another explicit name nor a call
  // without one replaces "Reviewer", and "Other" does not end up among the used labels either.
  context.freeze(claudeRef("a"), std::string("Other"));
  context.freeze(claudeRef("a"));
  EXPECT_EQ(context.label(claudeRef("a")), "Reviewer");
  EXPECT_EQ(context.frozenLabels().size(), 1u);
  EXPECT_EQ(context.usedLabels(), (std::set<std::string>{"Reviewer"}));
  // An explicit label is stored even when another conversation holds it.
  context.freeze(claudeRef("b"), std::string("Reviewer"));
  EXPECT_EQ(context.label(claudeRef("b")), "Reviewer");
  // Both frozen Claude conversations are called "Reviewer", so the plain name was never taken and
  // goes to the third.
  EXPECT_EQ(context.label(claudeRef("c")), "claude");
}

TEST(RelaySpeakerContext, ACopyChangesApartFromTheContextItCameFrom) {
  // Empty contexts are equal however they were made; copies hold the same labels until one of
  // them is changed, and equal contexts made apart compare equal.
  RelaySpeakerContext first;
  // An empty context may come from the default constructor, the two-argument constructor or
  // decoded(). If they compared unequal, records that differ only in how they were built would
  // count as changed.
  EXPECT_EQ(first, RelaySpeakerContext({}, {}));
  EXPECT_EQ(first, RelaySpeakerContext::decoded({}, {}));
  EXPECT_TRUE(first.frozenLabels().empty() && first.usedLabels().empty());
  first.freeze(codexRef("a"));
  RelaySpeakerContext second = first;
  EXPECT_EQ(second, first);
  // Changing the copy must leave the original with its one frozen and one used label. Storage
  // shared between copies has to be separated before this write, or conversation b would appear in
  // both.
  second.freeze(codexRef("b"));
  EXPECT_EQ(second.frozenLabels().size(), 2u);
  EXPECT_EQ(first.frozenLabels(), (std::map<std::string, std::string>{{"codex:a", "codex"}}));
  EXPECT_EQ(first.usedLabels(), (std::set<std::string>{"codex"}));
  EXPECT_NE(first, second);
  // Equality goes by content: this context is built apart from the first, and its constructor adds
  // "codex" to the used labels, so both sets agree although none is passed here.
  EXPECT_EQ(first, RelaySpeakerContext({{"codex:a", "codex"}}, {}));
  EXPECT_NE(first, RelaySpeakerContext());
}

TEST(RelaySpeakerContext, TakenLabelsComeFromUsedAndFrozen) {
  // "codex 2" used but "codex" free: the plain raw value is handed out.
  EXPECT_EQ(RelaySpeakerContext({}, {"codex 2"}).label(codexRef("n")), "codex");
  // A frozen conversation keeps its label even when the label is used for another reason.
  RelaySpeakerContext both({{"codex:a", "codex"}}, {"codex"});
  EXPECT_EQ(both.label(codexRef("a")), "codex");
  // The constructor records frozen labels as used.
  EXPECT_EQ(RelaySpeakerContext({{"codex:a", "codex 5"}}, {}).usedLabels(), (std::set<std::string>{"codex 5"}));
  // A decoded context whose used labels lack a frozen one still never hands it out again.
  RelaySpeakerContext decoded;
  // Unlike the constructor above, decoding leaves usedLabels as the text has it, here empty.
  // label() must therefore look at the frozen labels too; going by the used ones alone it would
  // give conversation b the name "codex" a second time.
  from_json(json::Json::parse(R"({"frozenLabels":{"codex:a":"codex"},"usedLabels":[]})"), decoded);
  EXPECT_TRUE(decoded.usedLabels().empty());
  EXPECT_EQ(decoded.label(codexRef("b")), "codex 2");
}

// --- Errors ---

TEST(RelayError, SentencesAndEquality) {
  const std::pair<Case, const char*> table[] = {
      {Case::pairNotFound, "The linked conversations could not be found."},
      {Case::pairArchived, "This link is closed. Reopen it to continue."},
      {Case::activePairExists, "A link already connects these conversations. Close it before reopening this link."},
      {Case::conversationMismatch, "The selected conversation ID does not match the loaded transcript."},
      {Case::busy, "Wait for the conversation reply to finish."},
      {Case::ambiguousBranches, "The transcript has ambiguous branches. Choose a new dedicated conversation."},
      {Case::missingCheckpoint,
       "The last transfer position was not found in the transcript. Check for history changes."},
      {Case::pendingTransfer,
       "This link has a transfer awaiting delivery confirmation. Check the destination transcript "
       "first."},
      {Case::emptyTransfer, "New messages or instructions are required."},
      {Case::transferNotFound, "The transfer record could not be found."},
      {Case::destinationAlreadyExisted,
       "This conversation existed before the initial copy. Select the newly created destination "
       "conversation."},
      {Case::invalidLink, "Couldn't verify the conversations and connections in this link."},
      {Case::duplicateLinkConversation, "This conversation is already in the link."},
      {Case::unsupportedAdjacentAgents,
       "Links currently alternate between Codex and Claude. Conversations from the same app cannot "
       "be adjacent."},
      {Case::linkCapacity, "A link currently supports up to three conversations."},
  };
  // what() and errorDescription() must give the same sentence for each case, so a change of
  // wording has to reach both and this table.
  for (const auto& [errorCase, sentence] : table) {
    EXPECT_STREQ(RelayError(errorCase).what(), sentence);
    EXPECT_EQ(RelayError(errorCase).errorDescription(), sentence);
  }
  EXPECT_EQ(RelayError(Case::busy), RelayError(Case::busy));
  // A busy conversation is said by its agent.
  EXPECT_STREQ(RelayError::busy(Agent::codex).what(), "Wait for Codex to finish its reply.");
  // The sentence names the agent, but equality goes by the case: the check after this one holds an
  // error made for Claude equal to the plain busy error, so code that compares errors need not
  // know the agent.
  EXPECT_STREQ(RelayError::busy(Agent::claude).what(), "Wait for Claude to finish its reply.");
  EXPECT_EQ(RelayError::busy(Agent::claude), RelayError(Case::busy));
  EXPECT_FALSE(RelayError(Case::pendingTransfer) == RelayError(Case::pairNotFound));
  // Equal errors must have equal hashes, or a lookup in an unordered container would miss them.
  EXPECT_EQ(std::hash<RelayError>()(RelayError(Case::busy)), std::hash<RelayError>()(RelayError(Case::busy)));
}

// --- Records ---

TEST(RelayRecords, PairSpeakerLabels) {
  // Without a speaker context the pair falls back to the agents' plain names.
  RelayPair plain("P", codexRef("c"), claudeRef("k"));
  EXPECT_EQ(plain.speakerLabel(Agent::codex), "codex");
  EXPECT_EQ(plain.speakerLabel(Agent::claude), "claude");
  EXPECT_EQ(plain.endpoint(Agent::claude).sessionID, "k");

  // Another Codex conversation already holds "codex" in this context, so the pair's own side is
  // answered with "codex 2". The pair's conversation itself is not frozen, and asking must not add
  // it.
  RelayPair crowded("P", codexRef("c"), claudeRef("k"), RelaySpeakerContext({{"codex:other", "codex"}}, {}));
  EXPECT_EQ(crowded.speakerLabel(Agent::codex), "codex 2");
  EXPECT_EQ(crowded.speakerContext->frozenLabels().size(), 1u) << "reading a label freezes nothing";
}

TEST(RelayRecords, InitialTransferSpeakerLabels) {
  auto initial = initialTransfer("I", codexRef("src"));
  // The source, by key, whatever its path; the context is not consulted for it.
  initial.speakerContext = RelaySpeakerContext({{"codex:src", "codex 9"}, {"claude:d", "Lead"}}, {});
  EXPECT_EQ(initial.speakerLabel(ref(Agent::codex, "src", "/other/path.jsonl")), "codex");
  // The assistant label takes precedence for the source. Before it is set the answer is the plain
  // "codex", even though the context holds "codex 9" for that key; other conversations still go by
  // the context, as "Lead" shows.
  initial.assistantLabel = "codex 2";
  EXPECT_EQ(initial.speakerLabel(codexRef("src")), "codex 2");
  EXPECT_EQ(initial.speakerLabel(claudeRef("d")), "Lead");
  initial.speakerContext.reset();
  EXPECT_EQ(initial.speakerLabel(claudeRef("d")), "claude");
  // The assistant label "codex 2" belongs to the source alone. Another Codex conversation does not
  // inherit it and, with the context gone, gets the plain name.
  EXPECT_EQ(initial.speakerLabel(codexRef("another")), "codex");
}

TEST(RelayRecords, EqualityCoversOptionalFields) {
  auto a = transfer("T", "P", Agent::codex);
  auto b = a;
  EXPECT_EQ(a, b);
  b.retryable = false;
  EXPECT_NE(a, b);
  // An absent flag and a false one are different values. The file keeps them apart as well, since
  // an absent member is left out and false is written, so equality that merged them would miss a
  // change that alters the text.
  RelayDraft d1{"x", std::nullopt, std::nullopt};
  RelayDraft d2{"x", std::nullopt, false};
  EXPECT_NE(d1, d2);
}

// --- The relay file ---

namespace { namespace KELVO_UNITY_ID {

// Small enough to be compared with a text written out by hand. The times 0, 0.5 and 12.25 are
// exact in binary, so their decimal form has no rounding in it, and the optional members left
// unset show that nothing is written for them.
RelayRecords smallRecords() {
  RelayRecords r;
  auto codex = ref(Agent::codex, "c1", "/t/c1.jsonl");
  codex.title = "A";
  codex.modifiedAt = date(0);
  auto claude = ref(Agent::claude, "k1", "/t/k1.jsonl");
  claude.title = "B";
  claude.modifiedAt = date(0.5);
  r.pairs.emplace_back("P1", codex, claude);
  auto t = transfer("T1", "P1", Agent::codex, RelayTransfer::Status::received);
  t.payload = "me: hi";
  t.sourceThrough = "m2";
  t.createdAt = date(12.25);
  t.receivedMessageID = "r1";
  t.deliveryMode = RelayDeliveryMode::copied;
  t.retryable = false;
  r.transfers.push_back(t);
  r.checkpoints["P1:codex"] = "m2";
  r.drafts["P1:claude"] = RelayDraft{"hi", std::nullopt, true};
  return r;
}

// Every record type with every optional member present.
RelayRecords fullRecords() {
  RelayRecords r;
  auto codex = codexRef("c1");
  codex.workingDirectory = "/work";
  codex.desktopSessionID = "unused";
  auto claude = claudeRef("k1");
  claude.desktopSessionID = "local_0D6A1E0C-7E0B-4C52-9C3A-1F7E2B4A5D6C";
  // "claude" is given as a used label without a conversation that holds it, next to two frozen
  // ones. The round trip thus has to keep used labels that cannot be worked out again from the
  // frozen ones.
  RelaySpeakerContext context({{"codex:c1", "codex"}, {"claude:k1", "claude 2"}}, {"claude"});
  RelayPair pair("P1", codex, claude, context);
  // A negative time, before the reference date, must survive reading and writing with its sign and
  // fraction.
  pair.archivedAt = date(-3.5);
  r.pairs.push_back(pair);

  RelayTransfer t = transfer("T1", "P1", Agent::claude, RelayTransfer::Status::received);
  t.instruction = "Review \"this\"\n";
  t.payload = "Review\n\nclaude: ünïcødé ✓";
  t.sourceThrough = "m9";
  t.destinationBefore = "d3";
  t.createdAt = date(787654321.125);
  t.receivedMessageID = "d4";
  t.startMessageID = "m5";
  t.deliveryMode = RelayDeliveryMode::submitted;
  t.retryable = true;
  t.assistantLabel = "claude 2";
  // This is 2^53 + 1. Passed through a double it would come back as 9007199254740992, so the
  // revision has to stay an integer all the way through the parser and the writer.
  t.sourceNoteRevision = 9007199254740993;  // beyond double precision
  // The first run has no third member and the second has an empty first one. An empty string is
  // written as "from":"" while an absent optional is left out, so the two cases must not be
  // treated alike.
  t.carried = {RelayMessageRun{"m5", "m6", std::nullopt}, RelayMessageRun{"", "m9", "m7"}};
  t.arrivedByUser = true;
  r.transfers.push_back(t);
  // Set aside by the user, its note back in the draft, having carried again an older one's.
  RelayTransfer aside = transfer("T2", "P1", Agent::claude, RelayTransfer::Status::setAside);
  aside.setAsideAt = date(787654400);
  aside.setAsideByUser = true;
  aside.noteBack = RelayTransfer::NoteBack::added;
  aside.carriedNotesOf = {"T0"};
  r.transfers.push_back(aside);

  r.checkpoints["P1:claude"] = "m9";
  r.incomingStarts["P1:codex"] = "x1";

  // The source reference is the same Codex conversation as the pair's, and the context is shared
  // with the pair and the link. Each record writes its own full copy, so a reader needs no other
  // record to decode one.
  RelayInitialTransfer i = initialTransfer("I1", codex);
  i.instruction = "go";
  i.sourceThrough = "m1";
  i.startMessageID = "m0";
  i.existingDestinationIDs = {"claude:old1", "claude:old2"};
  i.deliveryMode = RelayDeliveryMode::submitted;
  i.boundPairID = "P1";
  i.retryable = false;
  i.nextInstruction = "next";
  i.nextStartMessageID = "m2";
  i.speakerContext = context;
  i.assistantLabel = "codex";
  i.linkAttachment = RelayLinkAttachment{"P0", RelayLinkEnd::leading};
  i.sourceNoteRevision = -2;
  i.carried = {RelayMessageRun{"m0", "m1", std::nullopt}};
  r.initialTransfers.push_back(i);

  r.drafts["P1:codex"] = RelayDraft{"draft", "m7", false};

  RelayLink link;
  link.id = "L1";
  link.conversations = {claude, codex};
  link.pairIDs = {"P1"};
  link.speakerContext = context;
  link.archivedAt = date(-3.5);
  link.sourceNotes["codex:c1"] = RelayLinkNote{"note", 4};
  r.links.push_back(link);
  return r;
}

// The records are returned by value, so they outlive the state they were decoded into, which ends
// with this statement. A DecodingError passes through to the caller.
RelayRecords decodeRecords(const std::string& text) { return decodeRelayState(text, testSources()).records(); }

TEST(RelayStateFile, GoldenCompactText) {
  // Pins the exact text: the order of the members, no white space, numbers without needless
  // decimals, and all seven collections even when they are empty. An edit that moves a member or
  // writes an absent optional shows up here although reading would still work.
  const std::string golden = R"({"pairs":[{"id":"P1","codex":{"agent":"codex","sessionID":"c1","title":"A",)"
                             R"("transcriptPath":"/t/c1.jsonl","modifiedAt":0},"claude":{"agent":"claude",)"
                             R"("sessionID":"k1","title":"B","transcriptPath":"/t/k1.jsonl","modifiedAt":0.5}}],)"
                             R"("transfers":[{"id":"T1","pairID":"P1","source":"codex","payload":"me: hi",)"
                             R"("instruction":"","sourceThrough":"m2","createdAt":12.25,"status":"received",)"
                             R"("receivedMessageID":"r1","deliveryMode":"copied","retryable":false}],)"
                             R"("checkpoints":{"P1:codex":"m2"},"incomingStarts":{},"initialTransfers":[],)"
                             R"("drafts":{"P1:claude":{"instruction":"hi","nextTransfer":true}},"links":[]})";
  EXPECT_EQ(encodeRelayState(stateWith(smallRecords())), golden);
  // Written without the run its transfer carried, as the last release wrote it: read with the run.
  RelayRecords read = smallRecords();
  // Reading fills in the run from the transfer's own sourceThrough: it ends at "m2", and its start
  // is left empty because the file does not say where it began. That makes the records read differ
  // from those written.
  read.transfers[0].carried = {RelayMessageRun{"", "m2", std::nullopt}};
  EXPECT_EQ(decodeRecords(golden), read);
  EXPECT_EQ(encodeRelayState(emptyState()), R"({"pairs":[],"transfers":[],"checkpoints":{},"incomingStarts":{},)"
                                            R"("initialTransfers":[],"drafts":{},"links":[]})");
}

TEST(RelayStateFile, RoundTripsEveryRecordAndOptionalMember) {
  const auto records = fullRecords();
  const std::string text = encodeRelayState(stateWith(records));
  const auto back = decodeRecords(text);
  // T2 is written with the status "received" but has to come back as set aside, so the reader must
  // tell it from T1 by the members written along with it.
  EXPECT_EQ(back, records);
  // Encoding what was read must give the same text again, which would also catch a member that
  // reads back equal but is written in another form.
  EXPECT_EQ(encodeRelayState(stateWith(back)), text);
  // Members in declared order, optional ones included.
  EXPECT_NE(text.find(R"("assistantLabel":"claude 2","sourceNoteRevision":9007199254740993,)"
                      R"("carried":[{"from":"m5","through":"m6"},{"from":"","through":"m9","after":"m7"}],"arrivedByUser":true})"),
            std::string::npos);
  // Set aside: written as received for older readers, with what this version keeps of it.
  EXPECT_NE(text.find(R"("status":"received","setAsideAt":787654400,"setAsideByUser":true,"noteBack":"added",)"
                      R"("carriedNotesOf":["T0"]})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("linkAttachment":{"anchorPairID":"P0","end":"leading"},"sourceNoteRevision":-2)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("archivedAt":-3.5,"sourceNotes":{"codex:c1":{"instruction":"note","revision":4}})"),
            std::string::npos);
}

// Every file reads back as it was read: also one whose transfers share an id, each marked by an
// earlier release as taken back while it waited, and marks that belong to another state.
TEST(RelayStateFile, WhatIsReadIsWhatIsWritten) {
  // The status says awaiting while the mark says taken back. Read as still awaiting, this transfer
  // would count as pending, which the check in the loop below refuses.
  const std::string waiting = R"({"id":"T","pairID":"P1","source":"codex","payload":"codex: one","instruction":"n",)"
                              R"("createdAt":10,"status":"awaitingReceipt","deliveryMode":"copied","takenBack":true})";
  // It has the same id as the waiting one, and it carries the marks of a transfer set aside
  // although there is no setAsideAt and the status is received.
  const std::string received = R"({"id":"T","pairID":"P1","source":"codex","payload":"codex: two","instruction":"",)"
                               R"("createdAt":11,"status":"received","receivedMessageID":"k1","noteBack":"held",)"
                               R"("setAsideByUser":true,"takenBack":true})";
  // Takes the encoded text up to the comma before "transfers", which leaves an opening brace and
  // the pairs list. The closing brace is missing on purpose: each round adds its own transfers and
  // then the brace.
  const std::string pair = encodeRelayState(stateWith(smallRecords())).substr(0, encodeRelayState(stateWith(smallRecords())).find(",\"transfers\""));
  for (const std::string& transfers : {"[" + waiting + "," + waiting + "]", "[" + waiting + "," + received + "]"}) {
    SCOPED_TRACE(transfers);
    const std::string file = pair + R"(,"transfers":)" + transfers + "}";
    const RelayState read = decodeRelayState(file, testSources());
    for (const RelayTransfer& t : read.transfers()) {
      EXPECT_FALSE(t.takenBack);
      EXPECT_FALSE(t.isPending());
    }
    // The written text is compared with the next writing and not with the file above, because the
    // first reading may settle the marks. From then on nothing may change: the same records and
    // the same text.
    const std::string written = encodeRelayState(read);
    const RelayState again = decodeRelayState(written, testSources());
    EXPECT_EQ(again.records(), read.records());
    EXPECT_EQ(encodeRelayState(again), written);
  }
}

TEST(RelayStateFile, KeptTextsWriteWhatAWholeEncodingWrites) {
  // One encoder across a run of edits, as the model saves them: every text equals the whole
  // encoding of the same records, and a draft edit encodes only that draft again.
  RelayRecords r = fullRecords();
  // fullRecords() already holds a T2, so the list now has two transfers with that id. A kept text
  // that was looked up by id alone would write one of them twice. The payloads add quotes, a
  // backslash, a tab and characters of several bytes, which the encoder must write just as the
  // whole encoding does.
  for (int n = 2; n <= 4; ++n) {
    auto t = transfer("T" + std::to_string(n), "P1", Agent::codex, RelayTransfer::Status::received);
    t.payload = "me: question " + std::to_string(n) + "\n\"quoted\" \\ tab\t日本語";
    r.transfers.push_back(t);
  }
  RelayFileEncoder encoder;
  // The lambda holds r and the encoder by reference: each call encodes the records as they are at
  // that step, with the texts kept from the steps before. The steps therefore build on each other
  // and cannot be reordered freely.
  const auto expectSame = [&](const char* step) {
    SCOPED_TRACE(step);
    const RelayState state = stateWith(r);
    EXPECT_EQ(encoder.encode(state), encodeRelayState(state));
  };
  expectSame("first save");
  // Nothing has been kept before the first save, so nothing can be reused.
  EXPECT_EQ(encoder.reusedLastTime(), 0u);

  r.drafts["P1:codex"].instruction += "x";
  expectSame("a keystroke in a note");
  // Comparing the texts alone would also pass for an encoder that writes everything anew each
  // time. The count shows that the keystroke cost the encoding of one record and that the others
  // were reused.
  EXPECT_EQ(encoder.encodedLastTime(), 1u);
  EXPECT_GT(encoder.reusedLastTime(), 5u);

  // Its key comes before the one already there, so the older draft moves to a later place and the
  // new text has to be put in front of a kept one.
  r.drafts["A0:claude"] = RelayDraft{"sorts first", std::nullopt, std::nullopt};
  r.drafts["P1:claude\xff"] = RelayDraft{"bad \xc3 UTF-8", "m\xfe", true};  // written with U+FFFD
  expectSame("new drafts, one with bytes that are not UTF-8");
  r.transfers[1].status = RelayTransfer::Status::awaitingReceipt;
  // These are the first two bytes of a three-byte character, so the payload ends in the middle of
  // one. The changed transfer stands between others whose texts should be kept.
  r.transfers[1].payload += "\xe2\x82";
  expectSame("a transfer changed in the middle");
  // With the first one gone, each remaining transfer stands one place earlier. A kept text must
  // not be written for whatever now stands at its old place.
  r.transfers.erase(r.transfers.begin());
  r.transfers.push_back(transfer("T9", "P1", Agent::claude));
  expectSame("the first transfer removed, one appended");
  r.checkpoints.erase("P1:claude");
  r.checkpoints["P1:codex"] = "m10";
  r.incomingStarts["P1:claude"] = "s1";
  expectSame("checkpoints and starts");
  r.pairs.edit(0).archivedAt.reset();
  r.links[0].sourceNotes["codex:c1"].revision += 1;
  r.initialTransfers[0].retryable = true;
  expectSame("a pair restored, a note revised, an initial transfer changed");
  const RelayRecords before = r;
  // Emptying all the collections and filling them again checks that kept texts are neither written
  // for records that are gone nor wrongly matched when the records return.
  r = RelayRecords{};
  expectSame("everything gone");
  r = before;
  expectSame("everything back");
}

TEST(RelayStateFile, KeptTextsOfManyPairsWriteWhatAWholeEncodingWrites) {
  // Enough pairs that their kept texts span several packed blocks; a change encodes only the
  // pairs it changed, wherever they sit.
  RelayRecords r;
  for (int n = 0; n < 150; ++n) {
    auto codex = codexRef("c" + std::to_string(n));
    codex.title = "Conversation " + std::to_string(n) + " \"quoted\" 日本語";
    r.pairs.emplace_back("P" + std::to_string(n), codex, claudeRef("k" + std::to_string(n)));
  }
  RelayFileEncoder encoder;
  // Besides the text, each step states how many records had to be encoded. `packing` is handed to
  // encode() and stays off unless a step asks for it, so both ways of keeping the texts are used.
  const auto expectEncoded = [&](const char* step, std::size_t encoded, bool packing = false) {
    SCOPED_TRACE(step);
    const RelayState state = stateWith(r);
    EXPECT_EQ(encoder.encode(state, packing), encodeRelayState(state));
    EXPECT_EQ(encoder.encodedLastTime(), encoded);
  };
  expectEncoded("first save", 150);
  // Packed, the texts take a fraction of their size, and read back the same.
  const std::size_t loose = encoder.keptPairBytes();
  encoder.pack();
  EXPECT_LT(encoder.keptPairBytes(), loose / 4);
  // The one record encoded is the new draft. All 150 pairs are still reused, now from packed
  // texts.
  r.drafts["P7:codex"] = RelayDraft{"note", std::nullopt, std::nullopt};
  expectEncoded("a keystroke in a note", 1);
  // The pairs at 100 and 0 lie far apart, so two changes in one save reach different blocks, and
  // just those two are encoded. The title with a stray byte also has to come out as the whole
  // encoding writes it.
  r.pairs.edit(100).archivedAt = date(4);
  r.pairs.edit(0).claude.title = "bad \xc3 UTF-8";
  expectEncoded("a pair in the first and one in the middle block", 2, true);
  r.pairs.push_back(RelayPair("P150", codexRef("c150"), claudeRef("k150")));
  expectEncoded("one appended to the last block", 1);
  encoder.pack();
  while (r.pairs.size() > 128) r.pairs.pop_back();
  // Of 151 pairs the last 23 are dropped, which leaves 128. The rest stand where they stood, so
  // nothing is encoded, although the packed texts now reach further than the list.
  expectEncoded("the last block gone", 0);
  r.pairs.erase(r.pairs.begin() + 120);
  // After the removal at 120, the pairs that stood at 121 to 127 have moved to 120 to 126. Those
  // seven are encoded again, and the 120 pairs in front of them are reused.
  expectEncoded("one removed near the end", 7);
  const RelayRecords before = r;
  r = RelayRecords{};
  expectEncoded("everything gone", 0);
  r = before;
  // 127 pairs are left after the removal, 128 - 1, and the draft for P7 is the one added.
  // Everything is new again, because the save of empty records dropped the kept texts.
  expectEncoded("everything back", 127 + 1, true);  // and the draft
  EXPECT_LT(encoder.keptPairBytes(), loose / 4);
}

TEST(RelayStateFile, ReadingListsWhileParsingReadsWhatTheWholeDocumentHolds) {
  // The lists are read element by element as the text is parsed; the records, or the first
  // failure, are those of a reading of the whole parsed document.
  const std::string pair =
      R"({"id":"P","codex":{"agent":"codex","sessionID":"c","title":"t","transcriptPath":"/c","modifiedAt":2},)"
      R"("claude":{"agent":"claude","sessionID":"k","title":"t","transcriptPath":"/k","modifiedAt":1}})";
  const std::string transfer =
      R"({"id":"T","pairID":"P","source":"codex","payload":"p","instruction":"","createdAt":0,)"
      R"("status":"awaitingReceipt"})";
  // It has an id and nothing else that a pair needs. Together with badTransfer it makes files with
  // two faults, where the failure reported must be the one that the fixed order of the collections
  // reaches first.
  const std::string badPair = R"({"id":"Q"})";
  const std::string badTransfer = R"({"id":"U","source":"nobody"})";
  const std::string files[] = {
      "{\"pairs\":[" + pair + "," + pair + "],\"transfers\":[" + transfer + "],\"links\":[]}",
      "{\"pairs\":[" + pair + "],\"pairs\":null}",                          // a later member replaces an earlier one
      "{\"pairs\":null,\"pairs\":[" + pair + "]}",                          //
      "{\"pairs\":[" + pair + "],\"pairs\":[]}",                            //
      "{\"pairs\":{\"P\":" + pair + "}}",                                   // not an array
      "{\"pairs\":[" + pair + ",1]}",                                       // an element that is not an object
      "{\"pairs\":[[" + pair + "]]}",                                       //
      "{\"transfers\":[" + badTransfer + "],\"pairs\":[" + badPair + "]}",  // pairs are read first
      "{\"pairs\":[" + badPair + "," + pair + "],\"links\":[" + badPair + "]}",
      "{\"checkpoints\":{\"P:codex\":[1]},\"transfers\":[" + badTransfer + "]}",  // and transfers before checkpoints
      "{\"pairs\":[" + pair + "],\"initialTransfers\":5,\"drafts\":{\"P:codex\":{\"instruction\":\"x\"}}}",
      "[" + pair + "]",
  };
  // Turns either ending into a string, the encoded records or "failed: " with the message. One
  // comparison then covers both, and a failure has to agree in its wording, not just in being a
  // failure.
  const auto outcome = [](const std::function<RelayRecords()>& read) {
    try {
      return encodeRelayState(stateWith(read()));
    } catch (const std::exception& failure) {
      return std::string("failed: ") + failure.what();
    }
  };
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    const std::string whole = outcome([&] {
      RelayRecords records;
      // This is the reference: the text is parsed into a complete document first and only then
      // decoded, so repeated members have already been settled by the parser.
      from_json(json::Json::parse(text), records);
      return records;
    });
    EXPECT_EQ(outcome([&] { return decodeRelayState(text).records(); }), whole);
  }
  // A text that is not JSON is refused as such, whatever its records held before the fault.
  EXPECT_THROW(
      {
        try {
          // The bad pair comes before the point where the text breaks off. A reader that threw at
          // the first bad element would blame the pair, so the failure has to be held back until
          // the text is known to be JSON.
          decodeRelayState("{\"pairs\":[" + badPair + "],\"transfers\":[");
        } catch (const json::DecodingError& failure) {
          EXPECT_TRUE(std::string(failure.what()).starts_with("not JSON: "));
          // Thrown again so that EXPECT_THROW outside still sees the exception after its message
          // has been checked.
          throw;
        }
      },
      json::DecodingError);
}

TEST(RelayStateFile, AFileReadPieceByPieceReadsAsItsWholeText) {
  // Read as it is decoded, a file gives the records, or the failure, that its whole text gives
  // once read: a file over the limit or one that is not a regular file is refused as a whole read
  // refuses it, before anything about its text.
  RelayRecords many;
  for (int n = 0; n < 1200; ++n) {
    many.pairs.emplace_back("P" + std::to_string(n), codexRef("c" + std::to_string(n)),
                            claudeRef("k" + std::to_string(n)));
  }
  const std::string large = encodeRelayState(stateWith(many));
  // 3 times 65,536 is 196,608 bytes. If the records ever encode to less, the cases below would no
  // longer cross several pieces and would prove little, so the test stops here.
  ASSERT_GT(large.size(), 3u * 65'536) << "spans several pieces";
  test::TemporaryFolder folder;
  const struct {
    // The limit belongs to the case, because the size and the text can both be at fault. The last
    // case has more than 5 bytes and is not JSON either; the refusal has to be about its size.
    std::string text;
    std::size_t limit;
  } cases[] = {
      {large, 1 << 20},
      {large.substr(0, 65'536) + "]", 1 << 20},  // cut short at the end of a piece
      {large + "x", 1 << 20},
      {"", 1 << 20},
      {large, 200'000},                // over the limit
      {"{\"pairs\":[]} not JSON", 5},  // over the limit and not JSON
  };
  const auto outcome = [](const std::function<RelayState()>& read) {
    try {
      return encodeRelayState(read());
    } catch (const std::exception& failure) {
      return std::string("failed: ") + failure.what();
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    const std::string path = folder.write("relay-state.json", c.text);
    // Both sides get the same path and limit. The one reads and decodes in pieces, the other reads
    // the whole file first, and their results or their failure messages must be equal.
    EXPECT_EQ(outcome([&] { return readRelayStateFile(path, c.limit, testSources()); }),
              outcome([&] { return decodeRelayState(files::readRegularFile(path, c.limit), testSources()); }));
  }
  // A named pipe is a file that exists but is not a regular one. A plain blocking open for reading
  // would wait for a writer that never comes, so the reader has to refuse it without getting
  // stuck.
  ASSERT_EQ(::mkfifo((folder / "fifo.json").c_str(), 0600), 0);
  EXPECT_THROW(readRelayStateFile(folder / "fifo.json", 1 << 20), std::filesystem::filesystem_error);
}

TEST(RelayStateFile, AbsentOptionalsAreLeftOutAndReadBack) {
  // A pair without archivedAt and speakerContext reads as active without context, and is
  // written back without the two members; null optionals read as absent.
  const std::string text =
      R"({"pairs":[{"claude":{"agent":"claude","sessionID":"k","title":"t","transcriptPath":"/k",)"
      R"("modifiedAt":1,"workingDirectory":null},"id":"P","archivedAt":null,"speakerContext":null,)"
      R"("codex":{"agent":"codex","sessionID":"c","title":"t","transcriptPath":"/c","modifiedAt":2}}],)"
      R"("transfers":[{"id":"T","pairID":"P","source":"codex","payload":"p","instruction":"",)"
      R"("createdAt":0,"status":"awaitingReceipt","deliveryMode":null,"retryable":null}]})";
  // In this text "claude" stands before "id", and "codex" comes last. Reading goes by name and not
  // by place; the last check of the test shows that writing restores the declared order.
  const auto records = decodeRecords(text);
  ASSERT_EQ(records.pairs.size(), 1u);
  EXPECT_TRUE(records.pairs[0].isActive());
  EXPECT_FALSE(records.pairs[0].speakerContext);
  EXPECT_FALSE(records.pairs[0].claude.workingDirectory);
  EXPECT_FALSE(records.transfers[0].deliveryMode);
  EXPECT_EQ(records.transfers[0].createdAt, date(0));
  // A time of 0 is a real value, the reference date itself, and must not be taken for an absent
  // one.
  EXPECT_EQ(json::secondsSinceReferenceDate(records.transfers[0].createdAt), 0.0);
  const std::string written = encodeRelayState(stateWith(records));
  EXPECT_EQ(written.find("archivedAt"), std::string::npos);
  EXPECT_EQ(written.find("speakerContext"), std::string::npos);
  // Absent members are left out rather than written as null. Nothing in the fixture's own strings
  // contains that word, so one search over the whole text is enough.
  EXPECT_EQ(written.find("null"), std::string::npos);
  EXPECT_NE(written.find(R"("id":"P","codex":)"), std::string::npos) << written;
}

TEST(RelayStateFile, ToleratedFilesRead) {
  const std::pair<const char*, std::string> table[] = {
      {"empty object", "{}"},
      {"all null", R"({"pairs":null,"transfers":null,"checkpoints":null,"incomingStarts":null,)"
                   R"("initialTransfers":null,"drafts":null,"links":null})"},
      {"white space and unknown members", " {\n \"version\": 3, \"pairs\" : [ ],\t\"extra\":{\"x\":[1,2]} }\n"},
  };
  // A missing collection, a null one and an empty one all read as empty, and members that the
  // reader does not know are passed over whatever they hold.
  for (const auto& [name, text] : table) {
    EXPECT_EQ(decodeRecords(text), RelayRecords{}) << name;
  }
  // Unknown members inside records are ignored and gone after the next save.
  const std::string withUnknown =
      R"({"drafts":{"P:codex":{"instruction":"x","colour":"blue"}},"links":[{"id":"L",)"
      R"("conversations":[],"pairIDs":[],"speakerContext":{"frozenLabels":{},"usedLabels":[],)"
      R"("note":1},"sourceNotes":{},"future":true}]})";
  // The unknown members sit at three depths: in a draft, in a link and in the link's speaker
  // context. None of them may stop the reading.
  const auto records = decodeRecords(withUnknown);
  EXPECT_EQ(records.drafts.at("P:codex").instruction, "x");
  ASSERT_EQ(records.links.size(), 1u);
  EXPECT_TRUE(records.links[0].sourceNotes.empty());
  const auto written = encodeRelayState(stateWith(records));
  EXPECT_EQ(written.find("colour"), std::string::npos);
  EXPECT_EQ(written.find("future"), std::string::npos);
  // Only pairs present: the other six collections are empty.
  const auto onlyPairs =
      decodeRecords(R"({"pairs":[{"id":"P","codex":{"agent":"codex","sessionID":"c","title":"","transcriptPath":"/c",)"
                    R"("modifiedAt":0},"claude":{"agent":"claude","sessionID":"k","title":"","transcriptPath":"/k",)"
                    R"("modifiedAt":0}}]})");
  EXPECT_EQ(onlyPairs.pairs.size(), 1u);
  EXPECT_TRUE(onlyPairs.transfers.empty() && onlyPairs.links.empty() && onlyPairs.drafts.empty());
}

// The pairs are decoded one by one while the file is parsed; what is read or refused is what a
// decoding of the whole document gives.
TEST(RelayStateFile, PairsReadOneByOneAsTheWholeDocumentReads) {
  RelayRecords only;
  only.pairs = fullRecords().pairs;
  const std::string whole = encodeRelayState(stateWith(only));  // {"pairs":[…],"transfers":[],…}
  // The text before the list, {"pairs":, is 9 characters long, so position 9 is the opening
  // bracket. Taking 9 off the position of the comma before "transfers" as well gives the length up
  // to the closing bracket, and the result is the bare array.
  const std::string pairs = whole.substr(9, whole.find(R"(,"transfers":)") - 9);
  ASSERT_EQ(decodeRecords(R"({"pairs":)" + pairs + "}").pairs, fullRecords().pairs);
  // The inner "pairs" belongs to an unknown member and holds an element that would be refused.
  // Only a list at the top level counts, so a reader that watches for the name must also watch the
  // depth.
  EXPECT_EQ(decodeRecords(R"({"pairs":)" + pairs + R"(,"extra":{"pairs":[1]}})").pairs, fullRecords().pairs);
  // The last "pairs" member wins, as it does in the parsed document; null reads as none.
  EXPECT_TRUE(decodeRecords(R"({"pairs":[1],"pairs":[]})").pairs.empty());
  EXPECT_TRUE(decodeRecords(R"({"pairs":)" + pairs + R"(,"pairs":null})").pairs.empty());
  // The first list would be refused by itself, but the second replaces it. The failure noted for
  // the first has to be dropped together with it.
  EXPECT_EQ(decodeRecords(R"({"pairs":[1],"pairs":)" + pairs + "}").pairs, fullRecords().pairs);
  // A bad pair refuses the file; a text that is not JSON is refused as such even after a bad pair.
  const std::string refused[] = {R"({"pairs":[1]})", R"({"pairs":[[]]})", R"({"pairs":[null]})",
                                 R"({"pairs":[{"id":"P"}]})", R"({"pairs":)" + pairs + R"(,"pairs":{}})"};
  // The last text has a good list followed by an object under the same name. The good list must
  // not save it, because the later member is the one that counts.
  for (const std::string& text : refused) EXPECT_THROW(decodeRecords(text), json::DecodingError) << text;
  try {
    decodeRecords(R"({"pairs":[1],)");
    // Reached only if the text was accepted; without this line the test would pass when nothing is
    // thrown, since the check stands in the handler.
    ADD_FAILURE() << "read";
  } catch (const json::DecodingError& error) {
    EXPECT_TRUE(std::string_view(error.what()).starts_with("not JSON")) << error.what();
  }
}

TEST(RelayStateFile, DamagedFilesFailWhole) {
  // Ends without its closing brace so that a row can add members. Where a row adds one that is
  // already there, such as a null payload, the later one counts.
  const std::string transferOK =
      R"({"id":"T","pairID":"P","source":"codex","payload":"p","instruction":"","createdAt":0,)"
      R"("status":"awaitingReceipt")";
  // Left open like the transfer above, and without deliveryMode, which this record requires.
  // Closed as it stands, it is the row for the missing mode; the other rows add the mode and then
  // their own fault.
  const std::string initialOK =
      R"({"id":"I","sourceReference":{"agent":"codex","sessionID":"c","title":"","transcriptPath":"/c",)"
      R"("modifiedAt":0},"destinationAgent":"claude","payload":"p","instruction":"",)"
      R"("existingDestinationIDs":[],"createdAt":0)";
  // Stops before sourceNotes and leaves the link, the list and the document open. Each row
  // supplies the rest, and a link without that member is itself one of the faults.
  const std::string linkHead =
      R"({"links":[{"id":"L","conversations":[],"pairIDs":[],"speakerContext":{"frozenLabels":{},"usedLabels":[]})";
  // Sanity: the well-formed bases read.
  EXPECT_NO_THROW(decodeRecords(R"({"transfers":[)" + transferOK + "}]}"));
  // The bases are read once without a fault. If one of them were wrong, the rows built on it would
  // be refused for that reason and would show nothing about their own fault.
  EXPECT_NO_THROW(decodeRecords(R"({"initialTransfers":[)" + initialOK + R"(,"deliveryMode":"copied"}]})"));
  EXPECT_NO_THROW(decodeRecords(linkHead + R"(,"sourceNotes":{}}]})"));

  // Each row has a single fault, and one is enough to refuse the whole file. The types are strict:
  // 3.0 is no revision though it equals 3, 1 is no flag, and 9223372036854775808 is 2^63, one more
  // than a signed 64-bit integer holds.
  const std::pair<const char*, std::string> table[] = {
      {"not JSON", "{\"pairs\":["},
      {"top level array", "[]"},
      {"top level null", "null"},
      {"top level string", "\"{}\""},
      {"collection of wrong type", R"({"pairs":{}})"},
      {"dictionary of wrong type", R"({"checkpoints":[]})"},
      {"checkpoint value not a string", R"({"checkpoints":{"P:codex":1}})"},
      {"record not an object", R"({"transfers":[1]})"},
      {"record null", R"({"transfers":[null]})"},
      {"missing required member", R"({"transfers":[{"id":"T"}]})"},
      {"required member null", R"({"transfers":[)" + transferOK + R"(,"payload":null}]})"},
      {"unknown status", R"({"transfers":[{"id":"T","pairID":"P","source":"codex","payload":"p",)"
                         R"("instruction":"","createdAt":0,"status":"sent"}]})"},
      {"unknown agent", R"({"transfers":[{"id":"T","pairID":"P","source":"gemini","payload":"p",)"
                        R"("instruction":"","createdAt":0,"status":"received"}]})"},
      {"unknown delivery mode", R"({"transfers":[)" + transferOK + R"(,"deliveryMode":"mailed"}]})"},
      {"enumeration in other case", R"({"transfers":[)" + transferOK + R"(,"deliveryMode":"Copied"}]})"},
      {"retryable as number", R"({"transfers":[)" + transferOK + R"(,"retryable":1}]})"},
      {"retryable as string", R"({"transfers":[)" + transferOK + R"(,"retryable":"true"}]})"},
      {"revision with fraction", R"({"transfers":[)" + transferOK + R"(,"sourceNoteRevision":3.5}]})"},
      {"revision written as float", R"({"transfers":[)" + transferOK + R"(,"sourceNoteRevision":3.0}]})"},
      {"revision as string", R"({"transfers":[)" + transferOK + R"(,"sourceNoteRevision":"3"}]})"},
      {"revision beyond 64 bits", R"({"transfers":[)" + transferOK + R"(,"sourceNoteRevision":9223372036854775808}]})"},
      {"date as string", R"({"transfers":[{"id":"T","pairID":"P","source":"codex","payload":"p",)"
                         R"("instruction":"","createdAt":"0","status":"received"}]})"},
      {"date as bool", R"({"transfers":[{"id":"T","pairID":"P","source":"codex","payload":"p",)"
                       R"("instruction":"","createdAt":true,"status":"received"}]})"},
      {"id as number", R"({"transfers":[{"id":7,"pairID":"P","source":"codex","payload":"p",)"
                       R"("instruction":"","createdAt":0,"status":"received"}]})"},
      {"initial transfer without delivery mode", R"({"initialTransfers":[)" + initialOK + "}]}"},
      {"existing ids holding a number", R"({"initialTransfers":[)" + initialOK.substr(0, initialOK.find("[]")) +
                                            R"([1],"createdAt":0,"deliveryMode":"copied"}]})"},
      {"unknown link end", R"({"initialTransfers":[)" + initialOK +
                               R"(,"deliveryMode":"copied","linkAttachment":{"anchorPairID":"P","end":"middle"}}]})"},
      {"link without sourceNotes", linkHead + "}]}"},
      {"link with null sourceNotes", linkHead + R"(,"sourceNotes":null}]})"},
      {"note without revision", linkHead + R"(,"sourceNotes":{"codex:c":{"instruction":""}}}]})"},
      {"speaker context without usedLabels",
       R"({"links":[{"id":"L","conversations":[],"pairIDs":[],"speakerContext":{"frozenLabels":{}},"sourceNotes":{}}]})"},
      {"reference with wrong agent type",
       R"({"links":[{"id":"L","conversations":[{"agent":1,"sessionID":"c","title":"","transcriptPath":"/c",)"
       R"("modifiedAt":0}],"pairIDs":[],"speakerContext":{"frozenLabels":{},"usedLabels":[]},"sourceNotes":{}}]})"},
      {"draft nextTransfer as string", R"({"drafts":{"P:codex":{"instruction":"","nextTransfer":"yes"}}})"},
      {"good pair, bad later record", R"({"pairs":[],"transfers":[],"drafts":{"P:codex":{"startMessageID":"m"}}})"},
  };
  for (const auto& [name, text] : table) {
    // A mistyped fixture would also throw a DecodingError and seem to pass. Checking that the text
    // is JSON makes sure the refusal is about the records; only the row meant to be broken is
    // exempt.
    if (std::string_view(name) != "not JSON") {
      EXPECT_TRUE(json::Json::accept(text)) << "fixture is not JSON: " << name;
    }
    EXPECT_THROW(decodeRecords(text), json::DecodingError) << name << ": " << text;
  }
}

}}  // namespace
