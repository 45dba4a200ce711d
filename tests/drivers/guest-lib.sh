# Shell helpers for the commands the driver tests run in the guest.
# Sourced with KOVRA set to the program under test.

# settings HOME DEVICE CHANNEL: a fresh settings file in HOME, port 1 being
# DEVICE and CHANNEL the remembered channel; HOME belongs to the test user.
settings() {
  rm -rf "$1"
  mkdir -p "$1/.config"
  printf '[Comport]\nvalue=1\n[Channel]\nvalue=%s\n[Ports]\n1=%s\n' "$3" "$2" >"$1/.config/KOVRA.ini"
  chown -R 65534:65534 "$1"
}

# channel HOME: the remembered channel stored there.
channel() { channel_in "$1/.config/KOVRA.ini"; }
# channel_in FILE: the remembered channel stored in the settings file FILE.
channel_in() {
  sed -n '/^\[Channel\]/,/^\[/s/^value=//p' "$1"
}

# $AS_USER HOME=... COMMAND...: runs COMMAND as nobody, in the dialout group.
# A plain command (not a function), so that `$AS_USER ... &` gives its pid.
AS_USER="setpriv --reuid=65534 --regid=65534 --groups=20 env"

# user_copy: prints the path of a copy of KOVRA that nobody can start, in a
# private folder of /run (mode 0755); the build tree may be in a home of
# mode 0700. The keypad programs come along, where kovra looks for them
# (bin/../lib/kovra). Remove it with: rm -rf "${path%/*/*}"
user_copy() {
  _d=$(mktemp -d /run/kovra-program.XXXXXX) && chmod 0755 "$_d" && mkdir "$_d/bin" "$_d/lib" &&
    cp "$KOVRA" "$_d/bin/kovra" &&
    { [ ! -d "${KOVRA%/*}/../lib/kovra" ] || cp -r "${KOVRA%/*}/../lib/kovra" "$_d/lib/"; } &&
    chmod -R a+rX "$_d" && echo "$_d/bin/kovra"
}

# keypad HOME LOG: starts the keypad window offscreen in the background.
keypad() {
  HOME=$1 QT_QPA_PLATFORM=offscreen "$KOVRA" >"$2" 2>&1 &
}

# _wait CONDITION [SECONDS]: until the shell text CONDITION holds, for at
# most SECONDS (default 20) of real time; says what it gave up on.
_now() { read -r _up _idle </proc/uptime; echo "${_up%.*}"; }
_wait() {
  _end=$(($(_now) + ${2:-20}))
  while ! eval "$1"; do
    if [ "$(_now)" -ge "$_end" ]; then
      echo "gave up waiting for: $1" >&2
      return 1
    fi
    sleep 0.1
  done
}

# wait_open PID DEVICE: until process PID has DEVICE open; fails at once
# when the process ends first (one that could not start, say).
wait_open() {
  _wait "! alive $1 || ls -l /proc/$1/fd 2>/dev/null | grep -q ' -> $2\$'" "${3:-30}" || return 1
  alive "$1" || { echo "process $1 ended before it opened $2" >&2; return 1; }
}
# wait_text FILE TEXT [SECONDS]
wait_text() { _wait "grep -q '$2' '$1' 2>/dev/null" "${3:-20}"; }
# wait_file FILE [SECONDS]
wait_file() { _wait "[ -s '$1' ]" "${2:-20}"; }
# alive PID: running (not ended, not a zombie)
alive() { [ -r "/proc/$1/stat" ] && [ "$(cut -d' ' -f3 "/proc/$1/stat")" != Z ]; }
# stop PID: ends it and waits until it is gone
stop() { kill "$1" 2>/dev/null; _wait "! alive $1" 10; }
# device_ready DEVICE: until the node exists; then usable by the dialout group
device_ready() {
  _wait "[ -c '$1' ]" "${2:-20}" || return 1
  chgrp 20 "$1" && chmod 660 "$1"
}
# sleeping PID: blocked in a timed sleep (kovra waiting for a held port)
sleeping() { grep -q nanosleep "/proc/$1/wchan" 2>/dev/null; }
