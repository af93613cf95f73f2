/*
 * Feeds arbitrary bytes to the app's readers and checks rules that must hold whatever the input
 * is. Each target returns an empty string when they held and otherwise a sentence naming the
 * broken one; input that a reader refuses is no problem, though several targets insist that the
 * refusal gives a reason. The main methods are round trips, where what was written has to read
 * back the same, and comparisons of two ways to read the same bytes. Targets that need files share
 * one work directory and reuse fixed names in it, so each input overwrites the last.
 */
#include "app_targets.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <cups/raster.h>

#include "druvstream.h"
#include "jobs/client-raster.h"
#include "jobs/convert-document.h"
#include "jobs/documents.h"
#include "jobs/job-callbacks.h"
#include "pappl13/ipp-nesting.h"
#include "ppdedit.h"
#include "printers/command-block-text.h"
#include "printers/models.h"
#include "printers/printer-store.h"
#include "printers/vendor-attributes.h"
#include "savedsettings.h"
#include "server/request-values.h"
#include "web/commands-page.h"

namespace druvfuzz {
namespace {

// A view without a copy, valid only as long as data is.
std::string_view Text(const std::uint8_t *data, std::size_t size) {
  return {reinterpret_cast<const char *>(data), size};
}

// A folder of this process's own for the files a target reads.
const std::string &WorkDirectory() {
  // Made on first use and kept for the process. mkdtemp replaces the X's in pattern with a unique
  // ending, so that processes running side by side do not overwrite each other's input; when it
  // fails the files go to /tmp itself.
  static const std::string directory = [] {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/druv-fuzz-app.XXXXXX";
    return std::string(mkdtemp(pattern.data()) ? pattern.c_str() : "/tmp");
  }();
  return directory;
}

bool WriteWhole(const std::string &path, std::string_view bytes) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (!file) {
    return false;
  }
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose stands first so that it runs even after a short write; it can also be the first to
  // report a full disk.
  return std::fclose(file) == 0 && ok;
}

// The block escapes both ways, for one run of bytes.
std::string CheckEscapes(std::string_view bytes) {
  std::string back;
  std::string error;
  if (!druvapp::ParseCommandBlock(druvapp::EscapeCommandBlock(bytes), &back, &error) ||
      back != bytes) {
    return "an escaped block does not read back: " + error;
  }
  if (!druvapp::ParseCommandBlock(druvapp::ShowCommandBlock(bytes), &back, &error) ||
      back != bytes) {
    return "a block as the page shows it does not read back: " + error;
  }
  std::string read;
  // Here the bytes are taken as text that someone typed. The parser may refuse them, but a block
  // it accepts has to survive being escaped and parsed again.
  if (druvapp::ParseCommandBlock(bytes, &read, &error)) {
    if (!druvapp::ParseCommandBlock(druvapp::EscapeCommandBlock(read), &back, &error) ||
        back != read) {
      return "a typed block escaped does not read back";
    }
  }
  return {};
}

}  // namespace

std::string PngInput(const std::uint8_t *data, std::size_t size) {
  const std::string path = WorkDirectory() + "/input.png";
  // A failed write says nothing about the decoder, so it does not count as a problem.
  if (!WriteWhole(path, Text(data, size))) {
    return {};
  }
  druvapp::GreyImage image;
  std::string error;
  if (!druvapp::ReadPngImage(path, &image, &error)) {
    return error.empty() ? "a refused PNG without a reason" : "";
  }
  // The cast makes the product a size_t, so that large sides do not overflow an int.
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) {
    return "the pixels do not fill the picture";
  }
  if (image.pixels.size() > druvapp::kMaxImagePixels) {
    return "a picture over the pixel limit was decoded";
  }
  return {};
}

std::string CommandsInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text = Text(data, size);
  std::map<std::string, std::string> fields;
  if (druvapp::ParseFormBody(text, &fields)) {
    druvapp::CommandBlocks blocks;
    // A marker: if it is gone after a refusal, the form was applied in part before it was refused.
    blocks.start_job = "unchanged";
    std::string error;
    if (druvapp::ParseCommandsForm(fields, &blocks, &error)) {
      for (const druvapp::CommandBlockField &field : druvapp::kCommandBlockFields) {
        if ((blocks.*field.member).size() > druvapp::kMaxCommandBlock) {
          return "a form took a block longer than a block holds";
        }
      }
    } else if (blocks.start_job != "unchanged" || error.empty()) {
      return "a refused form changed the blocks or gave no reason";
    }
  }
  // The raw input also goes through the escapes, whether or not it could be read as a form.
  return CheckEscapes(text);
}

