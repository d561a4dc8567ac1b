#!/bin/sh
# Runs one test program (every test runs through this script). When the test fails and a real peer
# reported, meanwhile, that it failed for its own reasons (the Codex tool starved by a loaded machine:
# tests/support/CodexCLIHome's wrapper of the tool writes such failures to $KELVO_PEER_FAULTS), the
# test runs again, three times in all. A failure with no such report is the test's: never retried.
faults=$(mktemp) || exit 1
trap 'rm -f "$faults"' EXIT
attempt=1
while :; do
  : > "$faults"
  KELVO_PEER_FAULTS="$faults" "$@"
  status=$?
  if [ $status -eq 0 ] || [ ! -s "$faults" ] || [ $attempt -ge 3 ]; then exit $status; fi
  echo "peer-retry: the test failed while a peer failed for its own reasons; running it again:" >&2
  sed 's/^/peer-retry:   /' "$faults" >&2
  attempt=$((attempt + 1))
done
