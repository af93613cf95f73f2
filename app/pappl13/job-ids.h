// Job ids are given out once.  PAPPL 1.3 counts a printer's job ids in
// memory and saves the next one with the state: the id of a job accepted
// while the state could not be saved (a full disk), or of one it refused
// after making it, was given out again after a crash.  Before an answer
// names a job id, a mark on disk is moved at or past it: a small file
// written once at its full size and afterwards only overwritten in place,
// so that it needs no new blocks on a full disk, moved a block of ids
// ahead at a time.  On start every printer's next id is past the mark; a
// clean stop sets the mark back to the last id named, so that only a
// crash skips ids.
#pragma once

#include <string>

namespace druvapp {

// Opens (or makes) the mark beside the state at `state_path`; once, before
// the state is loaded.
void OpenJobIdMark(const std::string &state_path);
// The mark as it was read at start; 0 without one.
long JobIdMarkAtStart();
// Before an answer names job `id`: true once the mark on disk is at or
// past it.
bool MarkJobIdNamed(long id);
// At a clean stop: the mark back to the last id named.
void CloseJobIdMark();

}  // namespace druvapp
