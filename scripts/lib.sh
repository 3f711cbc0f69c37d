# Shared by the scripts in this folder: pick an interpreter, make its venv, install the package.
# shellcheck shell=bash

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Debian packages: what building and running the application needs (the spell checker's library
# and dictionary, the PDF export's font among them), and what its tests add (a virtual display, X
# input, fault injection, the speech synthesis and audio tools of the dictation tests, and a PDF reader).
app_packages=(g++ libportaudio2 libenchant-2-2 hunspell-en-us hunspell-en-gb fonts-dejavu-core)
test_packages=(xvfb xdotool xautomation libfiu-dev fiu-utils espeak-ng sox poppler-utils)

# install_system_packages PACKAGE...: installs those of PACKAGE that are missing with apt-get when run
# as root; otherwise names them and fails, so that nothing later runs without them unnoticed.
install_system_packages() {
    local missing=() package
    if ! command -v dpkg-query >/dev/null; then
        echo "not a Debian system: make sure these (or their equivalents) are installed: $*" >&2
        return 0
    fi
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing Debian packages: ${missing[*]}" >&2
        echo "install them (sudo apt-get install ${missing[*]}) or run this script as root" >&2
        return 1
    fi
    echo "installing the missing Debian packages: ${missing[*]}" >&2
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null \
        || { echo "apt-get could not install: ${missing[*]}" >&2; return 1; }
}

# names_interpreter ARG: whether a script's first argument ARG names an interpreter (a path, a
# command python..., a pyenv version such as 3.6 or 3.11.7) rather than being the first of the
# arguments that the script passes on.
names_interpreter() {
    [[ $1 == */* || $1 == python* || $1 =~ ^[0-9]+(\.[0-9]+)*$ ]]
}

# resolve_python WANTED: WANTED is a command (python3), a path, or a pyenv version such as 3.6.
resolve_python() {
    local wanted=${1:-python3} found
    if [[ $wanted =~ ^[0-9]+(\.[0-9]+)*$ ]]; then
        found=$(ls -d "${PYENV_ROOT:-$HOME/.pyenv}/versions/$wanted"* 2>/dev/null | sort -V | tail -n 1)
        [ -n "$found" ] && [ -x "$found/bin/python" ] && { echo "$found/bin/python"; return; }
        command -v "python$wanted" && return
        echo "no interpreter for Python $wanted" >&2
        return 1
    fi
    command -v "$wanted" || { echo "no interpreter $wanted" >&2; return 1; }
}

# make_venv PYTHON [PACKAGE...]: prints the venv folder for PYTHON, creating it and installing
# the package and the packages named.
make_venv() {
    local python=$1 version venv
    shift
    version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    venv="$repo/.venv-$version"
    [ -x "$venv/bin/python" ] || "$python" -m venv "$venv" >&2 || return 1
    # The pip that 3.6 ships predates the index data that picks 3.6-compatible releases.
    if [ "$version" = 3.6 ]; then
        "$venv/bin/python" -m pip install -q --upgrade "pip<22" >&2 2>/dev/null || return 1
    fi
    "$venv/bin/python" -m pip install -q "$repo" "$@" >&2 2>/dev/null \
        || "$venv/bin/python" -m pip install "$repo" "$@" >&2 || return 1
    echo "$venv"
}

# with_display COMMAND...: runs COMMAND with DISPLAY set, starting a private Xvfb when there is none.
with_display() {
    if [ -n "${DISPLAY:-}" ] || ! command -v Xvfb >/dev/null; then
        "$@"
        return
    fi
    local fifo display xvfb status
    fifo=$(mktemp -u) && mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    xvfb=$!
    read -r display <"$fifo"
    rm -f "$fifo"
    DISPLAY=":$display" "$@"
    status=$?
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    return $status
}
