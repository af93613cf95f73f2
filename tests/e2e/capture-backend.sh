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
# is what a test of cancelling a running job needs.  SIGTERM ends the hold.
#
# A cancel (SIGTERM, to this shell alone or to its whole process group) is
# met as CUPS's own backends meet it.  A job on standard input is copied on
# to its end, so the filter before us can finish what it sends and the
# capture is what the printer would have had, never a cut of it.  A job
# named as a file is the raw document itself: cancelling drops it whole.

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
from_file=
if [ $# -eq 6 ]; then
  exec <"$6"
  from_file=1
fi

part="$dir/.job-$job.part"
cancelled=
trap 'cancelled=1' TERM
: >"$part"

hold=$(printf '%s\n' " $5 " | sed -n 's/.* capture-hold=\([0-9][0-9]*\) .*/\1/p')
if [ -n "$hold" ]; then
  # Killed while it waits for the byte, dd has read nothing: the copy below
  # takes all the same bytes.
  dd bs=1 count=1 2>/dev/null >>"$part"
  : >"$dir/job-$job.holding"
  # Short sleeps with the cancel looked at between them: a signal never
  # waits longer than one, and none is lost to a sleep just starting (a
  # sleep in the background killed as it starts can outlive the cancel).
  ticks=$((hold * 5))
  while [ -z "$cancelled" ] && [ "$ticks" -gt 0 ]; do
    sleep 0.2
    ticks=$((ticks - 1))
  done
fi

if [ -z "$from_file" ]; then
  # The copier inherits this as it starts, so no signal slips in between.
  trap '' TERM
fi
cat >>"$part"
status=$?
if [ -n "$from_file" ] && [ -n "$cancelled" ]; then
  rm -f "$part"
  echo "INFO: job $job cancelled, nothing captured" >&2
  exit 0
fi
if [ $status -ne 0 ]; then
  rm -f "$part"
  echo "ERROR: cannot capture job $job" >&2
  exit 1
fi
mv "$part" "$dir/job-$job.druv"
echo "INFO: captured job $job" >&2
exit 0
