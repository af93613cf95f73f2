#!/usr/bin/env bash
# Fails when the seam for PAPPL 1.3.1 (app/pappl13/) is not whole, naming
# the file and line:
#   - code of app/ outside app/pappl13/ that stands in for a libcups or
#     PAPPL function or declares one itself (extern "C"), looks one up at
#     run time (dlsym, RTLD_NEXT, RTLD_DEFAULT), names a private symbol of
#     PAPPL's (_pappl...) or includes a private header of PAPPL's; comments
#     do not count;
#   - a .cpp of app/pappl13/ without its row in the README's table of the
#     seam ("PAPPL 1.3.1's faults and the seam's files"), or a row of that
#     table naming no file of app/;
#   - a .cpp of app/pappl13/ whose opening comment lacks one of the
#     paragraphs "The fault:", "The fix:", "The test:" and "Upstream:" (in
#     that order; "The faults"/"The tests" and a label with a parenthesis,
#     "The fault (NAME):", count), names no test of tests/app/ (Suite.Name)
#     or has an "Upstream:" naming no release; a name of a test in that
#     comment or the table that tests/app/ has not; an upstream issue or
#     pull request number (#NNN) there instead of a release and commit; or a
#     file that pappl13.cmake does not build.
# Usage: seam-check.sh [source tree]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
[ -d app/pappl13 ] && [ -f README.md ] || { echo "seam-check: no app/pappl13/ or README.md in $PWD" >&2; exit 1; }

