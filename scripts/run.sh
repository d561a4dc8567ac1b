#!/usr/bin/env bash
# Installs what is needed, builds Kelvo and starts it; arguments go to the program. The first run
# registers Kelvo for "kelvo:" URLs (a desktop entry for this user). Without a display, Kelvo says
# how to run it on Qt's offscreen platform.
#
# Each step says what it does. The build shows how far along it is (its own percentage, with the
# time so far) instead of a line per file; whatever else it prints (warnings, the compiler's errors)
# shows as it comes, and its whole output is kept in build/build.log.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { printf '==> %s\n' "$*"; }

# Reads the build's output: its "[ 42%] …" lines become a line every five percent, every other
# line passes through.
progress() {
  local line percent last=-5 start=$SECONDS pattern='^\[ *([0-9]+)%\] '
  while IFS= read -r line; do
    if [[ $line =~ $pattern ]]; then
      percent=${BASH_REMATCH[1]}
      if ((percent >= last + 5 || (percent == 100 && last != 100))); then
        printf '    %3d%% built (%d:%02d)\n' "$percent" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60))
        last=$percent
      fi
    else
      printf '%s\n' "$line"
    fi
  done
}

say "Step 1 of 3: installing the packages Kelvo needs (scripts/setup.sh; nothing to do once they are there)"
bash scripts/setup.sh

if [ -f build/CMakeCache.txt ]; then
  say "Step 2 of 3: building Kelvo in build/ (only what changed since the last build)"
else
  say "Step 2 of 3: building Kelvo in build/ for the first time: about 7 minutes on two cores, up to 15 or more on a machine busy with other work; later builds only redo what changed"
fi
mkdir -p build
if ! bash scripts/build.sh build -DKELVO_BUILD_TESTS=OFF -DKELVO_BUILD_BENCH=OFF 2>&1 | tee build/build.log |
  progress; then
  say "The build failed (its errors are above; the whole output is in build/build.log)."
  exit 1
fi

if [ ! -e "${XDG_DATA_HOME:-$HOME/.local/share}/applications/kelvo.desktop" ]; then
  say "Registering Kelvo as the handler of kelvo: links for this user (once)"
  ./build/app/kelvo --install-desktop-entry || true
fi
say "Step 3 of 3: starting Kelvo (./build/app/kelvo)"
exec ./build/app/kelvo "$@"
