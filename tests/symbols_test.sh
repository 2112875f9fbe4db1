#!/usr/bin/env bash
# The shared library's promises, read off its symbols: it exports namespace
# orvik and the C interface's orvik_ calls alone, and calls nothing that
# ends the process, installs a signal handler, changes the current directory
# or the environment, looks at a terminal or prints on standard output.
#   bash symbols_test.sh LIBRARY
set -euo pipefail
library=$1
status=0

exported=$(nm -D --defined-only "$library" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  c++filt)
if [ -z "$exported" ]; then
  echo "$library exports nothing"
  exit 1
fi
outside=$(printf '%s\n' "$exported" | grep -Ev '^(orvik::|typeinfo for orvik::|typeinfo name for orvik::|vtable for orvik::|orvik_[a-z0-9_]+$)' || true)
if [ -n "$outside" ]; then
  echo "exported outside namespace orvik and the orvik_ calls:"
  printf '  %s\n' "$outside"
  status=1
fi
for wanted in 'orvik::Archive::Open(char const\*, orvik::Error\*)' 'orvik::GetKindWord(orvik::ErrorKind)' \
  'orvik::GetVersion()' orvik_version orvik_open orvik_read_member orvik_build orvik_error_message; do
  printf '%s\n' "$exported" | grep -qx "$wanted" || {
    echo "not exported: $wanted"
    status=1
  }
done

undefined=$(nm -D --undefined-only "$library" | awk '{ print $2 }' | sed 's/@.*//')
forbidden='exit|_exit|_Exit|quick_exit|abort|signal|sigaction|bsd_signal|sysv_signal|raise|kill|chdir|fchdir|setenv|putenv|unsetenv|clearenv|isatty|ttyname|tcsetattr|printf|vprintf|puts|putchar|perror|psignal'
called=$(printf '%s\n' "$undefined" | grep -Ex "($forbidden)" || true)
if [ -n "$called" ]; then
  echo "calls what the library promises never to call:"
  printf '  %s\n' "$called"
  status=1
fi
exit $status