// The input becomes printer 1's values file. What the store reads from it is written for printer 2
// through the store's own writer and has to read back equal.
std::string StoreInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = [] {
    druvapp::SetStoreDirectory(WorkDirectory());
    druvapp::RememberPrinter(1);
    druvapp::RememberPrinter(2);
    return true;
  }();
  (void)ready;
  if (!WriteWhole(WorkDirectory() + "/druv-printer-1.values", Text(data, size))) {
    return {};
  }
  const druvapp::StoredValues values = druvapp::LoadPrinterValues(1);
  // Printer 2 starts afresh for each input, as values left by the one before would make the
  // comparison below fail.
  druvapp::ForgetPrinter(2);
  druvapp::RememberPrinter(2);
  for (const auto &[name, value] : values) {
    if (!druvapp::StorePrinterValue(2, name, value)) {
      return {};  // a name the store does not write (it says so to its caller)
    }
  }
  if (druvapp::LoadPrinterValues(2) != values) {
    return "stored values do not read back as they were read";
  }
  return {};
}

std::string VendorInput(const std::uint8_t *data, std::size_t size) {
  const std::string value(Text(data, size));
  for (const druvapp::VendorAttribute &attr : druvapp::VendorAttributes()) {
    // Asked twice with the same arguments, to catch an answer that depends on state kept between
    // calls.
    const bool valid = druvapp::VendorValueValid(attr, value);
    if (valid != druvapp::VendorValueValid(attr, value)) {
      return "the check answers twice differently";
    }
    if (valid && attr.kind == druvapp::VendorAttribute::kInteger) {
      // The value is read as a plain decimal number, apart from the check's own parsing, so a
      // value accepted outside the attribute's range shows up.
      const long number = std::strtol(value.c_str(), nullptr, 10);
      if (number < attr.min || number > attr.max) {
        return std::string(attr.name) + " took " + value + ", outside its range";
      }
    }
  }
  // The whole input also serves as a name: a lookup has to match it exactly, not by a prefix or
  // another case.
  if (const druvapp::VendorAttribute *found = druvapp::FindVendorAttribute(value)) {
    if (value != found->name) {
      return "a name found another attribute";
    }
  }
  return {};
}

std::string StreamInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return {};
  }
  const std::string_view stream = Text(data + 1, size - 1);
  // The first byte chooses the piece length, from 1 to 97, and is not part of the stream: 200
  // gives 200 % 97 + 1 = 7. Short pieces split commands and their data across calls of Feed, which
  // must not change the parsed job.
  const std::size_t piece = data[0] % 97 + 1;
  druvstream::Parser parser;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    parser.Feed(stream.substr(at, piece));
  }
  parser.Finish();
  if (!(parser.job() == druvstream::Inspect(stream))) {
    return "the stream read in pieces of " + std::to_string(piece) +
           " bytes gives another job than read whole";
  }
  return {};
}

std::string PpdEditInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes = Text(data, size);
  ppdedit::PpdDocument document;
  std::string error;
  if (!ppdedit::PpdDocument::Parse(bytes, &document, &error)) {
    return {};
  }
  // Checked before any edit: a PPD that was only read has to come back with the same bytes.
  if (document.Serialize() != bytes) {
    return "an unchanged PPD was not kept byte for byte";
  }
  // Holds line ends, an escape byte, a quote and a percent sign, which could break the PPD's text
  // if they were written as they are.
  const unsigned char block[] = {'S', 'E', 'T', ' ', 'X', '\r', '\n', 0x1B, '"', '%'};
  document.SetOption("Darkness", "7");
  document.SetCommand(ppdedit::kCommandKeywords[0], block);
  document.SetJobCommands(true);
  ppdedit::PpdDocument again;
  if (!ppdedit::PpdDocument::Parse(document.Serialize(), &again, &error)) {
    return "the edited PPD no longer reads: " + error;
  }
  // The edits are undone on the document read back, not on the first one, so removal works on what
  // Serialize wrote. Only readability is checked after the edits, not the values.
  again.UnsetOption("Darkness");
  again.ClearCommand(ppdedit::kCommandKeywords[0]);
  again.SetJobCommands(false);
  ppdedit::PpdDocument last;
  if (!ppdedit::PpdDocument::Parse(again.Serialize(), &last, &error)) {
    return "the PPD with its edits undone no longer reads: " + error;
  }
  return {};
}

