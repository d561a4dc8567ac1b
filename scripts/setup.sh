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
# installed with npm. One copy of each version serves every clone folder of the machine: it is kept
# in the user's cache folder ("kelvo-tools/<name>-<version>") and linked as .tools/<name> in the
# project folder (ignored by git), so a fresh clone (as CI makes) links it instead of installing it
# again, which takes minutes. A .tools/<name> folder an earlier set-up installed that version into
# is used as it is, and kept for the other clones. Without a tool its tests are skipped, so a failed
# install only warns.
root="$(cd "$(dirname "$0")/.." && pwd)"
store="${XDG_CACHE_HOME:-$HOME/.cache}/kelvo-tools"
version_in() {  # folder, npm package
  node -p "require('$1/node_modules/$2/package.json').version" 2>/dev/null || true
}
install_tool() {  # folder name, npm package, version, what is skipped without it
  local dir="$root/.tools/$1" kept="$store/$1-$3" fresh
  mkdir -p "$store"
  if [ "$(version_in "$dir" "$2")" = "$3" ]; then
    if [ "$(version_in "$kept" "$2")" != "$3" ]; then
      rm -rf "$kept"
      ln -sfn "$(cd "$dir" && pwd -P)" "$kept"
    fi
    return 0
  fi
  if [ "$(version_in "$kept" "$2")" != "$3" ]; then
    # Installed beside it, then moved into place: a set-up running meanwhile never links half a copy.
    fresh=$(mktemp -d "$store/.$1-XXXXXX")
    if npm install --prefer-offline --prefix "$fresh" --no-audit --no-fund --loglevel=error "$2@$3" &&
       [ "$(version_in "$fresh" "$2")" = "$3" ]; then
      rm -rf "$kept"  # a copy that went bad, or a link to a folder that holds another version now
      mv -T "$fresh" "$kept" 2>/dev/null || rm -rf "$fresh"
    else
      rm -rf "$fresh"
      echo "warning: couldn't install $2@$3; $4 will be skipped" >&2
      return 0
    fi
  fi
  mkdir -p "$root/.tools"
  # A folder of an earlier set-up that holds another version gives way to the link.
  if [ -d "$dir" ] && [ ! -L "$dir" ]; then rm -rf "$dir"; fi
  ln -sfn "$kept" "$dir"
}
install_tool codex @openai/codex 0.169.0 "the Codex CLI tests"
# Claude Code writes the Claude Code transcripts of the catalog tests the way the current version does.
install_tool claude @anthropic-ai/claude-code 2.1.347 "the Claude Code CLI tests"

# The compiler cache serves every clone folder of this machine (CMakeLists.txt hashes paths below
# the project folder relative to it); room for the application, sanitizer and fuzz builds.
if command -v ccache >/dev/null 2>&1; then ccache --max-size=20G >/dev/null; fi