# The code of app/ outside the seam; the checks are perl's, of perl-base alone.
mapfile -t sources < <(find app -path app/pappl13 -prune -o -type f \
  \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.inc' \) \
  -print | LC_ALL=C sort)
exec perl -CSD -Mutf8 -e '
use strict;
use warnings;

my $found = 0;
sub fault { print "$_[0]\n"; $found = 1; }
sub slurp { open(my $f, "<", $_[0]) or die "$_[0]: $!\n"; local $/; my $t = <$f>; return $t; }

# Code with its comments blanked out, its lines kept where they were: string
# and character literals are read as such, so that "http://" starts none.
sub code_of {
  my ($text) = @_;
  $text =~ s{
      ((?:u8|[uUL])?R"([^(\s"]*)\(.*?\)\2")     # a raw string
    | ((?:u8|[uUL])?"(?:\\.|[^"\\\n])*")       # a string
    | (\x27(?:\\.|[^\x27\\\n])*\x27)           # a character
    | (//[^\n]*)                               # a line comment
    | (/\*.*?\*/)                              # a block comment
  }{
      defined $1 ? $1 : defined $3 ? $3 : defined $4 ? $4 : defined $5 ? "" : ("\n" x ($6 =~ tr/\n//))
  }gsex;
  return $text;
}

# ---- Code outside the seam ----------------------------------------------------

for my $file (@ARGV) {
  my $n = 0;
  for my $line (split /\n/, code_of(slurp($file)), -1) {
    ++$n;
    if ($line =~ /\bextern\s*"C"/) {
      fault("$file:$n: extern \"C\": the program\x27s own libcups or PAPPL functions (stand-ins) and "
          . "declarations of PAPPL\x27s private ones live in app/pappl13/, one file per fault; move it there");
    }
    if ($line =~ /\b(dlv?sym|RTLD_NEXT|RTLD_DEFAULT)\b/) {
      fault("$file:$n: $1: a libcups or PAPPL function is looked up only in app/pappl13/; move the lookup "
          . "there and call it through a function that the seam declares");
    }
    while ($line =~ /(?<![A-Za-z0-9_])(_pappl(?:[A-Z]|_)\w*)/g) {
      fault("$file:$n: $1 is PAPPL\x27s own (a private symbol or struct): only app/pappl13/ names "
          . "PAPPL\x27s internals; move what uses it there");
    }
    if ($line =~ /^\s*#\s*include\s*[<"]([^>"]+)[>"]/) {
      my $name = $1;
      my $own = ($file =~ m{^(.*)/[^/]*$})[0];
      if ($name =~ m{(?:^|/)pappl/.*-private\.h$}
          || ($name =~ /-private\.h$/ && !-e "app/$name" && !-e "$own/$name")) {
        fault("$file:$n: includes $name, a private header of PAPPL\x27s: only app/pappl13/ may rely on "
            . "PAPPL\x27s internals; move what needs it there");
      }
    }
  }
}

# ---- The tests that fixes may name ----------------------------------------------

my (%tests, %suites);
for my $file (glob("tests/app/*.cpp tests/app/*.h")) {
  my $text = code_of(slurp($file));
  while ($text =~ /\b(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)/g) {
    $tests{"$1.$2"} = 1;
    $suites{$1} = 1;
  }
}
for my $file (glob("tests/app/*.cmake")) {
  my $text = slurp($file);
  while ($text =~ /\badd_test\s*\(\s*NAME\s+(\w+)\.(\w+)/g) {
    $tests{"$1.$2"} = 1;
    $suites{$1} = 1;
  }
}
# A name of a test: Suite.Name, Suite.* (a suite) or Suite.Start... (the
# tests whose names start so).  Returns the names that tests/app/ has not.
sub unknown_tests {
  my ($text) = @_;
  my (@named, @unknown);
  while ($text =~ m{(?<![\w./-])([A-Z][A-Za-z0-9]*)\.(\*|[A-Z][A-Za-z0-9_]*)(\.\.\.|…)?}g) {
    my ($suite, $name, $cut) = ($1, $2, $3);
    push @named, "$suite.$name";
    my $known = $name eq "*" ? $suites{$suite}
              : $cut ? scalar(grep { index($_, "$suite.$name") == 0 } keys %tests)
              : $tests{"$suite.$name"};
    push @unknown, "$suite.$name" . ($cut // "") unless $known;
  }
  return (\@named, \@unknown);
}

# ---- The seam\x27s files: opening comments, the build ------------------------------

# An opening comment\x27s paragraphs, each [label, text, what the label\x27s
# parenthesis says]: a paragraph starts at a label ("The fault (NAME):" too)
# and ends at a blank line of the comment or the next label; text before the
# first label has the label "".
my @labels = ("The fault", "The fix", "The test", "Upstream");
my $layout = "open the file with \"The fault:\", \"The fix:\", \"The test:\" and \"Upstream:\" "
           . "paragraphs, in that order; a file that mends several faults has a group of them "
           . "per fault (\"The fault (NAME):\", \"The fix:\" ...)";
my $release = qr/\b1\.[0-9]+\b|\bnot fixed\b|\bno\b[^.]*\b(?:fix|release)\b[^.]*\bknown\b|\bnone known\b/i;
my $issue = qr/(?<![\w&])(#[0-9]+)\b/;
sub labelled_paragraphs {
  my ($opening) = @_;
  my @paragraphs;
  my $open = 0;
  for my $line (split /\n/, $opening) {
    $line =~ s{^\s*(?://+|/?\*+/?)?\s*}{};
    $line =~ s{\s*\*/\s*$}{};
    if ($line =~ /^(The fault|The fix|The test|Upstream)s?(?:\s*\(([^)]*)\))?\s*:\s*(.*)$/) {
      push @paragraphs, [$1, $3, $2 // ""];
      $open = 1;
    } elsif ($line eq "") {
      $open = 0;
    } elsif ($open) {
      $paragraphs[-1][1] .= " $line";
    } else {
      push @paragraphs, ["", $line];
      $open = 1;
    }
  }
  return \@paragraphs;
}

my @seam = sort glob("app/pappl13/*.cpp");
my $cmake = -f "app/pappl13/pappl13.cmake" ? slurp("app/pappl13/pappl13.cmake") : "";
for my $file (@seam) {
  my ($base) = $file =~ m{([^/]+)$};
  fault("$file: app/pappl13/pappl13.cmake does not list it, so it is not built; add it to "
      . "DRUV_PAPPL13_SOURCES (the library) or DRUV_PAPPL13_HOOKS (stand-ins, the program alone)")
    unless $cmake =~ m{/\Q$base\E\b};
  my $opening = "";
  my $in_block = 0;
  for my $line (split /\n/, slurp($file)) {
    if ($in_block) { $opening .= "$line\n"; $in_block = 0 if $line =~ m{\*/}; next; }
    if ($line =~ m{^\s*//}) { $opening .= "$line\n"; next; }
    if ($line =~ m{^\s*/\*}) { $opening .= "$line\n"; $in_block = $line !~ m{\*/}; next; }
    last unless $line =~ /^\s*$/ && $opening ne "";
  }
  if ($opening eq "") {
    fault("$file:1: opens with no comment: open it with the fault of PAPPL 1.3.1 it mends, the fix, "
        . "the test of tests/app/ that fails without the fix (Suite.Name) and the upstream release "
        . "that fixes it");
    next;
  }
  my ($named, $unknown) = unknown_tests($opening);
  if (!@$named) {
    fault("$file:1: its opening comment names no test: name the test of tests/app/ that fails "
        . "when this fix alone is taken out, as Suite.Name");
  }
  for my $name (@$unknown) {
    fault("$file:1: its opening comment names $name, which tests/app/ has not: name the test "
        . "whole, on one line, as its TEST() says");
  }
  # One group per fault: its "The fault:" paragraph and what follows up to
  # the next one; what comes before the first is the file\x27s introduction.
  my $paragraphs = labelled_paragraphs($opening);
  my @groups = ([]);
  for my $paragraph (@$paragraphs) {
    push @groups, [] if $paragraph->[0] eq "The fault";
    push @{$groups[-1]}, $paragraph;
  }
  my $introduction = shift @groups;
  if (!@groups) {
    fault("$file:1: its opening comment has no \"The fault:\" paragraph: $layout");
    @groups = ($introduction);
  } elsif (my ($early) = grep { $_->[0] ne "" } @$introduction) {
    fault("$file:1: its opening comment has \"$early->[0]:\" before \"The fault:\": $layout");
  }
  for my $group (@groups) {
    my $which = @groups < 2 || $group->[0][0] ne "The fault" ? ""
              : " for \"The fault" . ($group->[0][2] ne "" ? " ($group->[0][2])" : "") . "\"";
    my @order;
    for my $label (@labels) {
      my ($first) = grep { $group->[$_][0] eq $label } 0 .. $#$group;
      if (defined $first) {
        push @order, [$label, $first];
      } elsif ($label ne "The fault") {
        fault("$file:1: its opening comment has no \"$label:\" paragraph$which: $layout");
      }
    }
    for my $i (1 .. $#order) {
      next if $order[$i][1] > $order[$i - 1][1];
      fault("$file:1: its opening comment has \"$order[$i][0]:\" before \"$order[$i - 1][0]:\"$which: "
          . $layout);
      last;
    }
  }
  for my $paragraph (grep { $_->[0] eq "Upstream" } @$paragraphs) {
    next if $paragraph->[1] =~ $release;
    fault("$file:1: its opening comment names no upstream release: say which PAPPL release fixes "
        . "the fault and its commit (\"Upstream: fixed in 1.4.6, 8a0713f\"), or \"Upstream: not "
        . "fixed\" or \"Upstream: no upstream fix known\"");
  }
  while ($opening =~ /$issue/g) {
    fault("$file:1: its opening comment names $1, an upstream issue or pull request number: name "
        . "the release and the commit that fixed it instead (\"fixed in 1.4.6, 8a0713f\")");
  }
}

# ---- The README\x27s table of the seam --------------------------------------------

my @readme = split /\n/, slurp("README.md");
my ($start, $level);
for my $i (0 .. $#readme) {
  if ($readme[$i] =~ /^(#+)\s+PAPPL 1\.3\.1[\x27’]s faults and the seam[\x27’]s files\s*$/) {
    ($start, $level) = ($i, length $1);
    last;
  }
}
if (!defined $start) {
  fault("README.md: no section \"PAPPL 1.3.1\x27s faults and the seam\x27s files\": add it under "
      . "\"Printer application: faults and rights\", a table with a row for each file of app/pappl13/");
} else {
  my %covered;
  my $rows = 0;
  for (my $i = $start + 1; $i <= $#readme; ++$i) {
    my $line = $readme[$i];
    last if $line =~ /^(#+)\s/ && length($1) <= $level;
    next unless $line =~ /^\s*\|/;
    next if $line =~ /^\s*\|[\s:|-]+$/;
    next if $i < $#readme && $readme[$i + 1] =~ /^\s*\|[\s:|-]*-[\s:|-]*$/;  # a header
    ++$rows;
    my $at = "README.md:" . ($i + 1);
    my ($first) = $line =~ /^\s*\|([^|]*)/;
    my $files = 0;
    # NAME.cpp, NAME.*, NAME.h/.cpp or NAME.{cpp,h}, with or without app/
    # (a bare name is one of app/pappl13/).
    while ($first =~ m{(?<![\w./-])((?:[\w-]+/)*[\w-]+)\.(cpp|h|\*|\{[a-z,]+\})((?:/\.(?:cpp|h))*)}g) {
      my ($stem, $ext, $more) = ($1, $2, $3);
      my @exts = ($ext =~ /^\{(.*)\}$/ ? split(/,/, $1) : $ext, grep { length } split m{/\.}, $more);
      $stem =~ s{^app/}{};
      $stem = "pappl13/$stem" unless $stem =~ m{/};
      for my $ext (@exts) {
        ++$files;
        my @there = $ext eq "*" ? grep { -f } glob("app/$stem.*") : grep { -f } ("app/$stem.$ext");
        if (!@there) {
          fault("$at: the seam\x27s table names app/$stem.$ext, which is not there: name the row "
              . "after the file as it is now, or drop the row with the fix");
        }
        $covered{$_} = 1 for @there;
      }
    }
    fault("$at: a row of the seam\x27s table names no file in its first column: name the file of "
        . "app/pappl13/ (or of the room that took the part over)") unless $files;
    my (undef, $unknown) = unknown_tests($line);
    for my $name (@$unknown) {
      fault("$at: the seam\x27s table names $name, which tests/app/ has not: name the test whole, "
          . "as its TEST() says");
    }
    while ($line =~ /$issue/g) {
      fault("$at: the seam\x27s table names $1, an upstream issue or pull request number: name the "
          . "release and the commit that fixed it instead (\"fixed in 1.4.6, 8a0713f\")");
    }
  }
  fault("README.md:" . ($start + 1) . ": the section of the seam has no table: add one, a row for "
      . "each file of app/pappl13/") unless $rows;
  for my $file (@seam) {
    next if $covered{$file};
    fault("$file: no row in README.md\x27s table \"PAPPL 1.3.1\x27s faults and the seam\x27s files\": "
        . "add one (the file, the fault in a line, the test that proves the fix, the upstream release)");
  }
}

if ($found) {
  print STDERR "seam-check: PAPPL\x27s internals and the program\x27s stand-ins belong in app/pappl13/, "
             . "each file there in the README\x27s table and opening with its fault, fix, test and upstream release\n";
  exit 1;
}
printf "seam-check: only app/pappl13/ reaches into PAPPL; its %d files open with their faults and have their rows in the README\n",
       scalar @seam;
' -- "${sources[@]}"