namespace {

// Bytes across and rows of the pages of a client raster that print at their
// own dots, not on the first label size.  The filter sends their bitmaps
// whatever the label's size: one of more dots than its PageSize gives is
// larger than the label from the filter too.  The rows are read as the
// app's raster path reads them, so that the pages stay in step.
std::set<std::pair<std::int64_t, std::int64_t>> OwnSizeBitmaps(const std::string &path,
                                                               const druvapp::Model &model,
                                                               const cups_page_header2_t &job) {
  std::set<std::pair<std::int64_t, std::int64_t>> sizes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return sizes;
  }
  cups_raster_t *raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
  cups_page_header2_t h;
  std::vector<unsigned char> row;
  bool read = raster != nullptr;
  while (read && cupsRasterReadHeader2(raster, &h)) {
    druvapp::ClientPage page;
    std::string error;
    if (druvapp::ClientRasterPage(h, model, &page, &error) && !page.substituted) {
      // Widths are kept in whole bytes, as a bitmap has them: 812 dots give (812 + 7) / 8 = 102.
      // The 64-bit sum cannot wrap for a width near the unsigned limit. The size is noted before
      // the rows are read, so a page that ends early counts too.
      sizes.emplace((std::int64_t{h.cupsWidth} + 7) / 8, h.cupsHeight);
    }
    // All of a page's rows are read only when both it and the job have at least 8 bits per pixel;
    // otherwise the job's height is the limit.
    const unsigned rows = h.cupsBitsPerPixel >= 8 && job.cupsBitsPerPixel >= 8
                              ? h.cupsHeight
                              : std::min(h.cupsHeight, job.cupsHeight);
    row.resize(h.cupsBytesPerLine);
    for (unsigned y = 0; read && y < rows; ++y) {
      // A failed row clears read, which ends the page loop as well.
      read = cupsRasterReadPixels(raster, row.data(), h.cupsBytesPerLine) != 0;
    }
  }
  if (raster) {
    cupsRasterClose(raster);
  }
  // cupsRasterClose leaves the descriptor open, so it is closed here.
  close(fd);
  return sizes;
}

// The first problem of a job made of a client raster that the filter would
// not give it as well, or none.
std::string RasterJobProblem(const druvstream::Job &job,
                             const std::set<std::pair<std::int64_t, std::int64_t>> &own_size) {
  // Problems that were not recorded cannot be compared with the pages' sizes, so any of them fails
  // the job.
  if (job.problems_dropped > 0) {
    return std::to_string(job.problems_dropped) + " problems past the reader's record";
  }
  for (const druvstream::Problem &problem : job.problems) {
    // A problem is excused only if it says that something is larger than the label and a bitmap at
    // the same offset has the size of a page printed at its own dots. Either one alone is not
    // enough.
    const bool fit = problem.message.find(" than the label: ") != std::string::npos;
    bool own = false;
    for (const druvstream::Label &label : job.labels) {
      for (const druvstream::Bitmap &bitmap : label.bitmaps) {
        own = own || (bitmap.offset == problem.offset &&
                      own_size.count({bitmap.width_bytes, bitmap.height}) > 0);
      }
    }
    if (!fit || !own) {
      return problem.message;
    }
  }
  return {};
}

}  // namespace

