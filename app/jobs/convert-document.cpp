/*
 * Turns a document into printer output by feeding its pages, row by row, through a PageFeed into a
 * LabelJob, which writes the finished labels. ConvertDocument chooses the reader: PDF pages arrive
 * through FeedPages, a picture is decoded whole and then scaled and placed, a raster is read line
 * by line, and a DRUV file is copied as it is. The order is Begin, then StartPage, lines and
 * EndPage for a page, then Finish. ReadClientRaster runs just the raster reader into a caller's
 * LabelJob and leaves Begin and Finish to that caller.
 */
#include "jobs/convert-document.h"

#include <fcntl.h>
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string_view>
#include <vector>

#include <cups/raster.h>

#include "druv/debug.h"
#include "jobs/client-raster.h"
#include "jobs/documents.h"
#include "jobs/job-callbacks.h"
#include "jobs/label-job.h"
#include "printers/models.h"
#include "web/previews.h"

namespace druvapp {
namespace {

// PAPPL's own limit on the sides of an image.
constexpr unsigned kMaxImageSide = 16384;

// The driver's page callbacks over one LabelJob, as they run for a job.
// With a job, its cancel ends the reading and its log gets the notes.
class PageFeed {
 public:
  // Settings, model and label are held by reference and must outlive the feed; with a null job
  // there is no cancel and no log note.
  PageFeed(const LabelSettings &settings, const Model &model, DocumentFormat format,
           LabelJob &label, pappl_job_t *job = nullptr)
      : settings_(settings), model_(model), format_(format), label_(label), job_(job) {}

  bool cancelled() const { return job_ && papplJobIsCanceled(job_); }

  bool Begin(std::string *error) { return label_.Begin(settings_, SpoolDirectory(), error); }

  bool StartPage(const cups_page_header2_t &h, std::string *error) {
    const bool image = format_ == DocumentFormat::kPng || format_ == DocumentFormat::kJpeg;
    // No page is opened in this case, so the Line and EndPage calls that follow pass over the copy
    // as long as in_page() is false.
    if (image && label_.pages() > 0) {
      return true;  // a further copy of the one picture
    }
    // One byte per dot with no padding is required, because the rows are handed on as they are.
    if (h.cupsBitsPerPixel != 8 || h.cupsBytesPerLine != h.cupsWidth) {
      *error = "Page has " + std::to_string(h.cupsBitsPerPixel) +
               "-bit pixels; the printer takes 8-bit grey pages";
      return false;
    }
    const auto dpi = static_cast<unsigned>(settings_.dpi);
    if (h.HWResolution[0] != dpi || h.HWResolution[1] != dpi) {
      *error = "Page resolution " + std::to_string(h.HWResolution[0]) + "x" +
               std::to_string(h.HWResolution[1]) + " dpi is not the printer's";
      return false;
    }
    // The flag is false for CUPS_CSPACE_K, where a high sample is ink, and true for other spaces,
    // where a high sample is white.
    return label_.StartPage(h.cupsWidth, h.cupsHeight, !HeaderIs(h.cupsColorSpace, CUPS_CSPACE_K),
                            error);
  }

  // A client raster's page as read, held to the filter's checks as the
  // driver holds it.
  bool StartClientPage(const cups_page_header2_t &h, std::string *error) {
    const auto dpi = static_cast<unsigned>(settings_.dpi);
    if (h.HWResolution[0] != dpi || h.HWResolution[1] != dpi) {
      *error = "Page resolution " + std::to_string(h.HWResolution[0]) + "x" +
               std::to_string(h.HWResolution[1]) + " dpi is not the printer's";
      return false;
    }
    ClientPage page;
    if (!ClientRasterPage(h, model_, &page, error)) {
      return false;
    }
    if (page.substituted && job_) {
      papplLogJob(job_, PAPPL_LOGLEVEL_WARN,
                  "Page of %ux%u dots is larger than the printer takes: printed on %s", h.cupsWidth,
                  h.cupsHeight, model_.sizes.front().pwg_name.c_str());
    }
    // 1-bit black has ink high, as 8-bit black does.
    if (!label_.StartPage(page.width, page.height, !HeaderIs(h.cupsColorSpace, CUPS_CSPACE_K),
                          error)) {
      return false;
    }
    // Rows arrive in the client's own width and depth, which can differ from the label's bitmap:
    // the page may be 1-bit or may have been moved to another label size.
    label_.SetLineInput(h.cupsWidth, h.cupsBitsPerPixel);
    // The first page sets the paper size; a later one changes it only if it was substituted.
    if (label_.pages() == 0 || page.substituted) {
      label_.SetPaperSize(page.paper_width, page.paper_length);
    }
    // The raster's own copies are collated as its header says (the filter's
    // reading, for a CUPS raster), unless the job asked otherwise; the
    // job's copies as the job asks.
    if (label_.pages() == 0 && h.NumCopies > 1) {
      label_.SetCopies(h.NumCopies);
      if (!label_.collate_asked()) {
        label_.SetCollate(!HeaderIs(h.Collate, CUPS_FALSE));
      }
    }
    return true;
  }

