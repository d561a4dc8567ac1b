#!/usr/bin/env bash
# Installs everything Kelvo needs on Debian 12 (run as root). Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ccache git unzip zip python3
  libsimdjson-dev nlohmann-json3-dev libssl-dev libicu-dev liburiparser-dev libzip-dev zlib1g-dev
  qt6-base-dev qt6-qpa-plugins libgl-dev xdg-utils fonts-dejavu-core
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm lld
  tmux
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

# The agents' command-line tools, the peers of the integration tests: each a pinned version
# installed with npm into .tools/<name> in the project folder (ignored by git). Nothing happens
# when it is already there. Without one its tests are skipped, so a failed install only warns.
install_tool() {  # folder name, npm package, version, what is skipped without it
  local dir installed
  dir="$(cd "$(dirname "$0")/.." && pwd)/.tools/$1"
  installed=$(node -p "require('$dir/node_modules/$2/package.json').version" 2>/dev/null || true)
  if [ "$installed" != "$3" ]; then
    if ! npm install --prefix "$dir" --no-audit --no-fund --loglevel=error "$2@$3"; then
      echo "warning: couldn't install $2@$3; $4 will be skipped" >&2
    fi
  fi
}
install_tool codex @openai/codex 0.169.0 "the Codex CLI tests"
# Claude Code writes the Claude Code transcripts of the catalog tests the way the current version does.
install_tool claude @anthropic-ai/claude-code 2.1.347 "the Claude Code CLI tests"

# The compiler cache serves every clone folder of this machine (CMakeLists.txt hashes paths below
# the project folder relative to it); room for the application, sanitizer and fuzz builds.
if command -v ccache >/dev/null 2>&1; then ccache --max-size=20G >/dev/null; fi
