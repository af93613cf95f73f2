#include "labeljob.h"

#include <algorithm>
#include <cstring>

namespace druvapp {

LabelJob::LabelJob() : dm_(new DEVMODE{}) {}

LabelJob::~LabelJob() = default;

bool LabelJob::Begin(const LabelSettings &settings, const std::string &spool_dir,
                     std::string *error) {
  BuildDevmode(context_, settings, dm_.get());
  if (!spool_.Open(spool_dir, error)) {
    return false;
  }
  ok_ = true;
  return true;
}

void LabelJob::SetPaperSize(float width, float length) {
  dm_->dmPaperWidth = width;
  dm_->dmPaperLength = length;
}

void LabelJob::SetCopies(unsigned copies) {
  dm_->dmCopies = static_cast<std::uint16_t>(std::min(copies, 0xFFFFu));
}

int LabelJob::pages() const { return spool_.pages(); }

bool LabelJob::StartPage(unsigned width, unsigned height, bool white_is_high, std::string *error) {
  ok_ = false;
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
  // Rows that never arrive stay blank (set bits print no dot).
  bitmap_.assign(bytes, 0xFF);
  scratch_.resize(width);
  in_page_ = true;
  ok_ = true;
  return true;
}

void LabelJob::WriteLine(unsigned y, const unsigned char *line) {
  if (y >= height_) {
    return;
  }
  const unsigned char *samples = line;
  if (white_is_high_) {
    for (unsigned x = 0; x < width_; ++x) {
      scratch_[x] = static_cast<unsigned char>(255 - line[x]);
    }
    samples = scratch_.data();
  }
  druv::ConvertSamples(*dm_, samples, width_, bitmap_.data(), row_bytes_, y);
}

bool LabelJob::EndPage(std::string *error) {
  in_page_ = false;
  ok_ = false;
  if (!spool_.AddPage(bitmap_.data(), width_, height_, error)) {
    return false;
  }
  ok_ = true;
  return true;
}

int LabelJob::Finish(PrinterSink sink) {
  dm_->dmCollate = 0;
  context_.output.sink = sink;
  return spool_.Send(context_, dm_.get());
}

}  // namespace druvapp