  void SetPageLabelSize(druv::PaperSize size) { label_.SetPageLabelSize(size); }
  unsigned rows() const { return label_.rows(); }
  unsigned height() const { return label_.height(); }

  void Line(unsigned y, const unsigned char *line) {
    if (label_.in_page()) {
      label_.WriteLine(y, line);
    }
  }

  // Having no open page counts as success, which lets a skipped copy of a picture pass.
  bool EndPage(std::string *error) { return !label_.in_page() || label_.EndPage(error); }

  bool Finish(std::FILE *out, std::string *error) {
    // Both checks come before label_.Finish, so a broken or empty document writes nothing to out.
    if (!label_.complete()) {
      *error = "The document could not be read to its end";
      return false;
    }
    if (label_.pages() == 0) {
      *error = "The document has no pages";
      return false;
    }
    std::string log;
    label_.SetLog(CollectLog, &log);
    const int status = label_.Finish(PrinterSink{WriteOut, out});
    // The log string is local to this method, so the label must let go of it before returning.
    label_.SetLog(nullptr, nullptr);
    // The flush brings out write errors that stdio was still holding back in its buffer.
    if (status != 0 || std::fflush(out) != 0) {
      *error = "The labels could not be made" + (log.empty() ? std::string() : ": " + log);
      return false;
    }
    return true;
  }

 private:
  static ssize_t WriteOut(void *context, const char *data, size_t length) {
    auto *out = static_cast<std::FILE *>(context);
    // A short write is reported as -1, not as a partial count.
    return std::fwrite(data, 1, length, out) == length ? static_cast<ssize_t>(length) : -1;
  }
  static void CollectLog(void *context, int level, const char *message) {
    if (level >= kLogError) {
      *static_cast<std::string *>(context) += message;
    }
  }

