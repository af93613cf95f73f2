/*
 * Collects a job's pages as 1-bit bitmaps in a spool and writes the job out only at the end. Begin
 * fills the DEVMODE and opens the spool; then each page runs through StartPage, WriteLine and
 * EndPage, and Finish sends the result. The page steps share one bitmap and the ok_ flag, which
 * every step clears before it can fail, so complete() stays false after an error. With a prebuilt
 * file set, Finish copies that file and ignores the spool.
 */
#include "jobs/label-job.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "druv/debug.h"
#include "druv/raii.h"
#include "server/linked-cups.h"

namespace druvapp {

LabelJob::LabelJob() : dm_(new DEVMODE{}), spool_(LinkedCups()) {}

LabelJob::~LabelJob() = default;

bool LabelJob::Begin(const LabelSettings &settings, const std::string &spool_dir,
                     std::string *error) {
  BuildDevmode(context_, settings, dm_.get());
  collate_ = settings.collate;
  collate_asked_ = settings.collate_asked;
  if (!spool_.Open(spool_dir, error)) {
    return false;
  }
  ok_ = true;
  return true;
}

void LabelJob::SetPaperSize(float width, float length) {
  druv::SetPageSize(dm_.get(), druv::PaperSize{width, length});
}

void LabelJob::SetCopies(unsigned copies) {
  // Capped before the cast: 65536 would otherwise wrap to 0 in 16 bits.
  dm_->dmCopies = static_cast<std::uint16_t>(std::min(copies, 0xFFFFu));
}

int LabelJob::labels() const { return pages() * dm_->dmCopies; }

int LabelJob::pages() const { return spool_.pages(); }

bool LabelJob::StartPage(unsigned width, unsigned height, bool white_is_high, std::string *error) {
  ok_ = false;
  // Rounds up to whole bytes: 812 pixels take (812 + 7) / 8 = 102 bytes a row.
  row_bytes_ = (static_cast<std::size_t>(width) + 7) / 8;
  const std::size_t bytes = row_bytes_ * height;
  switch (druv::FitPage(width, height)) {
    case druv::PageFit::kEmpty:
      *error = "Page has no pixels";
      return false;
    case druv::PageFit::kTooLarge:
      *error = "Page of " + std::to_string(width) + "x" + std::to_string(height) +
               " pixels is too large for a label";
      return false;
    case druv::PageFit::kFits:
      break;
  }
  if (spool_.full()) {
    *error = "Job has more than " + std::to_string(druv::kMaxPages) + " pages";
    return false;
  }
  width_ = width;
  height_ = height;
  white_is_high_ = white_is_high;
  // Each page starts again with full-width 8-bit lines, so SetLineInput and SetPageLabelSize must
  // be called after StartPage.
  line_samples_ = width;
  line_bits_ = 8;
  rows_ = 0;
  page_size_ = {};
  // Rows that never arrive stay blank (set bits print no dot).
  bitmap_.assign(bytes, 0xFF);
  scratch_.resize(width);
  in_page_ = true;
  ok_ = true;
  return true;
}

void LabelJob::SetLineInput(unsigned samples, unsigned bits) {
  line_samples_ = samples;
  line_bits_ = bits;
}

// A line of the page's width in bytes, from a line of another form.
const unsigned char *LabelJob::InputLine(const unsigned char *line) {
  if (line_bits_ == 8 && line_samples_ >= width_) {
    return line;
  }
  // Pads with white in the page's own polarity, so samples the line lacks print no dots.
  input_.assign(width_, white_is_high_ ? 255 : 0);
  const unsigned count = std::min(line_samples_, width_);
  for (unsigned x = 0; x < count; ++x) {
    // The leftmost 1-bit sample is the high bit: x = 10 tests 0x20 in line[1].
    input_[x] = line_bits_ == 8 ? line[x] : (line[x / 8] & (0x80 >> (x % 8))) ? 255 : 0;
  }
  return input_.data();
}

void LabelJob::WriteLine(unsigned y, const unsigned char *line) {
  if (y >= height_) {
    return;
  }
  // The maximum keeps the count right when lines arrive out of order.
  rows_ = std::max(rows_, y + 1);
  line = InputLine(line);
  const unsigned char *samples = line;
  if (white_is_high_) {
    // 255 - x is ~x for a byte: the filter's word-wide inversion.
    unsigned char *inverted = scratch_.data();
    druv::InvertSamples(line, inverted, width_);
    samples = inverted;
  }
  druv::ConvertSamples(*dm_, samples, width_, bitmap_.data(), row_bytes_, y);
}

bool LabelJob::EndPage(std::string *error) {
  in_page_ = false;
  ok_ = false;
  if (!spool_.AddPage(bitmap_.data(), width_, height_, error, page_size_)) {
    return false;
  }
  ok_ = true;
  return true;
}

int LabelJob::SendPrebuilt() {
  UniqueFile in(std::fopen(prebuilt_.c_str(), "rbe"));
  if (!in) {
    Error_Log_Job(context_.log, kLogError, "Unable to open the previewed job: %s\n",
                  Error_Safe_Text(std::strerror(errno)).c_str());
    return 1;
  }
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
    if (!druv::WriteBytes(context_, buffer, got)) {
      return 1;
    }
  }
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart.
  return std::ferror(in.get()) ? 1 : 0;
}

int LabelJob::Finish(PrinterSink sink) {
  context_.output.sink = sink;
  if (prebuilt()) {
    return SendPrebuilt();
  }
  // A single page has nothing to collate, so its copies stay uncollated whatever the settings say.
  dm_->dmCollate = collate_ && pages() > 1 ? 1 : 0;
  return spool_.Send(context_, dm_.get());
}

}  // namespace druvapp
