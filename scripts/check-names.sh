#!/usr/bin/env bash
# Reports names that break the naming convention (README "Layout"): a developer's check, run
# by hand before a commit; no CI stage runs it.
#
#   bash scripts/check-names.sh            every file of src/ lab/ tests/ bench/ fuzz/
#   bash scripts/check-names.sh FILE...    those files only (e.g. $(git diff --name-only))
#
# Two passes. clang-tidy-19's readability-identifier-naming (.clang-tidy) checks each kind of
# name for its case: PascalCase types, snake_case functions, variables and members, a '_'
# after private members. It needs build/compile_commands.json (bash scripts/build.sh) and
# Debian's clang-tidy-19 (clang-tidy 14 cannot read libstdc++ 12's <expected>). Its
# PascalCase lets an acronym through (ICEServer), so the second pass looks at every type,
# constant and test we declare for a run of capitals: two at the end of the name (kExitOK) or
# three anywhere (WhoamiJSON). Acronyms are words: IceServer, kExitOk, WhoamiJson.
set -uo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'lab/*.cpp' 'lab/*.hpp' 'tests/*.cpp' 'tests/*.hpp' \
                                    'bench/*.cpp' 'bench/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp')
fi
rc=0

# clang-tidy reads a header through the files that include it: give it the compiled ones.
mapfile -t compiled < <(printf '%s\n' "${files[@]}" | grep -E '\.cpp$' |
  while read -r f; do grep -q "\"file\": \"$PWD/$f\"" build/compile_commands.json 2>/dev/null && echo "$f"; done)
if ! command -v clang-tidy-19 >/dev/null; then
  echo "check-names: clang-tidy-19 is not installed (apt-get install clang-tidy-19); case pass skipped" >&2
  rc=1
elif [ ! -f build/compile_commands.json ]; then
  echo "check-names: no build/compile_commands.json (run bash scripts/build.sh); case pass skipped" >&2
  rc=1
elif [ ${#compiled[@]} -gt 0 ]; then
  # g++-only warning flags in the compile commands mean nothing to clang.
  report=$(run-clang-tidy-19 -quiet -p build -j "${PARLOX_JOBS:-2}" -extra-arg=-Wno-unknown-warning-option \
             "${compiled[@]/#/$PWD/}" 2>/dev/null)
  if grep -qE 'warning:|error:' <<<"$report"; then
    grep -A2 -E 'warning:|error:' <<<"$report"
    rc=1
  fi
fi

# Declared names only, so that the names of C libraries and Windows (EVP_PKEY, SetConsoleOutputCP)
# never count: types, aliases, k-constants and test names. A name in capitals alone is a
# library's (using EVP_CIPHER_CTX = ...) and is left alone.
if ! perl -ne '
  sub check {
    my ($name) = @_;
    return if $name =~ /^[A-Z0-9_]+$/ || $name !~ /[A-Z]{3}|[A-Z]{2}$/;
    print "$ARGV:$.: $name: an acronym is a word (Json, Ok, Ice)\n";
    $bad = 1;
  }
  next if /^\s*(\/\/|#)/;
  check($1) while /\b(?:struct|class|enum|using)\s+(?!namespace\b)([A-Za-z_]\w*)/g;
  check($1) while /\b(k[A-Z]\w*)\s*[={(]/g;
  if (/\bTEST(?:_F|_P)?\s*\(\s*(\w+)\s*,\s*(\w+)/) { check($1); check($2); }
  close ARGV if eof;
  END { exit($bad ? 1 : 0) }
' "${files[@]}"; then
  rc=1
fi
exit $rc