  const LabelSettings &settings_;
  const Model &model_;
  DocumentFormat format_;
  LabelJob &label_;
  pappl_job_t *job_;
};

// ---- Pictures, placed on the page as PAPPL's image printing places them ----

struct Placement {
  long base = 0;  // sample of the picture's first dot
  // The picture's size as it lies on the page: width and height change places for a landscape
  // turn.
  int img_width = 0;
  int img_height = 0;
  // Steps through the samples for one dot to the right (xdir) and one row down (ydir); they may be
  // negative, and a turned picture moves a whole row of samples per dot.
  int xdir = 0;
  int ydir = 0;
  // The size in printer dots after scaling, which may exceed the page when filling.
  int xsize = 0;
  int ysize = 0;
};

// Takes the full width first and switches to the full height if that is too tall (fit) or too
// short (fill). A 600x300 picture in an area of 400x300 first becomes 400x200; fit keeps that,
// while fill makes it 600x300, and the overhang is cut off later.
void FitOrFill(const pappl_pr_options_t &o, int iwidth, int iheight, int across, int down,
               Placement *p) {
  p->xsize = iwidth;
  p->ysize = p->xsize * down / across;
  if ((p->ysize > iheight && o.print_scaling == PAPPL_SCALING_FIT) ||
      (p->ysize < iheight && o.print_scaling == PAPPL_SCALING_FILL)) {
    p->ysize = iheight;
    p->xsize = p->ysize * across / down;
  }
}

// The scaling and turn of the picture; options' scaling and orientation
// are settled as PAPPL settles them.
void Place(pappl_pr_options_t &o, int width, int height, int ppi, int iwidth, int iheight,
           Placement *p) {
  const int rx = o.printer_resolution[0];
  const int ry = o.printer_resolution[1];
  // Without a requested orientation, only a wide picture on a tall page is turned.
  if (o.orientation_requested == IPP_ORIENT_NONE) {
    o.orientation_requested = width > height && o.header.cupsWidth < o.header.cupsHeight
                                  ? IPP_ORIENT_LANDSCAPE
                                  : IPP_ORIENT_PORTRAIT;
  }
  const bool turned = o.orientation_requested == IPP_ORIENT_LANDSCAPE ||
                      o.orientation_requested == IPP_ORIENT_REVERSE_LANDSCAPE;
  if (o.print_scaling == PAPPL_SCALING_AUTO || o.print_scaling == PAPPL_SCALING_AUTO_FIT) {
    // With no known density, the size starts one dot over the area, so the test below holds and
    // the picture is scaled to the area.
    int xsize = iwidth + 1;
    int ysize = iheight + 1;
    if (ppi > 0) {
      // The natural size on paper: 600 samples at 300 ppi on a 203 dpi printer take 600 * 203 /
      // 300 = 406 dots.
      xsize = (turned ? height : width) * rx / ppi;
      ysize = (turned ? width : height) * ry / ppi;
    }
    if (xsize > iwidth || ysize > iheight) {
      // Automatic scaling crops only on media without margins; otherwise a picture that is too
      // large is fitted inside them.
      const bool no_margins = o.media.bottom_margin == 0 && o.media.left_margin == 0 &&
                              o.media.right_margin == 0 && o.media.top_margin == 0;
      o.print_scaling = o.print_scaling == PAPPL_SCALING_AUTO && no_margins ? PAPPL_SCALING_FILL
                                                                            : PAPPL_SCALING_FIT;
    } else {
      o.print_scaling = PAPPL_SCALING_NONE;
    }
  } else if (o.print_scaling == PAPPL_SCALING_NONE && ppi <= 0) {
    // Unscaled printing divides by ppi below, so it needs a value here. The automatic branch ends
    // in PAPPL_SCALING_NONE only with a positive ppi.
    ppi = 200;
  }
  const long w = width;
  const long h = height;
  // Each case starts at the sample that lands top left and sets the two steps. For 3x2 samples
  // numbered 0 1 2 / 3 4 5, landscape has base 2, xdir 3 and ydir -1, which reads 2 5 / 1 4 / 0 3.
  // Reverse landscape has base 3, xdir -3 and ydir 1, which reads 3 0 / 4 1 / 5 2.
  switch (o.orientation_requested) {
    default:
    case IPP_ORIENT_PORTRAIT:
      *p = {0, width, height, 1, width, 0, 0};
      break;
    case IPP_ORIENT_REVERSE_PORTRAIT:
      *p = {w * h - 1, width, height, -1, -width, 0, 0};
      break;
    case IPP_ORIENT_LANDSCAPE:
      *p = {w - 1, height, width, width, -1, 0, 0};
      break;
    case IPP_ORIENT_REVERSE_LANDSCAPE:
      *p = {(h - 1) * w, height, width, -width, 1, 0, 0};
      break;
  }
  if (o.print_scaling == PAPPL_SCALING_NONE) {
    p->xsize = p->img_width * rx / ppi;
    p->ysize = p->img_height * ry / ppi;
  } else {
    // For a turned picture its height runs across the page, so the two sides are swapped.
    FitOrFill(o, iwidth, iheight, turned ? height : width, turned ? width : height, p);
  }
  // The turn is now held in the placement, so the options are set upright to keep it from counting
  // twice.
  o.orientation_requested = IPP_ORIENT_PORTRAIT;
}

// One dot of the picture: the nearest sample, or with smoothing the blend
// of it and its neighbours to the right and below.
int Sample(const std::vector<unsigned char> &px, long at, const Placement &p, int xerr, int yerr,
           bool smoothing) {
  const long n = static_cast<long>(px.size());
  auto get = [&](long i) { return static_cast<int>(px[static_cast<std::size_t>(i)]); };
  // A position outside the picture prints as white.
  if (at < 0 || at >= n) {
    return 255;
  }
  // The error terms start at or below zero, and a negative one would give a negative weight, so
  // those dots take the plain sample.
  if (!smoothing || yerr < 0 || xerr < 0) {
    return get(at);
  }
  // A neighbour beyond either end of the array is replaced by the sample itself, which keeps the
  // reads in bounds.
  auto near = [&](long i) { return i < 0 || i >= n ? at : i; };
  const long rt = near(at + p.xdir);
  const long dn = near(at + p.ydir);
  const long dnrt = near(at + p.xdir + p.ydir);
  // Weights run from 0 to xsize: with xsize 4, xerr 1 and samples 100 and 200, the blend is (3 *
  // 100 + 200) / 4 = 125. The two rows are then blended the same way by yerr.
  const int pixel0 = ((p.xsize - xerr) * get(at) + xerr * get(rt)) / p.xsize;
  const int pixel1 = ((p.xsize - xerr) * get(dn) + xerr * get(dnrt)) / p.xsize;
  return ((p.ysize - yerr) * pixel0 + yerr * pixel1) / p.ysize;
}

// The picture's place in page dots, with the ends exclusive. The starts are negative when the
// picture overhangs the left or top edge.
struct Span {
  int xstart, xend, ystart, yend;
};

// Walks the picture with whole steps plus an error term, so no division is needed per dot. Ten
// samples onto 4 dots give xstep 2 and xmod 2; xerr starts at -1, and the dots take samples 0, 2,
// 4 and 7, the last moved on by one when xerr reached 5. Rows work alike with ystep and ymod. Both
// p.xsize and p.ysize must be above zero.
void DrawRows(const GreyImage &image, const Placement &p, const Span &s, bool smoothing,
              bool black_high, std::vector<unsigned char> &line, int *y, PageFeed &feed) {
  const int xmod = p.img_width % p.xsize;
  const long xstep = static_cast<long>(p.img_width / p.xsize) * p.xdir;
  const int ymod = p.img_height % p.ysize;
  const long ystep = static_cast<long>(p.img_height / p.ysize) * p.ydir;
  long pixline = p.base;
  int yerr = -ymod / 2;
  if (s.ystart < 0) {
    pixline = p.base - static_cast<long>(s.ystart * ymod / p.ysize) * p.ydir;
    yerr = -ymod / 2 - (s.ystart * ymod) % p.ysize;
  }
  // The row counter belongs to the caller, which goes on padding from where this loop stops.
  for (; *y < s.yend; ++*y) {
    long at = pixline;
    int x = s.xstart;
    int xerr = -xmod / 2;
    if (s.xstart < 0) {
      at -= static_cast<long>(s.xstart * xmod / p.xsize) * p.xdir;
      x = 0;
      xerr = -xmod / 2 - (s.xstart * xmod) % p.xsize;
    }
    for (; x < s.xend; ++x) {
      const int value = Sample(image.pixels, at, p, xerr, yerr, smoothing);
      // Decoded samples have white high, so they are inverted for a page where ink is high. Dots
      // outside the span keep the white the caller put in the line.
      line[static_cast<std::size_t>(x)] =
          static_cast<unsigned char>(black_high ? 255 - value : value);
      at += xstep;
      xerr += xmod;
      if (xerr >= p.xsize) {
        xerr -= p.xsize;
        at += p.xdir;
      }
    }
    feed.Line(static_cast<unsigned>(*y), line.data());
    pixline += ystep;
    yerr += ymod;
    if (yerr >= p.ysize) {
      pixline += p.ydir;
      yerr -= p.ysize;
    }
  }
}

// The options come by value because Place changes their scaling and orientation.
bool PrintImage(const GreyImage &image, bool smoothing, pappl_pr_options_t o, PageFeed &feed,
                std::string *error) {
  const cups_page_header2_t &h = o.header;
  const auto width = static_cast<int>(h.cupsWidth);
  const auto height = static_cast<int>(h.cupsHeight);
  int ileft = 0, itop = 0, iwidth = width, iheight = height;
  // Margins are in hundredths of a millimetre, 2540 to the inch: 254 at 203 dpi is 20 dots.
  // Filling ignores them and uses the whole page.
  if (o.print_scaling != PAPPL_SCALING_FILL) {
    ileft = o.media.left_margin * o.printer_resolution[0] / 2540;
    itop = o.media.top_margin * o.printer_resolution[1] / 2540;
    iwidth -= (o.media.left_margin + o.media.right_margin) * o.printer_resolution[0] / 2540;
    iheight -= (o.media.bottom_margin + o.media.top_margin) * o.printer_resolution[1] / 2540;
  }
  if (iwidth <= 0 || iheight <= 0 || h.cupsBitsPerPixel != 8) {
    *error = "Invalid media size";
    return false;
  }
  Placement p;
  Place(o, static_cast<int>(image.width), static_cast<int>(image.height), image.ppi, iwidth,
        iheight, &p);
  // Integer division can bring a side down to 0, as for a picture of 1000x1 fitted to 400 dots
  // across (400 * 1 / 1000), and DrawRows divides by both sides.
  if (p.xsize <= 0 || p.ysize <= 0) {
    *error = "The picture is too small to print at its resolution";
    return false;
  }
  // Centres the picture in the printable area; one 600 dots wide in an area of 400 starts 100 dots
  // to the left of it.
  const int xstart = ileft + (iwidth - p.xsize) / 2;
  const int ystart = itop + (iheight - p.ysize) / 2;
  const Span span{xstart, std::min(xstart + p.xsize, width), ystart,
                  std::min(ystart + p.ysize, height)};
  const bool black_high = HeaderIs(h.cupsColorSpace, CUPS_CSPACE_K);
  // Starts out white in the page's own sense: 0x00 where ink is high, 0xFF otherwise.
  std::vector<unsigned char> line(h.cupsBytesPerLine, black_high ? 0x00 : 0xFF);
  if (!feed.StartPage(h, error)) {
    return false;
  }
  int y = 0;
  // White rows down to the picture; with a negative ystart there are none and y stays 0.
  for (; y < span.ystart; ++y) {
    feed.Line(static_cast<unsigned>(y), line.data());
  }
  DrawRows(image, p, span, smoothing, black_high, line, &y, feed);
  // The line still holds the last picture row, so it is whitened again before the rest of the page
  // is padded.
  std::fill(line.begin(), line.end(), black_high ? 0x00 : 0xFF);
  for (; y < height; ++y) {
    feed.Line(static_cast<unsigned>(y), line.data());
  }
  return feed.EndPage(error);
}

// ---- JPEG, read as PAPPL reads it for a grey printer ----------------------

struct JpegError {
  // Must stay the first member: JpegFail casts libjpeg's pointer to the manager back to the whole
  // struct.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that its error_exit does not return. The message is stored first, since the
// jump lands in DecodeJpeg, which reports it.
[[noreturn]] void JpegFail(j_common_ptr info) {
  auto *error = reinterpret_cast<JpegError *>(info->err);
  (*info->err->format_message)(info, error->message);
  std::longjmp(error->jump, 1);
}

// Only plain values in this frame: the longjmp skips no destructor.
bool DecodeJpeg(std::FILE *file, jpeg_decompress_struct *info, JpegError *error, GreyImage *image,
                const char **problem) {
  // Set before the first libjpeg call, so that a failure in one of the calls below comes back here
  // with a valid jump target.
  if (setjmp(error->jump)) {
    *problem = error->message;
    return false;
  }
  jpeg_create_decompress(info);
  jpeg_stdio_src(info, file);
  jpeg_read_header(info, TRUE);
  info->quantize_colors = FALSE;
  info->out_color_space = JCS_GRAYSCALE;
  info->out_color_components = 1;
  info->output_components = 1;
  jpeg_calc_output_dimensions(info);
  // The size is checked before the pixel buffer is allocated, so a header claiming a huge picture
  // costs no memory.
  if (info->output_width < 1 || info->output_width > kMaxImageSide || info->output_height < 1 ||
      info->output_height > kMaxImageSide ||
      static_cast<std::size_t>(info->output_width) * info->output_height > kMaxImagePixels) {
    *problem = "The JPEG image is too large to print";
    return false;
  }
  image->width = info->output_width;
  image->height = info->output_height;
  image->pixels.resize(static_cast<std::size_t>(image->width) * image->height);
  jpeg_start_decompress(info);
  while (info->output_scanline < info->output_height) {
    // output_scanline moves on with every row read, so the target is worked out afresh each time.
    JSAMPROW row =
        image->pixels.data() + static_cast<std::size_t>(info->output_scanline) * image->width;
    jpeg_read_scanlines(info, &row, 1);
  }
  int xdpi = 0;
  int ydpi = 0;
  // Unit 1 is dots per inch and unit 2 dots per centimetre: 118 per cm becomes 118 * 254 / 100 =
  // 299. With another unit both stay 0, and the density counts as unknown in Place.
  if (info->density_unit == 1) {
    xdpi = info->X_density;
    ydpi = info->Y_density;
  } else if (info->density_unit == 2) {
    xdpi = info->X_density * 254 / 100;
    ydpi = info->Y_density * 254 / 100;
  }
  if (xdpi != ydpi) {
    *problem = "The JPEG image has pixels that are not square";
    return false;
  }
  image->ppi = xdpi;
  jpeg_finish_decompress(info);
  return true;
}

bool ReadJpegImage(const std::string &path, GreyImage *image, std::string *error) {
  UniqueFile file(std::fopen(path.c_str(), "rbe"));
  if (!file) {
    *error = "Unable to open the JPEG document";
    return false;
  }
  jpeg_decompress_struct info{};
  JpegError jerr{};
  info.err = jpeg_std_error(&jerr.manager);
  // Replaced after jpeg_std_error, which fills in the whole table and would otherwise put the
  // default handler, which exits the process, back.
  jerr.manager.error_exit = JpegFail;
  const char *problem = nullptr;
  const bool ok = DecodeJpeg(file.get(), &info, &jerr, image, &problem);
  // Runs after success and failure alike; info starts zeroed, so this is harmless even if its
  // creation failed.
  jpeg_destroy_decompress(&info);
  if (!ok) {
    *error = std::string("The JPEG document cannot be read: ") + (problem ? problem : "");
  }
  return ok;
}

// ---- PDF and PWG raster ----------------------------------------------------

// The renderer's pages into the feed, as a job's go to its driver.
class FeedPages : public PdfPageSink {
 public:
  FeedPages(const pappl_pr_options_t &options, PageFeed &feed) : options_(options), feed_(feed) {}

