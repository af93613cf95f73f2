#!/usr/bin/env bash
# scripts/seam-check.sh on a small source tree that keeps the seam whole
# (where stand-ins, lookups and private names appear only in comments,
# strings with "//" and the seam itself), then on copies of it broken one
# way each: the check must fail and name the file and line.
# Usage: seam-check-test.sh CHECK
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

base=$work/base
mkdir -p "$base/app/pappl13" "$base/app/server" "$base/app/web" "$base/tests/app"
cat >"$base/app/pappl13/pappl13.cmake" <<'EOF'
set(DRUV_PAPPL13_SOURCES ${DRUV_PAPPL13_DIR}/kept-thing.cpp)
EOF
cat >"$base/app/pappl13/kept-thing.cpp" <<'EOF'
// The fault (thing): PAPPL 1.3.1 loses the
// thing.
// The fix: keeps it.
//
// The tests: Things.AreKept (and Things.*).
// Upstream: fixed in PAPPL 1.4.2, 1234abc.
#include <dlfcn.h>

extern "C" void _papplPrinterCheckJobs(void *printer);
static void *Real() { return dlsym(RTLD_NEXT, "_papplPrinterCheckJobs"); }
EOF
cat >"$base/app/server/requests.cpp" <<'EOF'
// Stand-ins (extern "C", dlsym(RTLD_NEXT, ...), _papplPrinterWebHome) live
// in app/pappl13/.
/* Nor does this: dlsym and
   extern "C" over two lines. */
#include "web/page-private.h"

const char *kHome = "http://localhost/"; int kAfterTheAddress = 1;  // _papplNot
const char kSlash = '/';
const char *kRaw = R"(<a href="//x">)";
EOF
touch "$base/app/web/page-private.h" "$base/app/web/page.cpp" "$base/app/web/page.h" \
  "$base/app/server/auth.cpp" "$base/app/server/auth.h"
cat >"$base/tests/app/things_test.cpp" <<'EOF'
TEST(Things, AreKept) {}
TEST_F(Things,
       AreKeptFromManyThreads) {}
EOF
cat >"$base/README.md" <<'EOF'
# Project

## Printer application: faults and rights

### PAPPL 1.3.1's faults and the seam's files

| File | Fault | Test | Upstream |
|---|---|---|---|
| `kept-thing.cpp` | the thing lost | `Things.AreKept` | 1.4.2 |

Taken over in the app's rooms:

| File | Part | Test |
|---|---|---|
| `web/page.*` | the page | `Things.AreKeptFrom...` |
| `app/server/auth.{cpp,h}` | logins | `Things.*` |

## Tests

| `gone.cpp` | a table of another section |
EOF

