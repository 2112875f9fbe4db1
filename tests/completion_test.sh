#!/usr/bin/env bash
# The bash completion of orvik, orvikpak and orvikfs, sourced from the file
# given (the source tree's or an installed copy) and driven as bash drives
# it: COMP_WORDS and COMP_CWORD set, the function `complete -p` names called,
# COMPREPLY compared, in a scratch directory that must come out unchanged.
#
#   bash tests/completion_test.sh COMPLETION-FILE
set -u
completion=$(realpath "$1")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
# shellcheck source=/dev/null
source "$completion" || exit 1

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for program in orvik orvikpak orvikfs; do
    registered=$(complete -p "$program" 2>&1)
    [ "$registered" = "complete -F _$program $program" ] ||
        fail "complete -p $program: $registered"
done

# One directory entry: tag 5, both sizes, the name NUL-padded to 13 bytes,
# the offset; sizes and offsets are not looked at.
entry() {
    printf '\005\000\001\000\000\000\001\000\000\000%s' "$1"
    head -c $((13 - ${#1})) /dev/zero
    printf '\000\000\000\000'
}
# A repeated name, names orvik refuses, names that would run a command or
# match files if the shell expanded them.
{
    printf '\007\000'
    entry README.TXT
    entry LEVEL1.MAP
    entry README.TXT
    entry 'BAD/NAME'
    entry "$(printf 'CTL\001NAME')"
    entry '$(touch PWN)'
    entry '*.DAT'
} >GAME.DAT
# A count with its top bit set promises no entries.
{
    printf '\000\200'
    entry HIDDEN.TXT
} >NEG.DAT
# Three entries promised, one and a half there.
{
    printf '\003\000'
    entry FIRST.TXT
    entry SECOND.TXT | head -c 20
} >CUT.DAT
printf 'hello\n' >notes.txt
printf 'x' >LEVEL1.MAP
printf 'y' >other.dat
mkdir sub
# Names with a colon, which bash breaks words at.
cp GAME.DAT a:b.DAT
printf 'z' >x:1.txt
before=$(ls -lA --time-style=full-iso)

# complete_as "LINE" "REPLY..." (a list separated by |): COMP_WORDS set,
# the cursor at the end of LINE, the program's completion called as bash
# calls it, and its replies compared.
complete_as() {
    local line=$1 want=$2 function got
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/^complete -F \([^ ]*\) .*/\1/p')
    "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|')
    [ "$got" = "$want" ] || fail "$line: got '$got', want '$want'"
}

# expect "WORD..." "REPLY..." (each a list separated by |; the last word is
# the one being completed).
expect() {
    IFS='|' read -r -a COMP_WORDS <<<"$1|"
    complete_as "${COMP_WORDS[*]}" "$2"
}

# expect_line "LINE" "REPLY...": LINE broken into words as bash breaks it,
# at blanks and around each ":" and "=".
expect_line() {
    read -r -a COMP_WORDS <<<"$(sed 's/[:=]/ & /g' <<<"$1")"
    [[ $1 == *' ' ]] && COMP_WORDS+=('')
    complete_as "$1" "$2"
}

# The last word is given with a trailing empty one: "orvik|" completes the
# first argument from nothing.
# The archive: the *.DAT files (any case) and directories, else any file.
expect 'orvik|' 'CUT.DAT|GAME.DAT|NEG.DAT|a:b.DAT|other.dat|sub'
expect 'orvik|G' 'GAME.DAT'
expect 'orvik|no' 'notes.txt'
expect 'orvikpak|oth' 'other.dat'
# The options, exactly as spelled.
expect 'orvik|GAME.DAT|' '/a|/l|/n|/s'
expect 'orvik|GAME.DAT|/' '/a|/l|/n|/s'
expect 'orvikpak|GAME.DAT|' '/c|/d|/r|/t|/u|/v'
expect 'orvikpak|GAME.DAT|/t' '/t'
# Members: the first of a repeated name, no name orvik refuses, every byte
# as it is and nothing run; a repeated /s goes on.
expect 'orvik|GAME.DAT|/s|' '$(touch PWN)|*.DAT|LEVEL1.MAP|README.TXT'
expect 'orvik|GAME.DAT|/s|R' 'README.TXT'
expect 'orvik|GAME.DAT|/s|README.TXT|L' 'LEVEL1.MAP'
expect "orvik|'GAME.DAT'|/s|L" 'LEVEL1.MAP'
expect 'orvik|G\AME.DAT|/s|L' 'LEVEL1.MAP'
HOME=$scratch expect 'orvik|~/GAME.DAT|/s|L' 'LEVEL1.MAP'
expect 'orvikpak|GAME.DAT|/d|' '$(touch PWN)|*.DAT|LEVEL1.MAP|README.TXT'
# /r: members that are files here too.
expect 'orvikpak|GAME.DAT|/r|' 'LEVEL1.MAP'
# Archives that promise nothing, or less than they hold, and files that
# are no archive.
expect 'orvik|NEG.DAT|/s|' ''
expect 'orvik|CUT.DAT|/s|' 'FIRST.TXT'
expect 'orvik|notes.txt|/s|' ''
expect 'orvik|sub|/s|' ''
expect 'orvik|MISSING.DAT|/s|' ''
# One file for /a, /l and /c, none for the options without arguments.
expect 'orvik|GAME.DAT|/a|n' 'notes.txt'
expect 'orvik|GAME.DAT|/l|' 'CUT.DAT|GAME.DAT|LEVEL1.MAP|NEG.DAT|a:b.DAT|notes.txt|other.dat|sub|x:1.txt'
expect 'orvik|GAME.DAT|/a|R.TXT|' ''
expect 'orvik|GAME.DAT|/n|' ''
expect 'orvik|GAME.DAT|/A|' ''
expect 'orvikpak|GAME.DAT|/c|no' 'notes.txt'
expect 'orvikpak|GAME.DAT|/c|L.TXT|' ''
expect 'orvikpak|GAME.DAT|/v|' ''
expect 'orvikpak|GAME.DAT|/u|LEVEL1.MAP|n' 'notes.txt'
# orvikfs: the archive, a directory, then -f and -o, which may come first.
expect 'orvikfs|' 'CUT.DAT|GAME.DAT|NEG.DAT|a:b.DAT|other.dat|sub'
expect 'orvikfs|GAME.DAT|' 'sub'
expect 'orvikfs|-f|GAME.DAT|' 'sub'
expect 'orvikfs|-o|ro|GAME.DAT|' 'sub'
expect 'orvikfs|GAME.DAT|sub|' '-f|-o'
expect 'orvikfs|GAME.DAT|-' '-f|-o'
expect 'orvikfs|GAME.DAT|sub|-o|allow_o' 'allow_other'
# A colon in a word: the words are the programs' own, and a reply replaces
# only what follows the last colon, as bash puts it in.
expect_line 'orvik a:b.DAT /s L' 'LEVEL1.MAP'
expect_line 'orvik a:' 'b.DAT'
expect_line 'orvik a:b' 'b.DAT'
expect_line 'orvik a:b.DAT ' '/a|/l|/n|/s'
expect_line 'orvikpak a:b.DAT /d R' 'README.TXT'
expect_line 'orvikpak GAME.DAT /u x:' '1.txt'
expect_line 'orvikfs a:b.DAT ' 'sub'
# The number of threads for the mount: the option, then words after it.
expect 'orvikfs|GAME.DAT|sub|-o|max' 'max_threads='
expect_line 'orvikfs -o max_threads=4 ' 'CUT.DAT|GAME.DAT|NEG.DAT|a:b.DAT|other.dat|sub'
expect_line 'orvikfs GAME.DAT sub -o max_threads=4 ' '-f|-o'

[ "$(ls -lA --time-style=full-iso)" = "$before" ] || fail "the scratch directory changed"
[ "$failures" -eq 0 ] || exit 1
echo "all completions as expected"