  bool StartPage(unsigned width, unsigned height, std::string *error) override {
    // Starts from the job's header, which keeps its resolution for the check in
    // PageFeed::StartPage, and takes size and pixel layout from the rendered page.
    cups_page_header2_t h = options_.header;
    h.cupsWidth = width;
    h.cupsHeight = height;
    h.cupsBitsPerColor = h.cupsBitsPerPixel = 8;
    h.cupsBytesPerLine = width;
    h.cupsColorSpace = CUPS_CSPACE_SW;
    return feed_.StartPage(h, error);
  }
  void Line(unsigned y, const unsigned char *line) override { feed_.Line(y, line); }
  bool EndPage(std::string *error) override { return feed_.EndPage(error); }
  bool Cancelled() override { return feed_.cancelled(); }
  void SetLabelSize(druv::PaperSize size) override { feed_.SetPageLabelSize(size); }

 private:
  const pappl_pr_options_t &options_;
  PageFeed &feed_;
};

// A null cut asks for the whole document and makes further pages an error; otherwise the first
// max_pages are enough and *cut tells whether more followed.
bool ConvertPdf(const std::string &path, const pappl_pr_options_t &options, PageFeed &feed,
                unsigned max_pages, bool *cut, const PdfExtras &pdf, std::string *error) {
  FeedPages pages(options, feed);
  PdfRender render;
  if (!RenderPdf(path, options, max_pages, cut != nullptr ? PdfPart::kFirstPages : PdfPart::kWhole,
                 nullptr, pages, &render, error, pdf.password, pdf.overrides)) {
    return false;
  }
  if (render.more && !cut) {
    *error = "The PDF has more than " + std::to_string(max_pages) + " pages";
    return false;
  }
  if (cut) {
    *cut = render.more;
  }
  return true;
}

// One page of a client raster, its lines handed over as PAPPL 1.3 handed
// them to the driver when it read the raster itself: under the page's own
// header when it has 8-bit samples, else under the job's, rows past the
// job's page read and dropped, missing rows padded white.
bool RasterPage(cups_raster_t *raster, const cups_page_header2_t &h,
                const cups_page_header2_t &job_header, unsigned page, PageFeed &feed,
                std::string *error) {
  const std::string where = "page " + std::to_string(page);
  if (h.cupsWidth == 0 || h.cupsHeight == 0 ||
      (h.cupsBitsPerColor != 1 && h.cupsBitsPerColor != 8) ||
      !HeaderIs(h.cupsColorOrder, CUPS_ORDER_CHUNKED) ||
      h.cupsBytesPerLine != (h.cupsWidth * h.cupsBitsPerPixel + 7) / 8) {
    *error = "The raster's " + where + " has a damaged header";
    return false;
  }
  if (h.cupsBitsPerPixel > 8) {
    *error = "The raster's " + where + " is in colour; the printer takes grey pages";
    return false;
  }
  // The header that sets how many rows are handed over: the page's own if both it and the job's
  // have at least 8 bits per pixel, else the job's.
  const cups_page_header2_t &given =
      job_header.cupsBitsPerPixel >= 8 && h.cupsBitsPerPixel >= 8 ? h : job_header;
  if (!feed.StartClientPage(h, error)) {
    return false;
  }
  const bool black =
      HeaderIs(h.cupsColorSpace, CUPS_CSPACE_K) || HeaderIs(h.cupsColorSpace, CUPS_CSPACE_CMYK);
  const bool given_black = HeaderIs(given.cupsColorSpace, CUPS_CSPACE_K);
  // Sized for the longer of the two lines, since the reads below fill h.cupsBytesPerLine bytes.
  std::vector<unsigned char> pixels(std::max(given.cupsBytesPerLine, h.cupsBytesPerLine),
                                    given_black ? 0x00 : 0xFF);
  unsigned y = 0;
  for (; y < h.cupsHeight && y < given.cupsHeight && !feed.cancelled(); ++y) {
    if (cupsRasterReadPixels(raster, pixels.data(), h.cupsBytesPerLine) == 0) {
      break;
    }
    feed.Line(y, pixels.data());
  }
  // A cancel returns false without setting *error.
  if (feed.cancelled()) {
    return false;
  }
  if (y >= h.cupsHeight) {
    // White follows the raster's own colour space here, as the label reads these rows in the
    // client's format.
    std::fill(pixels.begin(), pixels.begin() + h.cupsBytesPerLine, black ? 0x00 : 0xFF);
    for (; y < given.cupsHeight; ++y) {
      feed.Line(y, pixels.data());
    }
  } else if (y == given.cupsHeight) {
    // Rows past the job's page: read, so that the next page's header is
    // found, and dropped.
    for (; y < h.cupsHeight; ++y) {
      cupsRasterReadPixels(raster, pixels.data(), h.cupsBytesPerLine);
    }
  }
  // A failed read leaves y below both heights, so neither branch above runs and the row count
  // stays short: 900 rows read of 1200 end here, not as a label with its lower part missing.
  if (feed.rows() < std::min({h.cupsHeight, given.cupsHeight, feed.height()})) {
    *error = "Raster data ends inside " + where;
    return false;
  }
  return feed.EndPage(error);
}

// Every page of a PWG or Apple raster file.
bool ConvertPwg(const std::string &path, const pappl_pr_options_t &options, PageFeed &feed,
                std::string *error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "Unable to open the raster document";
    return false;
  }
  cups_raster_t *raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
  bool ok = raster != nullptr;
  unsigned page = 0;
  cups_page_header2_t h;
  // Ends at the first header that cannot be read or the first page refused; a file without a
  // single readable header leaves page at 0 and is reported below.
  while (ok && cupsRasterReadHeader2(raster, &h)) {
    ok = RasterPage(raster, h, options.header, ++page, feed, error);
  }
  if (ok && page == 0) {
    *error = "The file is no PWG or Apple raster, or has no pages";
    ok = false;
  } else if (!raster) {
    *error = "The file is no PWG or Apple raster";
  }
  if (raster) {
    cupsRasterClose(raster);
  }
  // cupsRasterClose does not close the descriptor, so it is closed here whether or not the raster
  // could be opened.
  close(fd);
  return ok;
}

bool CopyFile(const std::string &path, std::FILE *out, std::string *error) {
  UniqueFile in(std::fopen(path.c_str(), "rbe"));
  if (!in) {
    *error = "Unable to open the DRUV document";
    return false;
  }
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
    if (std::fwrite(buffer, 1, got, out) != got) {
      *error = "Unable to write the preview";
      return false;
    }
  }
  // Reports write errors that show only once the buffered data goes out.
  return std::fflush(out) == 0;
}

}  // namespace