# Each way of breaking the tree, two entries: an edit (run in the copy), and
# a line the check must print (grep -F).
cases=(
  "echo 'extern \"C\" int ippRead(void *http, void *ipp);' >>app/server/requests.cpp"
  "app/server/requests.cpp:10: extern \"C\""
  "echo 'void *p = Lookup(\"http://x\"); void *q = dlsym(RTLD_NEXT, \"ippRead\");' >>app/server/requests.cpp"
  "app/server/requests.cpp:10: dlsym"
  "echo 'void *h = Open(RTLD_DEFAULT);' >>app/web/page.cpp"
  "app/web/page.cpp:1: RTLD_DEFAULT"
  "echo 'const char *kPage = \"_papplPrinterWebHome\";' >>app/web/page.h"
  "app/web/page.h:1: _papplPrinterWebHome is PAPPL's own"
  "echo 'struct _pappl_printer_s *printer;' >>app/web/page.cpp"
  "app/web/page.cpp:1: _pappl_printer_s is PAPPL's own"
  "echo '#include <pappl/printer-private.h>' >>app/web/page.cpp"
  "app/web/page.cpp:1: includes pappl/printer-private.h"
  "echo '#include \"system-private.h\"' >>app/web/page.cpp"
  "app/web/page.cpp:1: includes system-private.h"
  "cp app/pappl13/kept-thing.cpp app/pappl13/new-fix.cpp; echo ' \${DRUV_PAPPL13_DIR}/new-fix.cpp' >>app/pappl13/pappl13.cmake"
  "app/pappl13/new-fix.cpp: no row in README.md's table"
  "cp app/pappl13/kept-thing.cpp app/pappl13/new-fix.cpp; sed -i 's/kept-thing.cpp |/kept-thing.cpp, new-fix.cpp |/' README.md"
  "app/pappl13/new-fix.cpp: app/pappl13/pappl13.cmake does not list it"
  "sed -i 's/kept-thing.cpp/kept-things.cpp/' README.md"
  "README.md:9: the seam's table names app/pappl13/kept-things.cpp, which is not there"
  "sed -i 's|web/page\\.\\*|web/pages.*|' README.md"
  "README.md:15: the seam's table names app/web/pages.*, which is not there"
  "rm app/server/auth.h"
  "README.md:16: the seam's table names app/server/auth.h, which is not there"
  "sed -i 's/| \`kept-thing.cpp\` |/| the thing |/' README.md"
  "README.md:9: a row of the seam's table names no file"
  "sed -i 's/Things.AreKeptFrom\\.\\.\\./Things.AreMadeFrom.../' README.md"
  "README.md:15: the seam's table names Things.AreMadeFrom..., which tests/app/ has not"
  "sed -i 's/Things.AreKept (and/Thing.AreKept (and/' app/pappl13/kept-thing.cpp"
  "app/pappl13/kept-thing.cpp:1: its opening comment names Thing.AreKept, which tests/app/ has not"
  "sed -i 's/Things.\\*/Thing.*/' app/pappl13/kept-thing.cpp"
  "app/pappl13/kept-thing.cpp:1: its opening comment names Thing.*, which tests/app/ has not"
  "sed -i 's/Things.AreKept (and Things.\\*)/none yet/' app/pappl13/kept-thing.cpp"
  "app/pappl13/kept-thing.cpp:1: its opening comment names no test"
  "sed -i 's/fixed in PAPPL 1.4.2, 1234abc/released later/' app/pappl13/kept-thing.cpp"
  "app/pappl13/kept-thing.cpp:1: its opening comment names no upstream release"
  "sed -i '1,6d' app/pappl13/kept-thing.cpp"
  "app/pappl13/kept-thing.cpp:1: opens with no comment"
  "sed -i 's|^// The fault (thing): |// |' app/pappl13/kept-thing.cpp"
  "app/pappl13/kept-thing.cpp:1: its opening comment has no \"The fault:\" paragraph"
  "sed -i 's|^// The fix: |// It |' app/pappl13/kept-thing.cpp"
  "app/pappl13/kept-thing.cpp:1: its opening comment has no \"The fix:\" paragraph"
  "sed -i 's|^// The tests: |// Tests: |' app/pappl13/kept-thing.cpp"
  "app/pappl13/kept-thing.cpp:1: its opening comment has no \"The test:\" paragraph"
  "sed -i 's|^// Upstream: fixed|// It was fixed|' app/pappl13/kept-thing.cpp"
  "app/pappl13/kept-thing.cpp:1: its opening comment has no \"Upstream:\" paragraph"
  "sed -i '3{h;d};6G' app/pappl13/kept-thing.cpp"
  "app/pappl13/kept-thing.cpp:1: its opening comment has \"The test:\" before \"The fix:\""
  "sed -i '6a // The fault (other): lost too.\\n// The fix: found.\\n// The test: Things.AreKept.' app/pappl13/kept-thing.cpp"
  "app/pappl13/kept-thing.cpp:1: its opening comment has no \"Upstream:\" paragraph for \"The fault (other)\""
  "sed -i '1i // Why the two share a file.\\n// Upstream: 1.4.2.\\n//' app/pappl13/kept-thing.cpp"
  "app/pappl13/kept-thing.cpp:1: its opening comment has \"Upstream:\" before \"The fault:\""
  "sed -i 's/1234abc/the fix of #373/' app/pappl13/kept-thing.cpp"
  "app/pappl13/kept-thing.cpp:1: its opening comment names #373, an upstream issue"
  "sed -i 's/| 1.4.2 |/| 1.4.2 (#373) |/' README.md"
  "README.md:9: the seam's table names #373, an upstream issue"
  "sed -i 's/^### PAPPL 1.3.1.s faults and the seam.s files/### PAPPL faults/' README.md"
  "README.md: no section \"PAPPL 1.3.1's faults and the seam's files\""
)

failed=0
exit=0
out=$(bash "$check" "$base" 2>&1) || exit=$?
if [ "$exit" != 0 ]; then
  printf 'the whole tree: the check failed:\n%s\n' "$out"
  failed=1
fi
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  edit=${cases[i]}
  want=${cases[i + 1]}
  tree=$work/case
  rm -rf "$tree"
  cp -r "$base" "$tree"
  (cd "$tree" && eval "$edit")
  exit=0
  out=$(bash "$check" "$tree" 2>&1) || exit=$?
  if [ "$exit" = 0 ] || ! grep -qF -- "$want" <<<"$out"; then
    printf 'after %s\nthe check exited %s; wanted a failure and "%s":\n%s\n' "$edit" "$exit" "$want" "$out"
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "seam-check-test: the whole tree passes; $((${#cases[@]} / 2)) broken ones fail as expected"
