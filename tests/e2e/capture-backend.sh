#!/bin/sh
# Capture backend of the private scheduler: device URI capture:/DIR writes
# each job to DIR/job-ID.druv, where DIR must be the capture directory of
# the scheduler that runs it (private-cupsd.sh).  The file appears under its
# final name only once the job's data has ended, so a reader never sees half
# a job.
#
# The job option capture-hold=SECONDS makes the backend take one byte and
# then stop reading for that long, after touching DIR/job-ID.holding: the
# filter before it is then known to be running, blocked on its output, which
# is what a test of cancelling a running job needs.

if [ $# -eq 0 ]; then
  echo 'direct capture "Unknown" "Job capture for tests"'
  exit 0
fi
if [ $# -lt 5 ] || [ $# -gt 6 ]; then
  echo "ERROR: usage: capture job-id user title copies options [file]" >&2
  exit 1
fi

# The job id and the directory end up in file names: accept only digits,
# and only the capture directory beside the scheduler's ServerRoot.
job=$1
case $job in '' | *[!0-9]*)
  echo "ERROR: bad job id" >&2
  exit 1
  ;;
esac
dir=${DEVICE_URI#capture:}
if [ -z "${CUPS_SERVERROOT:-}" ] || [ "$dir" != "$(dirname "$CUPS_SERVERROOT")/capture" ] ||
  [ ! -d "$dir" ]; then
  echo "ERROR: device URI must be capture: and this scheduler's capture directory" >&2
  exit 1
fi
if [ $# -eq 6 ]; then
  exec <"$6"
fi

part="$dir/.job-$job.part"
: >"$part"

hold=$(printf '%s\n' " $5 " | sed -n 's/.* capture-hold=\([0-9][0-9]*\) .*/\1/p')
if [ -n "$hold" ]; then
  dd bs=1 count=1 2>/dev/null >>"$part"
  : >"$dir/job-$job.holding"
  sleep "$hold" &
  sleeper=$!
  trap 'kill $sleeper 2>/dev/null; exit 1' TERM
  wait $sleeper
  trap - TERM
fi

cat >>"$part" || exit 1
mv "$part" "$dir/job-$job.druv"
echo "INFO: captured job $job" >&2
exit 0