std::string ClientRasterInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = [] {
    druvapp::SetSpoolDirectory(WorkDirectory());
    return true;
  }();
  (void)ready;
  const std::string path = WorkDirectory() + "/input.pwg";
  if (!WriteWhole(path, Text(data, size))) {
    return {};
  }
  // A 4 x 6 inch label on a 203 dpi printer, as a job's defaults give it.
  pappl_pr_options_t options{};
  pwg_media_t *media = pwgMediaForPWG("na_index-4x6_4x6in");
  papplCopyString(options.media.size_name, media->pwg, sizeof options.media.size_name);
  options.media.size_width = media->width;
  options.media.size_length = media->length;
  options.copies = 1;
  options.printer_resolution[0] = options.printer_resolution[1] = 203;
  options.print_color_mode = PAPPL_COLOR_MODE_BI_LEVEL;
  if (!cupsRasterInitPWGHeader(&options.header, media, "sgray_8", 203, 203, "one-sided",
                               "normal")) {
    return "no page header for the label";
  }
  druvapp::LabelSettings settings;
  // The same label in points, 72 to the inch: 4 * 72 = 288 and 6 * 72 = 432.
  settings.paper = druv::PaperSize{288, 432};
  const druvapp::Model *model = druvapp::FindModel("druv_4inch-203dpi");
  if (!model) {
    return "no model druv_4inch-203dpi";
  }
  char *bytes = nullptr;
  std::size_t length = 0;
  std::FILE *out = open_memstream(&bytes, &length);
  std::string error;
  const bool ok = druvapp::ConvertDocument(path, druvapp::DocumentFormat::kPwg, settings, options,
                                           *model, out, &error);
  // open_memstream sets bytes and length for good only at the close, so the copy is made
  // afterwards; the buffer is then the caller's to free.
  std::fclose(out);
  const std::string job(bytes ? bytes : "", length);
  std::free(bytes);
  if (!ok) {
    return error.empty() ? "a refused raster without a reason" : "";
  }
  const druvstream::Job inspected = druvstream::Inspect(job);
  if (inspected.ok()) {
    return {};
  }
  // The raster is read a second time only when the job has problems, to tell those that come from
  // the client's own page sizes.
  const std::string problem =
      RasterJobProblem(inspected, OwnSizeBitmaps(path, *model, options.header));
  return problem.empty() ? "" : "the job made of a raster has a problem: " + problem;
}

namespace {

// What PAPPL would stumble on: a member without a value anywhere, or a
// media member it reads as a string that gives none.
bool Unreadable(ipp_t *col, int depth) {
  // depth is 0 for the request's own attributes and greater inside a collection; the two refusals
  // below apply only to members. RequestInput calls this only for messages read within the nesting
  // limit, which bounds the recursion.
  for (ipp_attribute_t *a = ippFirstAttribute(col); a; a = ippNextAttribute(col)) {
    const ipp_tag_t tag = ippGetValueTag(a);
    const char *name = ippGetName(a);
    // This range of tags holds the out-of-band ones, such as no-value and unknown, which carry no
    // value.
    if (depth > 0 && tag >= IPP_TAG_UNSUPPORTED_VALUE && tag < IPP_TAG_INTEGER) {
      return true;
    }
    const std::string_view named = name ? name : "";
    if (depth > 0 &&
        (named == "media-type" || named == "media-source" || named == "media-size-name" ||
         named == "media-tracking") &&
        !ippGetString(a, 0, nullptr)) {
      return true;
    }
    for (int i = 0; tag == IPP_TAG_BEGIN_COLLECTION && i < ippGetCount(a); ++i) {
      if (Unreadable(ippGetCollection(a, i), depth + 1)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

std::string RequestInput(const std::uint8_t *data, std::size_t size) {
  static const druvapp::Model *model = druvapp::FindModel("druv_4inch-203dpi");
  if (!model) {
    return "no model druv_4inch-203dpi";
  }
  ipp_t *request = ippNew();
  druvapp::NestingWatch watch;
  const bool read = druvapp::ReadWatchedMessage(data, size, request, &watch);
  std::string problem;
  // A message read past the limit is a problem, and one refused as too deep ends here. In the
  // remaining case a plain libcups read has to agree on success and, if it was read, on the
  // encoded length.
  if (read && watch.deepest() > druvapp::kMaxCollectionDepth) {
    problem = "a message nested deeper than the limit was read";
  } else if (!watch.too_deep()) {
    // Within the limit libcups alone reads it the same.
    ipp_t *plain = ippNew();
    const bool plain_read = druvapp::ReadWatchedMessage(data, size, plain, nullptr);
    if (plain_read != read || (read && ippLength(plain) != ippLength(request))) {
      problem = "the watched read differs from libcups' own";
    }
    ippDelete(plain);
  }
  // Both operations use the same request, so the second starts from what the rewriting for the
  // first left. The checks come after the rewriting, and a request they let pass must hold nothing
  // that Unreadable finds.
  for (const ipp_op_t op : {IPP_OP_PRINT_JOB, IPP_OP_SET_PRINTER_ATTRIBUTES}) {
    if (!read || !problem.empty()) {
      break;
    }
    ippSetOperation(request, op);
    druvapp::CustomMediaToMediaCol(request);
    druvapp::MediaAliasesToNames(request, *model);
    if (druvapp::RefusedCollections(request).empty() &&
        druvapp::RefusedValues(request, *model).empty() && Unreadable(request, 0)) {
      problem = std::string(ippOpString(op)) + " let a member through that PAPPL cannot read";
    }
  }
  ippDelete(request);
  return problem;
}

}  // namespace druvfuzz
