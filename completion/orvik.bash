# bash completion for orvik, orvikpak and orvikfs.
#
# Installed once under each program's name, where bash-completion looks for
# it (share/bash-completion/completions/); any copy completes all three. It
# needs bash alone (and od and awk for the names of an archive's members):
# no helper of bash-completion's.
#
# Completing runs nothing that writes, locks or touches the terminal: the
# member names are read from the archive's directory with od, never by
# running the programs (which clear the terminal), and they are never
# expanded by the shell, whatever bytes an archive puts in them.

# COMPREPLY: the files starting with $1, only the *.DAT (any case) and the
# directories among them when there is such a file, else all of them.
_orvik_dat_files()
{
    local name archives=
    local -a all=() dat=()
    compopt -o filenames 2>/dev/null
    mapfile -t all < <(compgen -f -- "$1")
    for name in "${all[@]}"; do
        if [[ -d $name ]]; then
            dat+=("$name")
        elif [[ ${name,,} == *.dat ]]; then
            dat+=("$name") archives=1
        fi
    done
    if [[ -n $archives ]]; then
        COMPREPLY=("${dat[@]}")
    else
        COMPREPLY=("${all[@]}")
    fi
}

# COMPREPLY: the files starting with $1.
_orvik_files()
{
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

# The archive named by the command-line word $1, as the shell will pass it:
# a leading ~/ expanded, quotes around it and backslashes dropped. Nothing
# else is expanded.
_orvik_word_path()
{
    local word=$1
    case $word in
    \'*) word=${word#\'} word=${word%\'} ;;
    \"*) word=${word#\"} word=${word%\"} ;;
    *) word=${word//\\/} ;;
    esac
    # shellcheck disable=SC2088 # the word's own tilde, not the shell's
    [[ $word == '~/'* ]] && word=$HOME/${word#'~/'}
    printf '%s' "$word"
}

# COMPREPLY: the names of the members of archive $1 that start with $2, the
# first entry of a repeated name only, without the names that orvik refuses
# to extract; with $3 = files, only those that are files here too. Nothing
# for a file that is not an archive.
_orvik_members()
{
    local archive count low high name
    archive=$(_orvik_word_path "$1")
    [[ -f $archive && -r $archive ]] || return 0
    IFS=" " read -r low high < <(od -An -v -tu1 -N2 -- "$archive" 2>/dev/null) || return 0
    [[ -n $high ]] || return 0
    # The count is signed: 0x8000 and up mean no entries.
    count=$((low + 256 * high))
    ((count > 0 && count < 32768)) || return 0
    compopt -o filenames 2>/dev/null
    # A directory entry: a 2-byte tag, two 4-byte sizes, the 13-byte name
    # (NUL-padded) and a 4-byte offset, 27 bytes in all.
    local -a names
    mapfile -t names < <(od -An -v -tu1 -w27 -j2 -N $((27 * count)) -- "$archive" 2>/dev/null |
        LC_ALL=C ORVIK_PREFIX=$2 awk '
            NF == 27 {
                name = ""
                for (i = 11; i <= 23 && $i != 0; i++) {
                    if ($i < 32 || $i == 127 || $i == 47 || $i == 92 || $i == 58)
                        next
                    name = name sprintf("%c", $i)
                }
                if (name == "" || name == "." || name == ".." || seen[name]++)
                    next
                if (index(name, ENVIRON["ORVIK_PREFIX"]) == 1)
                    print name
            }')
    COMPREPLY=()
    for name in "${names[@]}"; do
        [[ ${3-} != files || -f $name ]] && COMPREPLY+=("$name")
    done
}

# The words of the command line as the programs will see them, in
# _orvik_words, with the index of the one being completed in _orvik_cword:
# bash breaks words at ":" and "=" as well as at blanks (COMP_WORDBREAKS),
# so "a:b" or "max_threads=4" reaches a completion as three words; they are
# joined again where nothing stood between them on the line.
_orvik_join_words()
{
    local i word at=0 joined
    _orvik_words=() _orvik_cword=0
    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do
        word=${COMP_WORDS[i]}
        joined=
        # Straight after the word before it, with no blank between.
        if ((i > 0)) && [[ ${COMP_LINE:at:1} != [[:blank:]] &&
            ${COMP_LINE:at:${#word}} == "$word" ]]; then
            [[ $word == [:=]* || ${_orvik_words[-1]} == *[:=] ]] && joined=1
        fi
        if [[ -z $joined ]]; then
            # Past the blanks before this word.
            while [[ ${COMP_LINE:at:1} == [[:blank:]] ]]; do
                ((at++))
            done
            _orvik_words+=("$word")
        else
            _orvik_words[-1]+=$word
        fi
        ((at += ${#word}))
        ((i == COMP_CWORD)) && _orvik_cword=$((${#_orvik_words[@]} - 1))
    done
}

# Each reply without what comes up to the last ":" or "=" of the word $1:
# bash puts a reply in place of the word's part after that break alone.
_orvik_trim_breaks()
{
    local i prefix
    [[ $1 == *[:=]* ]] || return 0
    prefix=${1%"${1##*[:=]}"}
    [[ $COMP_WORDBREAKS == *"${prefix: -1}"* ]] || return 0
    for i in "${!COMPREPLY[@]}"; do
        COMPREPLY[i]=${COMPREPLY[i]#"$prefix"}
    done
}

_orvik()
{
    local -a _orvik_words
    local _orvik_cword cur
    _orvik_join_words
    cur=${_orvik_words[_orvik_cword]}
    COMPREPLY=()
    case $_orvik_cword in
    1) _orvik_dat_files "$cur" ;;
    2) mapfile -t COMPREPLY < <(compgen -W '/a /n /s /l' -- "$cur") ;;
    *)
        case ${_orvik_words[2]} in
        /a | /l) ((_orvik_cword == 3)) && _orvik_files "$cur" ;;
        /s) _orvik_members "${_orvik_words[1]}" "$cur" ;;
        esac
        ;;
    esac
    _orvik_trim_breaks "$cur"
}

_orvikpak()
{
    local -a _orvik_words
    local _orvik_cword cur
    _orvik_join_words
    cur=${_orvik_words[_orvik_cword]}
    COMPREPLY=()
    case $_orvik_cword in
    1) _orvik_dat_files "$cur" ;;
    2) mapfile -t COMPREPLY < <(compgen -W '/c /r /v /t /u /d' -- "$cur") ;;
    *)
        case ${_orvik_words[2]} in
        /c) ((_orvik_cword == 3)) && _orvik_files "$cur" ;;
        # /r needs the member and a file of its name; /u takes any file.
        /r) _orvik_members "${_orvik_words[1]}" "$cur" files ;;
        /u) _orvik_files "$cur" ;;
        /d) _orvik_members "${_orvik_words[1]}" "$cur" ;;
        esac
        ;;
    esac
    _orvik_trim_breaks "$cur"
}

_orvikfs()
{
    local -a _orvik_words
    local _orvik_cword cur prev i paths=0
    _orvik_join_words
    cur=${_orvik_words[_orvik_cword]} prev=${_orvik_words[_orvik_cword - 1]}
    COMPREPLY=()
    if [[ $prev == -o ]]; then
        mapfile -t COMPREPLY < <(compgen -W 'allow_other allow_root auto_unmount max_threads=' \
            -- "$cur")
        # The number of threads follows the "=" at once.
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    # The paths before this word; -f and the options of -o may stand
    # anywhere.
    for ((i = 1; i < _orvik_cword; i++)); do
        case ${_orvik_words[i]} in
        -o) ((i++)) ;;
        -*) ;;
        *) ((paths++)) ;;
        esac
    done
    if [[ $cur == -* ]] || ((paths == 2)); then
        mapfile -t COMPREPLY < <(compgen -W '-f -o' -- "$cur")
    elif ((paths == 0)); then
        _orvik_dat_files "$cur"
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    fi
    _orvik_trim_breaks "$cur"
}

complete -F _orvik orvik
complete -F _orvikpak orvikpak
complete -F _orvikfs orvikfs