// The match is exact, so a type with parameters or capitals counts as unknown.
DocumentFormat FormatOfMimeType(const std::string &mime) {
  if (mime == "application/pdf") return DocumentFormat::kPdf;
  if (mime == "image/png") return DocumentFormat::kPng;
  if (mime == "image/jpeg") return DocumentFormat::kJpeg;
  if (mime == "image/pwg-raster" || mime == "image/urf" || mime == kSpooledPwg ||
      mime == kSpooledUrf) {
    return DocumentFormat::kPwg;
  }
  if (mime == "application/vnd.druv") return DocumentFormat::kDruv;
  return DocumentFormat::kUnknown;
}

DocumentFormat SniffFormat(const std::string &path) {
  // Enough for a DRUV job's setup behind a user's start block.
  char head[2048] = {};
  UniqueFile file(std::fopen(path.c_str(), "rbe"));
  // A file that cannot be opened yields no bytes and ends as kUnknown; the length tests below keep
  // short files from matching on the buffer's zeros.
  const std::size_t got = file ? std::fread(head, 1, sizeof head, file.get()) : 0;
  if (got >= 4 && std::memcmp(head, "%PDF", 4) == 0) return DocumentFormat::kPdf;
  if (got >= 4 && std::memcmp(head, "\211PNG", 4) == 0) return DocumentFormat::kPng;
  if (got >= 3 && std::memcmp(head, "\377\330\377", 3) == 0) return DocumentFormat::kJpeg;
  if (got >= 4 && std::memcmp(head, "RaS2", 4) == 0) return DocumentFormat::kPwg;
  // Eight bytes are compared, so the zero byte after UNIRAST must be there too.
  if (got >= 8 && std::memcmp(head, "UNIRAST", 8) == 0) return DocumentFormat::kPwg;
  // Text is DRUV only with a job setup, as a job sent without a format.
  if (LooksLikeDruvStream(std::string_view(head, got))) return DocumentFormat::kDruv;
  return DocumentFormat::kUnknown;
}

