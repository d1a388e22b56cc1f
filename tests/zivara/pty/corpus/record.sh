#!/bin/bash
# Records the terminal output corpus of the screen mirror tests: real programs run under
# `script -q` on a pseudo-terminal of a fixed size (set with stty inside), keys typed on a
# timetable, script's own header and trailer lines cut. Needs vim, less, top, tmux, python3.
# Run from anywhere; writes <name>.<cols>x<rows>.bin next to this file. The committed
# files are the corpus; the tests never run this.
set -eu
OUT=$(cd "$(dirname "$0")" && pwd)
W=$(mktemp -d /tmp/wevi-corpus.XXXXXX)
trap 'tmux -S "$W/tmux.sock" kill-server 2>/dev/null || true; rm -rf "$W"' EXIT
export TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8 HOME=$W HISTFILE=/dev/null

# record NAME COLS ROWS COMMAND [KEYS...]: KEYS alternate "delay" and "bytes" (printf format).
record() {
  local name=$1 cols=$2 rows=$3 cmd=$4
  shift 4
  {
    while [ $# -ge 2 ]; do
      sleep "$1"
      printf "$2"
      shift 2
    done
    sleep 1
  } | script -q -c "stty rows $rows cols $cols; $cmd" "$W/raw" >/dev/null
  # Cut the first line ("Script started on ...") and the trailer ("\nScript done on ...").
  python3 - "$W/raw" "$OUT/$name.${cols}x${rows}.bin" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
data = data[data.index(b'\n') + 1:]
cut = data.rfind(b'\nScript done on ')
open(sys.argv[2], 'wb').write(data[:cut] if cut >= 0 else data)
PY
}

# A small C file for the editors and pagers.
cat > "$W/sample.c" <<'C'
#include <stdio.h>
/* A sample for syntax colours: comments, strings, numbers, keywords. */
static const char *names[] = {"alpha", "beta", "gamma", "delta"};
int main(int argc, char **argv) {
  for (int i = 0; i < 4; ++i) {
    if (i % 2 == 0) printf("%d: %s\n", i, names[i]);
    else printf("odd %d\t%s\n", i * 0x10, names[i]);
  }
  return argc > 1 ? 1 : 0;
}
C
for i in $(seq 1 120); do echo "line $i of a text long enough to wrap around the right edge of a narrow terminal window, $i"; done > "$W/long.txt"
mkdir -p "$W/tree/a/b" "$W/tree/c"
touch "$W/tree/plain" "$W/tree/a/file.tar.gz" "$W/tree/a/b/run.sh" "$W/tree/c/image.png"
chmod +x "$W/tree/a/b/run.sh"
ln -s ../plain "$W/tree/c/link"
ln -s missing "$W/tree/c/broken"

record vim_syntax 80 24 "vim -u NONE -N -i NONE -c 'syntax on' -c 'set number' $W/sample.c" \
  1 'jjjw' 0.5 'otyped line\033' 0.5 ':split\r' 0.5 'G' 0.5 ':q!\r:q!\r'
record top 100 30 "top -d 0.5 -n 4"
record less 80 24 "less -R $W/long.txt" 0.8 ' ' 0.4 'G' 0.4 '/wrap\r' 0.4 'g' 0.4 'q'
record ls_color 120 40 "cd $W/tree && ls --color=always -laR . /usr/share/zoneinfo/America"
record curses_box 60 20 "python3 -c '
import curses
def main(s):
    curses.start_color(); curses.use_default_colors()
    curses.init_pair(1, curses.COLOR_YELLOW, curses.COLOR_BLUE)
    s.box(); s.addstr(1, 2, \"curses window with borders\", curses.A_BOLD)
    w = curses.newwin(8, 30, 5, 10); w.bkgd(\" \", curses.color_pair(1)); w.box()
    w.addstr(2, 2, \"inner \u65e5\u672c\u8a9e\", curses.A_REVERSE); w.refresh()
    s.addstr(16, 4, \"underline\", curses.A_UNDERLINE); s.refresh()
    s.timeout(1500); s.getch()
    w.erase(); w.refresh(); s.addstr(3, 3, \"after erase\"); s.refresh(); s.getch()
curses.wrapper(main)'"
record bash_readline 60 12 "PS1='\$ ' bash --norc --noprofile -i" \
  0.8 'echo helo world' 0.3 '\033[D\033[D\033[D\033[D\033[D\033[D\033[Dl' 0.3 '\001# \005\r' \
  0.3 'echo second\r' 0.3 '\033[A\033[A\r' 0.3 'for i in 1 2 3; do echo "n=$i"; done\r' \
  0.3 'echo abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz' 0.3 '\027\027\r' 0.3 'exit\r'
record cjk_emoji 40 10 "printf '日本語のテキスト、漢字とかな。한국어 텍스트\n'; \
printf 'emoji 😀🎉🚀 mixed 中文 text\n'; printf 'combining e\xcc\x81 a\xcc\x88 and ZWJ x\xe2\x80\x8dy\n'; \
printf '%38s中\n' edge; printf 'ｆｕｌｌｗｉｄｔｈ ＡＢＣ\n'; printf '\033[31m赤\033[42m緑\033[0m end\n'"

# The tmux client's own output while vim, top and less run inside it.
T="tmux -S $W/tmux.sock -f /dev/null"
$T new-session -d -s corpus -x 80 -y 24 \
  "vim -u NONE -N -i NONE -c 'syntax on' $W/sample.c; top -d 0.5; less $W/long.txt; sleep 30"
(
  sleep 1.5; $T send-keys -t corpus 'jjjx'; sleep 0.5; $T send-keys -t corpus ':q!' Enter
  sleep 2; $T send-keys -t corpus q
  sleep 0.8; $T send-keys -t corpus ' '; sleep 0.5; $T send-keys -t corpus 'G'; sleep 0.5
  $T send-keys -t corpus q; sleep 0.5
  $T detach-client -s corpus
) &
record tmux_client 80 24 "$T attach -t corpus" 8 ''
wait
ls -l "$OUT"
