# shellcheck shell=bash
# The Debian package, built and tried as an operator installs it (the test server of server.sh
# running; sample_data.sh sourced).
#
#   mig_package_check DIR   cpack -G DEB in the build tree DIR (from the repository root),
#                           check the package's dependencies, unpack it into a fresh directory
#                           (dpkg -x: the system is left alone), check that its binary holds
#                           no path of the build machine, that man(1) finds its manual page by
#                           name and shows it without a warning, and run its -version and one dry
#                           run against the test server; non-zero with a message on failure

mig_package_check() {
    local build=$1 deb root out status=0
    rm -f "$build"/*.deb
    (cd "$build" && cpack -G DEB >cpack.log 2>&1) || {
        echo "cpack failed; its output:" >&2
        cat "$build/cpack.log" >&2
        return 1
    }
    deb=$(ls "$build"/*.deb)
    echo "package: $deb"
    local depends pkg
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "depends: $depends"
    for pkg in libmariadb3 libfmt9 libcctz2; do
        [[ ", $depends" == *", $pkg "* ]] || {
            echo "the package does not depend on $pkg" >&2
            return 1
        }
    done

    root=$(mktemp -d "${TMPDIR:-/tmp}/mig-package.XXXXXX")
    dpkg -x "$deb" "$root"
    local bin="$root/usr/bin/migrate_paid_users"
    # Source positions are relative to the project's root: nothing of the build machine.
    if grep -qaF -e "$PWD/" -e "$(pwd -P)/" "$bin"; then
        echo "the installed binary carries the build's path $PWD" >&2
        rm -rf "$root"
        return 1
    fi
    out=$("$bin" -version) || status=$?
    if ((status != 0)) || [[ "$out" != "$("$build/migrate_paid_users" -version)" ]]; then
        echo "the installed binary's -version (status $status): $out" >&2
        rm -rf "$root"
        return 1
    fi
    echo "$out"

    local page="$root/usr/share/man/man1/migrate_paid_users.1.gz" shown version
    version=$(grep -oE '[0-9]+\.[0-9]+\.[0-9]+' <<<"$out" | head -1)
    if ! gzip -t "$page" 2>/dev/null; then
        echo "the package holds no gzip-compressed usr/share/man/man1/migrate_paid_users.1.gz;" \
            "its files:" >&2
        dpkg-deb -c "$deb" >&2
        rm -rf "$root"
        return 1
    fi
    # Found by name in the unpacked tree as `man migrate_paid_users` finds it once installed.
    shown=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPATH="$root/usr/share/man" man --warnings \
        migrate_paid_users 2>"$root/man.log") || status=$?
    if ((status != 0)) || [[ -s "$root/man.log" ]] || [[ "$shown" != *"-parallel N"* ]] ||
        [[ "$shown" != *"MIGRATE_DST_PASSWORD"* ]] ||
        [[ "$shown" != *"migrate_paid_users $version"* ]]; then
        echo "man migrate_paid_users in the unpacked package (status $status), its warnings:" >&2
        cat "$root/man.log" >&2
        echo "and its text:" >&2
        echo "$shown" >&2
        rm -rf "$root"
        return 1
    fi
    local entry
    entry=$(dpkg-deb -c "$deb" |
        awk '$6 == "./usr/share/man/man1/migrate_paid_users.1.gz" { print $1, $6 }')
    if [[ "$entry" != "-rw-r--r-- "* ]]; then
        echo "the manual page is not a plain file readable by all: $entry" >&2
        rm -rf "$root"
        return 1
    fi
    echo "manual page: $entry, shown by man migrate_paid_users without a warning"

    local src=mig_package_src dst=mig_package_dst
    mig_sample_create_db "$src" && mig_sample_fill_source "$src" 20 >/dev/null &&
        mig_sample_create_db "$dst" || { rm -rf "$root"; return 1; }
    local params="charset=utf8mb4&parseTime=True&loc=Local"
    out=$("$bin" -src "${MIG_TEST_SERVER}$src?$params" -dst "${MIG_TEST_SERVER}$dst?$params" \
        -dry-run 2>&1) || status=$?
    mig_server_sql "DROP DATABASE \`$src\`; DROP DATABASE \`$dst\`;"
    rm -rf "$root"
    if ((status != 0)) || [[ "$out" != *"[DRY-RUN] 仅分析，不写入目标库"* ]]; then
        echo "the installed binary's dry run (status $status):" >&2
        echo "$out" >&2
        return 1
    fi
    echo "dry run of the installed binary: OK"
}
