#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, unpacks it into a scratch root and
# checks what it holds: the tool runs from the unpacked root (-version, -h), the manual page, the
# bash and zsh completions, the copyright file and the changelog are in place, the dependencies name the TLS and compression libraries, and the
# stand-in server stays out of the main package. The examples and their settings file (a
# conffile, mode 0600, naming the spool) are in the tool's package, and the adapters as programs
# under usr/lib/quillo-create-remote/. quillo-spool-flush comes with the tool: its binary runs
# (--version), its manual page and completions, its systemd units (root's and the template for
# a daemon's user), installed and not enabled, the tmpfiles entry of root's spool, and the
# maintainer scripts, run against the unpacked root: they make the spool and remove on purge
# the links that enabling the timers made.
# Usage: check_package.sh <cpack> <build dir>
set -euo pipefail

cpack=${1:?usage: check_package.sh <cpack> <build dir>}
build=$(realpath -e "${2:?usage: check_package.sh <cpack> <build dir>}")
source_dir=$(realpath -e "$(dirname "$0")/../..")
version=1.0.1

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The package files and CPack's staging area go to the scratch folder, not into the build tree.
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    fail "cpack did not build the package"
fi

arch=$(dpkg --print-architecture)
deb=$scratch/out/quillo-create-remote_${version}_${arch}.deb
[ -f "$deb" ] || { ls -l "$scratch/out" >&2; fail "no $(basename "$deb")"; }

