// The printer's user command blocks as bytes: what the Commands page edits,
// the printer's store keeps and every job of the printer sends.
#pragma once

#include <cstddef>
#include <string>

namespace druvapp {

struct CommandBlocks {
  std::string start_job;    // before the job setup
  std::string start_label;  // after each label's CLS
  std::string end_label;    // after each label's PRINT
  std::string end_job;      // last of the job
};

// Most bytes one block holds (the filter's block size less its terminator).
inline constexpr std::size_t kMaxCommandBlock = 1023;

}  // namespace druvapp