const char *FormatName(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::kPdf:
      return "PDF";
    case DocumentFormat::kPng:
      return "PNG";
    case DocumentFormat::kJpeg:
      return "JPEG";
    case DocumentFormat::kPwg:
      return "PWG or Apple raster";
    case DocumentFormat::kDruv:
      return "DRUV";
    case DocumentFormat::kUnknown:
      break;
  }
  return "unknown";
}

// A non-null cut limits a PDF to its first kShownLabels pages; without it the limit is
// kMaxPdfPages, and a longer PDF fails.
bool ConvertDocument(const std::string &path, DocumentFormat format, const LabelSettings &settings,
                     const pappl_pr_options_t &options, const Model &model, std::FILE *out,
                     std::string *error, bool *cut, const PdfExtras &pdf) {
  if (cut) {
    *cut = false;
  }
  if (format == DocumentFormat::kDruv) {
    // Copied before a label is set up, so settings and options have no effect on a DRUV job.
    return CopyFile(path, out, error);
  }
  if (format == DocumentFormat::kUnknown) {
    *error =
        "The file's format is not supported: PDF, PNG, JPEG, PWG or Apple raster and DRUV jobs are";
    return false;
  }
  // Pictures are decoded before the label begins, so an unreadable one fails without starting a
  // spool.
  GreyImage image;
  if ((format == DocumentFormat::kPng && !ReadPngImage(path, &image, error)) ||
      (format == DocumentFormat::kJpeg && !ReadJpegImage(path, &image, error))) {
    return false;
  }
  LabelJob label;
  PageFeed feed(settings, model, format, label);
  if (!feed.Begin(error)) {
    return false;
  }
  bool ok = false;
  if (format == DocumentFormat::kPdf) {
    ok = ConvertPdf(path, options, feed, cut ? static_cast<unsigned>(kShownLabels) : kMaxPdfPages,
                    cut, pdf, error);
  } else if (format == DocumentFormat::kPwg) {
    ok = ConvertPwg(path, options, feed, error);
  } else {
    // Changed in a copy, as the caller's options are const; the picture is drawn once.
    pappl_pr_options_t image_options = options;
    image_options.copies = 1;
    // As the PNG reader of the job path: fitted, not filled and cropped.
    if (format == DocumentFormat::kPng && image_options.print_scaling == PAPPL_SCALING_AUTO) {
      image_options.print_scaling = PAPPL_SCALING_AUTO_FIT;
    }
    // JPEGs are smoothed when scaled, while PNGs take the nearest sample, which keeps hard edges
    // such as bars free of in-between greys.
    ok = PrintImage(image, format == DocumentFormat::kJpeg, image_options, feed, error);
  }
  // Labels are written only after the whole document was read without an error.
  return ok && feed.Finish(out, error);
}

// The caller must have begun the label and finishes it afterwards. Passing the job lets its cancel
// stop the reading, in which case false comes back with *error untouched.
bool ReadClientRaster(pappl_job_t *job, const std::string &path, const pappl_pr_options_t &options,
                      const Model &model, LabelJob &label, std::string *error) {
  // The pages' checks need only the printer's resolution.
  LabelSettings settings;
  settings.dpi = model.dpi;
  PageFeed feed(settings, model, DocumentFormat::kPwg, label, job);
  return ConvertPwg(path, options, feed, error);
}

}  // namespace druvapp
