# Checks shared by the bench scripts, read with ". DIR/../lib.sh".

# need_built WHAT FILE...: every FILE exists, else says which is missing
# and what to build (WHAT), and ends the script with status 2.
need_built() {
    what=$1
    shift
    for f in "$@"; do
        if [ ! -e "$f" ]; then
            echo "$0: $f is missing; build targets $what" >&2
            exit 2
        fi
    done
}

# need_progs PACKAGES PROG...: every PROG is found, also in the system
# directories where mkfs.fat and fsck.fat live, else says which is missing
# and from which PACKAGES, and ends the script with status 2.
need_progs() {
    packages=$1
    shift
    PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
    for p in "$@"; do
        if ! command -v "$p" >/dev/null 2>&1; then
            echo "$0: $p is missing ($packages)" >&2
            exit 2
        fi
    done
}
