#!/bin/sh
# Checks the floors of tools/check-floors.sh on what the built modules call: every
# routine or object a module's library uses is its own, a lower module's, or from
# outside vodra (the C++ and C libraries, libcrypto, ...). The one exception is the
# host's Host() and SetHost(), which platform/host.h declares for every floor.
#
#   tools/check-link-floors.sh BUILD_DIR
#
# The build runs it once the program is linked (NM names the build's nm).
#
# Prints each use that breaks the order and exits 1 when there is one.
set -eu
build=$1
cd "$(dirname "$0")/.."
floor() {
    sh tools/check-floors.sh --floor "$1"
}
table=$(mktemp)
trap 'rm -f "$table" "$table.out"' EXIT
for module in base format resources platform disk digest compress net ui fat capture restore app host; do
    if [ "$module" = host ]; then
        objects=$(find "$build/CMakeFiles/vodra_host.dir" -name '*.o')
    else
        objects="$build/libvodra_$module.a"
    fi
    # shellcheck disable=SC2086 # one word per object
    "${NM:-nm}" -g $objects 2>/dev/null |
        awk -v m="$module" -v f="$(floor "$module")" \
            'NF >= 2 { t = $(NF - 1); s = $NF;
                       if (t == "U") print "use", m, f, s;
                       else if (t ~ /^[A-TV-Z]$/ || t == "u") print "def", m, f, s }' >>"$table"
done
# A use is fine when its module, or a module on a lower floor, defines the symbol, or
# when no module does.
awk '$1 == "def" { if (!(($4, $2) in own)) { own[$4, $2] = $3; owners[$4] = owners[$4] " " $2 "/" $3 } }
     $1 == "use" { uses[++n] = $2 " " $3 " " $4 }
     END {
        bad = 0
        for (i = 1; i <= n; i++) {
            split(uses[i], u, " "); m = u[1]; f = u[2] + 0; s = u[3]
            if (!(s in owners) || (s, m) in own) continue
            if (s == "_Z4Hostv" || s == "_Z7SetHostPK12HostServices") continue
            ok = 0; k = split(owners[s], o, " ")
            for (j = 1; j <= k; j++) { split(o[j], p, "/"); if (p[2] + 0 < f) ok = 1 }
            if (!ok) { print m "/ uses " s ", which only" owners[s] " define"; bad = 1 }
        }
        exit bad
     }' "$table" >"$table.out" || status=1
if command -v c++filt >/dev/null 2>&1; then c++filt <"$table.out"; else cat "$table.out"; fi
rm -f "$table.out"
exit "${status:-0}"
