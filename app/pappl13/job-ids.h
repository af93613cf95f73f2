// Job ids given out once, across crashes (job-ids.cpp says why).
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
