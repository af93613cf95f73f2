// A printed job read back: its stream inspected, its labels drawn as the
// printer draws them, and how much of a label is dots (a blank or inverted
// label shows in the share of its bitmap's bits that print nothing).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app_server.h"
#include "druvstream.h"

namespace druvapptest {

// The last job of this name the server's printers wrote, inspected.
inline druvstream::Job Printed(const AppServer &server, const std::string &job_name) {
  return druvstream::Inspect(server.output(job_name));
}

// Each label of a stream as the printer draws it.
inline std::vector<druvstream::Canvas> Pictures(const std::string &bytes) {
  std::vector<druvstream::Canvas> pictures;
  druvstream::LabelRenderer renderer(
      0, [&](const druvstream::Label &, const druvstream::Canvas &c) { pictures.push_back(c); });
  druvstream::Parser parser(&renderer);
  parser.Feed(bytes);
  parser.Finish();
  return pictures;
}

// The share of set bits (no dot) in the one bitmap of a job's one label;
// -1 when the job is not one label of one whole bitmap.
inline double BlankShare(const std::string &out) {
  const druvstream::Job job = druvstream::Inspect(out);
  if (job.labels.size() != 1 || job.labels[0].bitmaps.size() != 1) {
    return -1;
  }
  const druvstream::Bitmap &bitmap = job.labels[0].bitmaps[0];
  if (bitmap.received != bitmap.claimed() || bitmap.claimed() == 0) {
    return -1;
  }
  std::size_t blank = 0;
  for (std::uint64_t i = 0; i < bitmap.claimed(); ++i) {
    blank += static_cast<std::size_t>(
        std::popcount(static_cast<unsigned char>(out[bitmap.data_offset + i])));
  }
  return static_cast<double>(blank) / static_cast<double>(bitmap.claimed() * 8);
}

}  // namespace druvapptest