[ "$(dpkg-deb -f "$deb" Package)" = quillo-create-remote ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no maintainer"
[ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "no description"
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
for lib in libssl3 zlib1g libstdc++6; do
    grep -qxF "$lib" <<<"$depends_names" || fail "Depends does not name $lib: $depends"
done

root=$scratch/root
dpkg -x "$deb" "$root"
tool=$root/usr/bin/quillo-create-remote
[ -x "$tool" ] || fail "no executable usr/bin/quillo-create-remote"

status=0
"$tool" -version </dev/null >"$scratch/out.txt" 2>"$scratch/err.txt" || status=$?
[ "$status" -eq 0 ] || fail "-version exited with $status"
printf '%s\n' "$version" | cmp -s - "$scratch/out.txt" || fail "-version printed [$(cat "$scratch/out.txt")]"
[ ! -s "$scratch/err.txt" ] || fail "-version wrote to standard error: $(cat "$scratch/err.txt")"

status=0
"$tool" -h </dev/null >"$scratch/out.txt" 2>"$scratch/err.txt" || status=$?
[ "$status" -eq 0 ] || fail "-h exited with $status"
[ ! -s "$scratch/out.txt" ] || fail "-h wrote to standard output"
[ "$(head -c 9 "$scratch/err.txt")" = "Usage of " ] || fail "-h usage text begins [$(head -n 1 "$scratch/err.txt")]"

man_page=$root/usr/share/man/man1/quillo-create-remote.1
if [ -f "$man_page.gz" ]; then
    gzip -dc "$man_page.gz" | cmp -s - "$source_dir/docs/quillo-create-remote.1" || fail "packaged manual page differs"
elif [ -f "$man_page" ]; then
    cmp -s "$man_page" "$source_dir/docs/quillo-create-remote.1" || fail "packaged manual page differs"
else
    fail "no manual page under usr/share/man/man1"
fi

completion=$root/usr/share/bash-completion/completions/quillo-create-remote
[ -f "$completion" ] || fail "no bash completion under usr/share/bash-completion/completions"
cmp -s "$completion" "$source_dir/completion/quillo-create-remote.bash" || fail "packaged completion differs"
zsh_completion=$root/usr/share/zsh/vendor-completions/_quillo-create-remote
[ -f "$zsh_completion" ] || fail "no zsh completion under usr/share/zsh/vendor-completions"
cmp -s "$zsh_completion" "$source_dir/completion/_quillo-create-remote" || fail "packaged zsh completion differs"

# The examples, as in the source tree: the programs executable, the other files not.
examples=$root/usr/share/doc/quillo-create-remote/examples
for source in "$source_dir"/examples/*; do
    name=$(basename "$source")
    cmp -s "$examples/$name" "$source" || fail "examples/$name is missing from the package, or differs"
    if [ -x "$source" ]; then
        [ -x "$examples/$name" ] || fail "examples/$name is not executable in the package"
    else
        [ ! -x "$examples/$name" ] || fail "examples/$name is executable in the package"
    fi
done

# The examples' settings file: the conffile /etc/default/quillo-create-remote, root's, mode 0600.
dpkg-deb -e "$deb" "$scratch/control"
grep -qxF /etc/default/quillo-create-remote "$scratch/control/conffiles" 2>/dev/null ||
    fail "conffiles does not name /etc/default/quillo-create-remote"
cmp -s "$root/etc/default/quillo-create-remote" "$source_dir/examples/quillo-create-remote.default" ||
    fail "no etc/default/quillo-create-remote, or it differs from examples/quillo-create-remote.default"
settings_entry=$(dpkg-deb -c "$deb" | awk '$6 == "./etc/default/quillo-create-remote" {print $1, $2}')
[ "$settings_entry" = "-rw------- root/root" ] ||
    fail "etc/default/quillo-create-remote is [$settings_entry], not -rw------- root/root"

# The flusher of the spool, installed with the tool.
flusher=$root/usr/bin/quillo-spool-flush
[ -x "$flusher" ] || fail "no executable usr/bin/quillo-spool-flush"
status=0
"$flusher" --version </dev/null >"$scratch/out.txt" 2>"$scratch/err.txt" || status=$?
[ "$status" -eq 0 ] || fail "quillo-spool-flush --version exited with $status"
printf '%s\n' "$version" | cmp -s - "$scratch/out.txt" || fail "quillo-spool-flush --version printed [$(cat "$scratch/out.txt")]"
# A spool directory that does not exist: exit 0, said at info level, with the journal's
# priority when standard error is the journal (JOURNAL_STREAM names it) and without it otherwise.
for journal in yes no; do
    status=0
    stream=
    : >"$scratch/err.txt"
    [ "$journal" = no ] || stream=$(stat -c %d:%i "$scratch/err.txt")
    JOURNAL_STREAM=$stream "$flusher" --dir "$scratch/no-spool" </dev/null >"$scratch/out.txt" 2>"$scratch/err.txt" || status=$?
    [ "$status" -eq 0 ] || fail "quillo-spool-flush on a missing spool exited with $status"
    prefix=
    [ "$journal" = no ] || prefix='<6>'
    grep -qE "^$prefix[-0-9T:.+Z]+ \[INFO\]  quillo-spool-flush: no spool directory: nothing to send: dir=$scratch/no-spool\$" \
        "$scratch/err.txt" || fail "quillo-spool-flush on a missing spool (journal: $journal) wrote [$(cat "$scratch/err.txt")]"
done
gzip -dc "$root/usr/share/man/man1/quillo-spool-flush.1.gz" 2>/dev/null | cmp -s - "$source_dir/docs/quillo-spool-flush.1" ||
    fail "no quillo-spool-flush.1.gz, or it differs"
cmp -s "$root/usr/share/bash-completion/completions/quillo-spool-flush" "$source_dir/completion/quillo-spool-flush.bash" ||
    fail "no bash completion for quillo-spool-flush, or it differs"
cmp -s "$root/usr/share/zsh/vendor-completions/_quillo-spool-flush" "$source_dir/completion/_quillo-spool-flush" ||
    fail "no zsh completion for quillo-spool-flush, or it differs"
units=$root/usr/lib/systemd/system
cmp -s "$units/quillo-spool-flush.timer" "$source_dir/systemd/quillo-spool-flush.timer" ||
    fail "no usr/lib/systemd/system/quillo-spool-flush.timer, or it differs"
[ -f "$units/quillo-spool-flush.service" ] || fail "no usr/lib/systemd/system/quillo-spool-flush.service"
grep -qx 'ExecStart=/usr/bin/quillo-spool-flush' "$units/quillo-spool-flush.service" ||
    fail "the service does not start /usr/bin/quillo-spool-flush"
grep -qx 'ExecStart=/usr/bin/quillo-spool-flush --dir %S/quillo-create-remote/%i' "$units/quillo-spool-flush@.service" ||
    fail "no usr/lib/systemd/system/quillo-spool-flush@.service, or it does not start /usr/bin/quillo-spool-flush"
cmp -s "$units/quillo-spool-flush@.timer" "$source_dir/systemd/quillo-spool-flush@.timer" ||
    fail "no usr/lib/systemd/system/quillo-spool-flush@.timer, or it differs"
cmp -s "$root/usr/lib/tmpfiles.d/quillo-create-remote.conf" "$source_dir/systemd/quillo-create-remote.tmpfiles" ||
    fail "no usr/lib/tmpfiles.d/quillo-create-remote.conf, or it differs"
# The spool the tmpfiles entry makes is the one the settings file names.
grep -qx 'd /var/spool/quillo-create-remote 0700 root root -' "$root/usr/lib/tmpfiles.d/quillo-create-remote.conf" ||
    fail "the tmpfiles entry does not make /var/spool/quillo-create-remote 0700 root's"
grep -qx 'QUILLO_SPOOL_DIR=/var/spool/quillo-create-remote' "$root/etc/default/quillo-create-remote" ||
    fail "the settings file does not name /var/spool/quillo-create-remote as the spool"

# The adapters, as programs where the daemons' configurations name them, beside the helper
# they source.
adapters=$root/usr/lib/quillo-create-remote
for name in monit-notify.sh nagios-notify.sh notify-event.sh quillo-unit-failed.sh run-and-report.sh quillo-event.sh; do
    cmp -s "$adapters/$name" "$source_dir/examples/$name" || fail "usr/lib/quillo-create-remote/$name is missing, or differs"
done
for name in monit-notify.sh nagios-notify.sh notify-event.sh quillo-unit-failed.sh run-and-report.sh; do
    [ -x "$adapters/$name" ] || fail "usr/lib/quillo-create-remote/$name is not executable"
done

# Installed, not enabled: no links into a .wants folder, no maintainer script that enables it.
[ -z "$(find "$root" -path '*.wants/*' -print -quit)" ] || fail "the package enables a unit"
for script in postinst prerm postrm; do
    [ -x "$scratch/control/$script" ] || fail "no executable $script"
    sh -n "$scratch/control/$script" || fail "$script is not valid sh"
    ! grep -Eq '(systemctl|deb-systemd-helper|deb-systemd-invoke)[^#]* (enable|start)( |$)' "$scratch/control/$script" ||
        fail "$script enables or starts a unit"
done
grep -q 'systemctl --system daemon-reload' "$scratch/control/postinst" || fail "postinst does not reload systemd"
grep -q 'systemctl --system daemon-reload' "$scratch/control/postrm" || fail "postrm does not reload systemd"

# The maintainer scripts run against the unpacked root (DPKG_ROOT): configure makes the spool,
# purge removes every link that enabling the timers made.
status=0
DPKG_ROOT=$root "$scratch/control/postinst" configure >"$scratch/out.txt" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "postinst configure: $(cat "$scratch/out.txt")"
[ "$(stat -c %a "$root/var/spool/quillo-create-remote" 2>/dev/null)" = 700 ] ||
    fail "postinst configure does not make var/spool/quillo-create-remote with mode 0700"
mkdir -p "$root/etc/systemd/system/timers.target.wants"
ln -s /usr/lib/systemd/system/quillo-spool-flush.timer "$root/etc/systemd/system/timers.target.wants/"
ln -s /usr/lib/systemd/system/quillo-spool-flush@.timer \
    "$root/etc/systemd/system/timers.target.wants/quillo-spool-flush@nagios.timer"
ln -s /usr/lib/systemd/system/other.timer "$root/etc/systemd/system/timers.target.wants/other.timer"
DPKG_ROOT=$root "$scratch/control/postrm" remove >/dev/null || fail "postrm remove failed"
[ -L "$root/etc/systemd/system/timers.target.wants/quillo-spool-flush.timer" ] || fail "postrm remove removed the links"
DPKG_ROOT=$root "$scratch/control/postrm" purge >/dev/null || fail "postrm purge failed"
[ "$(ls "$root/etc/systemd/system/timers.target.wants")" = other.timer ] ||
    fail "postrm purge left [$(ls "$root/etc/systemd/system/timers.target.wants")] in timers.target.wants"

# Every package carries the copyright file and the changelog under usr/share/doc/<package>.
check_doc() {
    local unpacked=$1 package=$2
    cmp -s "$unpacked/usr/share/doc/$package/copyright" "$source_dir/cmake/debian/copyright" ||
        fail "$package: no copyright file, or it differs"
    gzip -dc "$unpacked/usr/share/doc/$package/changelog.gz" 2>/dev/null | cmp -s - "$source_dir/cmake/debian/changelog" ||
        fail "$package: no changelog.gz, or it differs"
}
check_doc "$root" quillo-create-remote

# The stand-in server is packaged on its own, when it is built at all.
[ ! -e "$root/usr/bin/quillo-stub-server" ] || fail "the main package holds quillo-stub-server"
stub_deb=$scratch/out/quillo-stub-server_${version}_${arch}.deb
if [ -f "$stub_deb" ]; then
    [ "$(dpkg-deb -f "$stub_deb" Package)" = quillo-stub-server ] || fail "stand-in package name"
    # grep reads the whole listing: with -q it could stop early and fail dpkg-deb with SIGPIPE.
    dpkg-deb -c "$stub_deb" | grep '\./usr/bin/quillo-stub-server$' >/dev/null || fail "no usr/bin/quillo-stub-server in $(basename "$stub_deb")"
    stub_root=$scratch/stub-root
    dpkg -x "$stub_deb" "$stub_root"
    gzip -dc "$stub_root/usr/share/man/man1/quillo-stub-server.1.gz" 2>/dev/null |
        cmp -s - "$source_dir/docs/quillo-stub-server.1" || fail "no quillo-stub-server.1.gz, or it differs"
    check_doc "$stub_root" quillo-stub-server
fi

echo "package checks passed: $(basename "$deb") Depends: $depends"
