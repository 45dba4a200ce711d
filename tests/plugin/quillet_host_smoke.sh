#!/bin/sh
# Smoke test of the sample host: --help prints the usage; info prints the
# device name; --set-command makes a store the plug-in trusts, whatever the
# umask; tune starts the configured command with the channel; --store-path
# names the folder the plug-in reads.
set -eu
host=$1
plugin=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$host" --help > "$scratch/help" || { echo "--help failed"; exit 1; }
grep -q '^usage: quillet-host <path-to-quillet.so> info$' "$scratch/help" || { cat "$scratch/help"; exit 1; }
grep -q -- '--set-command <template>$' "$scratch/help" || { cat "$scratch/help"; exit 1; }

"$host" "$plugin" info > "$scratch/info"
grep -qx 'DeviceName: DOR Ozodu Vezuru' "$scratch/info" || { cat "$scratch/info"; exit 1; }
grep -qx 'CanMacroTune: 1' "$scratch/info" || { cat "$scratch/info"; exit 1; }

export QUILLET_CONFIG_ROOT="$scratch/root"
key=$("$host" --store-path)
case $key in "$QUILLET_CONFIG_ROOT"/?*) ;; *) echo "--store-path ignores QUILLET_CONFIG_ROOT: $key"; exit 1 ;; esac
(umask 000 && "$host" --set-command "touch '$scratch/tuned-%CHANNEL%'" > /dev/null)
for path in "$QUILLET_CONFIG_ROOT" "$key" "$key/command"; do
  mode=$(stat -c %a "$path")
  case $mode in 755|644) ;; *) echo "--set-command left $path with mode $mode"; exit 1 ;; esac
done
"$host" "$plugin" tune 705 | grep -qx 'MacroTune(705) = 1'

# The command runs on its own: wait for what it makes, generously.
wait_for() {  # FILE WHAT-FAILED
    tries=0
    while [ ! -e "$1" ]; do
        tries=$((tries + 1))
        [ "$tries" -le 200 ] || { echo "$2"; exit 1; }
        sleep 0.05
    done
}
wait_for "$scratch/tuned-705" "the command did not run"

# A command written by hand where --store-path says is the one started.
printf '%s\n' "touch '$scratch/by-hand-%CHANNEL%'" > "$key/command"
"$host" "$plugin" tune 706 | grep -qx 'MacroTune(706) = 1'
wait_for "$scratch/by-hand-706" "the command in the folder --store-path names did not run"

# Nothing started: the host names the file it read and points at the log.
"$host" --set-command "no token here" > /dev/null
if "$host" "$plugin" tune 705 > /dev/null 2> "$scratch/refused"; then echo "a refused start gave success"; exit 1; fi
grep -qF "the command is read from $key/command" "$scratch/refused" || { cat "$scratch/refused"; exit 1; }
grep -qF "the system log says why" "$scratch/refused" || { cat "$scratch/refused"; exit 1; }

# Bad input is refused.
if "$host" "$plugin" tune 70x 2>/dev/null; then echo "70x accepted"; exit 1; fi
