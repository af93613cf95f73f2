// One label job of the app: pages arrive as 8-bit lines, are converted and
// spooled as the filter spools them, and only once the whole document was
// read does the DRUV job go out, through the filter's own writer.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "druv/core.h"
#include "jobs/label-settings.h"

namespace druvapp {

class LabelJob {
 public:
  LabelJob();
  ~LabelJob();
  LabelJob(const LabelJob &) = delete;
  LabelJob &operator=(const LabelJob &) = delete;

  // Takes the job's settings and opens the spool (an unlinked file in
  // spool_dir).  False with *error set when it cannot.
  bool Begin(const LabelSettings &settings, const std::string &spool_dir, std::string *error);

  // A page of width x height samples, one byte each; white_is_high for
  // grey lines (255 white), else black lines (255 ink).
  bool StartPage(unsigned width, unsigned height, bool white_is_high, std::string *error);
  void WriteLine(unsigned y, const unsigned char *line);
  // The lines of this page hold `samples` samples of `bits` (1 or 8) bits
  // each, not the page's width of bytes: 1-bit samples are set where
  // white_is_high says a byte is 255; samples past the page are dropped,
  // missing ones print nothing.
  void SetLineInput(unsigned samples, unsigned bits);
  // This page prints on a label of its own size (points: a page
  // override's), not the job's; the job then goes out in runs of one size.
  void SetPageLabelSize(druv::PaperSize size) { page_size_ = size; }
  // Rows of this page written so far (the last row's number plus one).
  unsigned rows() const { return rows_; }
  unsigned height() const { return height_; }
  bool EndPage(std::string *error);

  // Pages spooled so far.
  int pages() const;
  // Labels the job prints: every page, every copy.
  int labels() const;
  // True between StartPage and EndPage.
  bool in_page() const { return in_page_; }
  // True when every step so far succeeded and no page is half read.
  bool complete() const { return ok_ && !in_page_; }

  // A raster's own page size (whole points) and copy count, which a client
  // raster brings along: they replace the media's.
  void SetPaperSize(float width, float length);
  void SetCopies(unsigned copies);
  // Copies of a document of several labels as whole passes (PRINT 1 each)
  // rather than each label's PRINT count.
  void SetCollate(bool collate) { collate_ = collate; }
  // True when the job itself asked for collated or uncollated copies.
  bool collate_asked() const { return collate_asked_; }
  // The document could not be read to its end: nothing is to be sent.
  void Abandon() { ok_ = false; }

  // DRUV bytes made before the job ran (its preview, a file): Finish sends
  // them as they are, and the pages are not read.
  void UsePrebuilt(std::string path) { prebuilt_ = std::move(path); }
  bool prebuilt() const { return !prebuilt_.empty(); }

  // Writes the DRUV job through `sink` (with this job's cancel flag); the
  // filter's exit status: 0 when every label went out.  Every step of a job
  // works on the job's own context: the steps may run on any thread.
  int Finish(PrinterSink sink);

  // Where the job's log lines go (none: standard error), from the next step
  // on; `context` must outlive the steps that log.
  void SetLog(LogSink sink, void *context) { context_.log = JobLog{sink, context}; }

  // The job's output state; a canceller sets its `cancelled`.
  PrinterJob &output() { return context_.output; }
  const DEVMODE &devmode() const { return *dm_; }

 private:
  druv::JobContext context_;
  std::unique_ptr<DEVMODE> dm_;
  druv::LabelSpool spool_;
  unsigned width_ = 0;
  unsigned height_ = 0;
  std::size_t row_bytes_ = 0;
  bool white_is_high_ = false;
  unsigned line_samples_ = 0;
  unsigned line_bits_ = 8;
  unsigned rows_ = 0;
  druv::PaperSize page_size_;
  bool collate_ = false;
  bool collate_asked_ = false;
  bool in_page_ = false;
  bool ok_ = false;
  std::vector<unsigned char> bitmap_;
  std::vector<unsigned char> scratch_;
  std::vector<unsigned char> input_;

  const unsigned char *InputLine(const unsigned char *line);
  std::string prebuilt_;

  int SendPrebuilt();
};

}  // namespace druvapp
