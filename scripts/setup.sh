#!/usr/bin/env bash
# Installs everything Kelvo needs on Debian 12 (run as root). Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache git unzip zip python3
  libsimdjson-dev nlohmann-json3-dev libssl-dev libicu-dev liburiparser-dev libzip-dev
  qt6-base-dev qt6-qpa-plugins libgl-dev xdg-utils
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js and npm bring the Codex command-line tool used by the integration tests; keep a
# preinstalled Node.js if the machine has one.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The Codex command-line tool, a peer of the integration tests: a pinned version installed with npm
# into .tools/codex in the project folder (ignored by git). Nothing happens when it is already
# there. Without it those tests are skipped, so a failed install only warns.
codex_version=0.169.0
codex_dir="$(cd "$(dirname "$0")/.." && pwd)/.tools/codex"
codex_installed=$(node -p "require('$codex_dir/node_modules/@openai/codex/package.json').version" \
  2>/dev/null || true)
if [ "$codex_installed" != "$codex_version" ]; then
  if ! npm install --prefix "$codex_dir" --no-audit --no-fund --loglevel=error \
      "@openai/codex@$codex_version"; then
    echo "warning: couldn't install @openai/codex@$codex_version; the Codex CLI tests will be skipped" >&2
  fi
fi

# The Claude Code command-line tool, the other peer of the integration tests (it writes Claude Code
# transcripts the way the current version does): a pinned version in .tools/claude, installed and
# skipped the same way.
claude_version=2.1.347
claude_dir="$(cd "$(dirname "$0")/.." && pwd)/.tools/claude"
claude_installed=$(node -p "require('$claude_dir/node_modules/@anthropic-ai/claude-code/package.json').version" \
  2>/dev/null || true)
if [ "$claude_installed" != "$claude_version" ]; then
  if ! npm install --prefix "$claude_dir" --no-audit --no-fund --loglevel=error \
      "@anthropic-ai/claude-code@$claude_version"; then
    echo "warning: couldn't install @anthropic-ai/claude-code@$claude_version; the Claude Code CLI tests will be skipped" >&2
  fi
fi
