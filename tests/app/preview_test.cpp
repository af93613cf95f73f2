// The preview of held jobs: the pictures a held job shows are druv-inspect's
// pictures of the bytes it prints once released, and those bytes are what
// the same document prints without a hold; its files go with the job.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "app_server.h"
#include "as_user.h"
#include "druvstream.h"
#include "jobs/documents.h"
#include "label_dots.h"
#include "labels_printer_test.h"
#include "raster_writer.h"
#include "scheduler.h"

namespace {

const std::string kPng = std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png";

// Text as the page writes it.
std::string Html(const std::string &text) {
  // Escapes just these three characters, so that a parser message can be searched for in the
  // page's source.
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

class PreviewTest : public druvapptest::LabelsPrinterTest {
 protected:
  // Print-Job, with a hold unless told otherwise; the job id (0 when
  // refused).
  int SubmitHeld(const std::string &file, const std::string &format, const std::string &name,
                 std::map<std::string, std::string> attrs, bool hold = true,
                 const std::function<void(ipp_t *)> &more = {}) {
    if (hold) {
      attrs["job-hold-until"] = "indefinite";
    }
    return server_.Submit("labels", file, format, name, attrs, more).id;
  }

  // A job operation on job_id; the IPP status.
  ipp_status_t JobOperation(ipp_op_t op, int job_id) {
    return server_.Send(druvapptest::PrinterRequest(op, server_.uri("labels"), job_id));
  }

  ipp_status_t PrinterOperation(ipp_op_t op) {
    return server_.Send(druvapptest::PrinterRequest(op, server_.uri("labels")));
  }

  bool WaitForState(int job_id, int state) {
    return druvapptest::WaitUntil([&] { return server_.JobState("labels", job_id) == state; }, 30);
  }

  // A job's page: its address comes a moment after the job.
  std::string Page(int job_id) {
    std::string body;
    for (int i = 0; i < 100; ++i) {
      if (server_.Get("/labels/preview/" + std::to_string(job_id), &body) == HTTP_STATUS_OK) {
        return body;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no page for job " << job_id;
    return {};
  }

  // druv-inspect's pictures of a job's bytes, label-001.png first.
  std::vector<std::string> Inspected(const std::string &druv, const std::string &name) {
    const std::string job = File(name + ".druv", druv);
    const std::string dir = server_.dir().file(name + "-pictures");
    const druvtest::RunResult run = druvtest::Run(
        {std::string(DRUV_BUILD_DIR) + "/tools/druv-inspect", "--dpi", "203", "--png", dir, job});
    EXPECT_LE(run.status, 1) << run.err;
    std::vector<std::string> pictures;
    for (int n = 1;; ++n) {
      char file[32];
      std::snprintf(file, sizeof file, "/label-%03d.png", n);
      if (access((dir + file).c_str(), R_OK) != 0) {
        return pictures;
      }
      pictures.push_back(druvtest::ReadFile(dir + file));
    }
  }

  // Sends a file through the Preview page's upload form, as a browser
  // would; the page that comes back.
  std::string Upload(const std::string &bytes) {
    std::string form;
    if (server_.Get("/labels/preview", &form) != HTTP_STATUS_OK) {
      return {};
    }
    return UploadIn(druvapptest::Session(form), bytes);
  }

  // The upload, posted with a session the page gave earlier.
  std::string UploadIn(const std::string &session, const std::string &bytes) {
    if (session.empty()) {
      return {};
    }
    const std::string boundary = "druvpreviewboundary";
    const std::string body =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"session\"\r\n\r\n" + session +
        "\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"document\"; "
        "filename=\"upload\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
        bytes + "\r\n--" + boundary + "--\r\n";
    return server_.Post("/labels/preview", "multipart/form-data; boundary=" + boundary, body);
  }

  // Where the server keeps a job's preview: job.druv and the numbered pictures. The tests look
  // here directly, also to see that nothing is there, so this path has to follow the server's
  // layout.
  std::string CacheDir(int job_id) {
    return server_.dir().file("state/spool/druv-preview/1-" + std::to_string(job_id));
  }
};

struct HeldCase {
  const char *name;
  const char *format;
  std::map<std::string, std::string> attrs;
  std::function<void(ipp_t *)> more = {};  // further attributes
};

// A page override printing page 1 on a 2 x 1 inch label.
void OverrideFirstPageSize(ipp_t *request) {
  ipp_t *member = ippNew();
  ippAddRange(member, IPP_TAG_ZERO, "pages", 1, 1);
  ippAddString(member, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media", nullptr, "oe_2x1-label_2x1in");
  ippAddCollection(request, IPP_TAG_JOB, "overrides", member);
  ippDelete(member);
}

// A 2 x 1 inch page at 203 dpi, its first 41 rows `ground`, the rest
// 16-dot stripes: the `phase`th of every `period` stripes `stripe`.
druvtest::RasterPage Stripes(std::size_t period, std::size_t phase, unsigned char stripe,
                             unsigned char ground) {
  druvtest::RasterPage page;
  page.header = druvtest::MakeHeader(406, 203, 8, 203, 203);
  page.data.assign(406u * 203u, ground);
  for (std::size_t i = 0; i < page.data.size(); ++i) {
    if ((i % 406) / 16 % period == phase && i / 406 > 40) {
      page.data[i] = stripe;
    }
  }
  return page;
}

// Two pages of different stripes.
std::vector<druvtest::RasterPage> TwoRasterPages() {
  return {Stripes(2, 0, 0, 255), Stripes(2, 1, 0, 255)};
}

// Mostly paper: a stripe of ink in four.
druvtest::RasterPage InkStripes() { return Stripes(4, 0, 255, 0); }

// A PDF of 10,000 pages of 2 x 1 inches, each with a small square.
std::string TenThousandPagePdf() {
  std::string kids;
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Length 14 >>\nstream\n0 0 36 36 re f\nendstream"};
  for (int i = 0; i < 10000; ++i) {
    kids += std::to_string(4 + i) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 72] /Contents 3 0 R >>");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 10000 >>";
  return druvtest::PdfOf(objects);
}

TEST_F(PreviewTest, HeldJobShowsAndPrintsTheBytesOfTheJobPath) {
  const std::string pdf = server_.dir().file("label.pdf");
  ASSERT_EQ(
      druve2e::MakePdf(
          druvtest::ReadFile(std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.ps"), pdf),
      "");
  // A colour JPEG at 50 dpi, scaled up to the label with PAPPL's smoothing.
  const std::string jpeg = server_.dir().file("label.jpg");
  ASSERT_EQ(druvtest::Run({druve2e::FindProgram("gs"), "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE",
                           "-sDEVICE=jpeg", "-r50", "-sOutputFile=" + jpeg,
                           std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.ps"})
                .status,
            0);
  const std::string pwg =
      File("two.pwg", druvtest::RasterBytes({InkStripes()}, CUPS_RASTER_WRITE_PWG));
  const std::vector<HeldCase> cases = {
      {"png", "image/png", {{"copies", "2"}}},
      {"png-mirror-offset",
       "image/png",
       {{"druv-mirror-image", "true"}, {"druv-vertical-adjust", "150"}}},
      {"pdf", "application/pdf", {}},
      {"jpeg", "image/jpeg", {{"copies", "2"}}},
      {"pdf-mirror-offset",
       "application/pdf",
       {{"druv-mirror-image", "true"}, {"druv-vertical-adjust", "150"}, {"copies", "3"}}},
      {"pwg", "image/pwg-raster", {}},
      {"pwg-mirror-copies", "image/pwg-raster", {{"druv-mirror-image", "true"}, {"copies", "2"}}},
      {"pdf-override-size", "application/pdf", {{"copies", "2"}}, OverrideFirstPageSize},
  };
  for (const HeldCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string format = c.format;
    const std::string file = format == "image/png"          ? kPng
                             : format == "image/jpeg"       ? jpeg
                             : format == "image/pwg-raster" ? pwg
                                                            : pdf;
    const std::string plain = std::string("plain-") + c.name;
    const druvapptest::JobResult done =
        server_.Wait("labels", server_.Submit("labels", file, c.format, plain, c.attrs, c.more));
    ASSERT_EQ(done.state, IPP_JSTATE_COMPLETED) << done.message;
    const std::string held = std::string("held-") + c.name;
    const int id = SubmitHeld(file, c.format, held, c.attrs, true, c.more);
    ASSERT_GT(id, 0);
    const std::string page = Page(id);
    EXPECT_NE(page.find("Print"), std::string::npos);
    std::vector<std::string> shown;
    for (int n = 1;; ++n) {
      std::string png;
      if (server_.Get("/labels/preview/" + std::to_string(id) + "/" + std::to_string(n) + ".png",
                      &png) != HTTP_STATUS_OK) {
        break;
      }
      shown.push_back(png);
    }
    EXPECT_TRUE(server_.output(held).empty()) << "a held job reached the printer";

    ASSERT_EQ(JobOperation(IPP_OP_RELEASE_JOB, id), IPP_STATUS_OK);
    ASSERT_TRUE(WaitForState(id, IPP_JSTATE_COMPLETED));
    const std::string printed = server_.output(held);
    EXPECT_EQ(printed, server_.output(plain)) << "the preview's bytes are not the job path's";
    // The same bytes, and not both blank: the label has its dots.
    const double blank_share = druvapptest::BlankShare(printed);
    EXPECT_GT(blank_share, 0.7);
    EXPECT_LT(blank_share, 0.99);
    const std::vector<std::string> inspected = Inspected(printed, held);
    ASSERT_FALSE(inspected.empty());
    EXPECT_EQ(shown.size(), inspected.size());
    EXPECT_TRUE(shown == inspected) << "the pictures are not druv-inspect's of the printed bytes";
    if (c.more) {
      const druvstream::Job job = druvstream::Inspect(printed);
      ASSERT_EQ(job.labels.size(), 1u);
      ASSERT_TRUE(job.labels[0].width && job.labels[0].length);
      EXPECT_DOUBLE_EQ(job.labels[0].width->Inches(), 2.0) << "the override's label";
      EXPECT_DOUBLE_EQ(job.labels[0].length->Inches(), 1.0);
    }
  }
}

// The inline pictures of an upload's page, decoded.
std::vector<std::string> InlinePictures(const std::string &page) {
  std::vector<std::string> pictures;
  const std::string mark = "src=\"data:image/png;base64,";
  // Searching on from at + 1 finds the next picture, and the order of the page is kept.
  for (std::size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at + 1)) {
    const std::size_t start = at + mark.size();
    const std::string text = page.substr(start, page.find('"', start) - start);
    std::string bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (char ch : text) {
      const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      // strchr would find the terminator of the digits for a zero byte, hence the test of ch.
      // Padding signs are not among the digits and are skipped.
      const char *found = ch ? std::strchr(digits, ch) : nullptr;
      if (!found) {
        continue;
      }
      bits = bits << 6 | static_cast<std::uint32_t>(found - digits);
      // Each digit adds six bits, and a byte is taken once eight are waiting. For "iV", 34 and 21
      // make twelve bits, 100010010101: the upper eight give 0x89, the first byte of a PNG, and
      // four stay for the next digit. Older bits shifted out at the top of the word have been used
      // already.
      if ((count += 6) >= 8) {
        count -= 8;
        bytes += static_cast<char>(bits >> count & 0xFF);
      }
    }
    pictures.push_back(bytes);
  }
  return pictures;
}

// An uploaded raster's preview, against what the raster prints.
TEST_F(PreviewTest, UploadedRasterShowsWhatItPrints) {
  const std::string raster = druvtest::RasterBytes(TwoRasterPages(), CUPS_RASTER_WRITE_PWG);
  const std::string page = Upload(raster);
  ASSERT_NE(page.find("Nothing was printed"), std::string::npos) << page.substr(0, 2000);
  EXPECT_TRUE(server_.Outputs().empty()) << "an upload reached the printer";
  const std::vector<std::string> shown = InlinePictures(page);

  const std::string file = File("two.pwg", raster);
  ASSERT_EQ(server_.Print("labels", file, "image/pwg-raster", "pwg").state, IPP_JSTATE_COMPLETED);
  const std::vector<std::string> inspected = Inspected(server_.output("pwg"), "pwg");
  EXPECT_EQ(inspected.size(), 2u);
  EXPECT_TRUE(shown == inspected) << shown.size() << " pictures shown";
}

// A text file is no DRUV job: the form says its format is not supported.
TEST_F(PreviewTest, UploadedTextIsNotReadAsDruv) {
  const std::string page = Upload("hello world\r\nsecond line\r\n");
  EXPECT_NE(page.find("format is not supported"), std::string::npos) << page.substr(0, 2000);
  EXPECT_TRUE(InlinePictures(page).empty());
  // A DRUV job behind a user's start block is still one.
  const std::string druv =
      "SOUND 1,100\r\nSIZE 2.000,1.000\r\nGAP 0.120,0\r\nCLS\r\n"
      "BAR 0,0,100,100\r\nPRINT 1,1\r\n";
  EXPECT_EQ(Upload(druv).find("format is not supported"), std::string::npos);
}

// The limit is the file's own, whatever the form around it: a file of
// nearly 2 MB previews, one byte past 2 MB is refused as too large.
TEST_F(PreviewTest, UploadLimitIsTheFilesOwn) {
  const std::string png =
      druvtest::ReadFile(std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png");
  struct Case {
    std::size_t size;
    bool shown;
  };
  for (const Case c : {Case{2000000, true}, Case{2096752, true}, Case{(2u << 20) + 1, false}}) {
    SCOPED_TRACE(c.size);
    // Bytes past the picture's end are no part of it.
    std::string file = png;
    file.resize(c.size, '\0');
    const std::string page = Upload(file);
    EXPECT_EQ(page.find("Nothing was printed") != std::string::npos, c.shown);
    EXPECT_EQ(page.find("too large to preview: at most 2 MB") != std::string::npos, !c.shown);
    EXPECT_EQ(page.find("Choose a file"), std::string::npos);
  }
}

// A grey PNG of width x height white pixels: a small file, a picture of
// width x height bytes once decoded.
std::string WhitePng(std::uint32_t width, std::uint32_t height) {
  auto put32 = [](std::string *out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out->push_back(static_cast<char>((value >> shift) & 0xFF));
    }
  };
  auto chunk = [&](std::string *png, const char *type, const std::string &data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    const std::string body = type + data;
    png->append(body);
    put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()),
                                                static_cast<uInt>(body.size()))));
  };
  std::string header;
  put32(&header, width);
  put32(&header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);
  std::string rows;
  for (std::uint32_t y = 0; y < height; ++y) {
    rows += '\0';  // no filter
    rows.append(width, '\xff');
  }
  uLongf size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef *>(packed.data()), &size,
           reinterpret_cast<const Bytef *>(rows.data()), static_cast<uLong>(rows.size()));
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(&png, "IHDR", header);
  chunk(&png, "IDAT", packed);
  chunk(&png, "IEND", "");
  return png;
}

using druvapptest::kSanitized;

// Fifty clients upload a 32-megapixel picture or a 10,000-page PDF at
// once: they take turns, and the server's memory stays bounded.
TEST_F(PreviewTest, FiftyPreviewsAtOnceKeepTheServerSmall) {
  const std::string png = WhitePng(8000, 4000);
  const std::string pdf = TenThousandPagePdf();
  std::vector<std::string> pages(50);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    clients.emplace_back([&, i] { pages[i] = Upload(i % 2 ? pdf : png); });
  }
  for (std::thread &client : clients) {
    client.join();
  }
  std::size_t shown = 0, busy = 0;
  for (const std::string &page : pages) {
    const bool was_shown = page.find("Nothing was printed") != std::string::npos;
    const bool was_busy = page.find("Too many previews") != std::string::npos;
    EXPECT_TRUE(was_shown || was_busy)
        << "neither a preview nor a refusal: "
        << page.substr(page.find("<body") == std::string::npos ? 0 : page.find("<body"), 3000);
    shown += was_shown;
    busy += was_busy;
  }
  EXPECT_EQ(shown + busy, pages.size());
  EXPECT_GT(shown, 0u);
  // (AddressSanitizer holds freed memory back for a while: its builds
  // check the turns only.)
  if (!kSanitized) {
    EXPECT_LT(druvapptest::ProcStatusField(server_.pid(), "VmHWM"), 100 * 1024);
  }
}

TEST_F(PreviewTest, PrinterHoldingNewJobsPreviewsThem) {
  ASSERT_EQ(PrinterOperation(IPP_OP_HOLD_NEW_JOBS), IPP_STATUS_OK);
  // The job itself asks for no hold; the printer's setting alone keeps it waiting. Its id is 1
  // because the fixture, server included, is made anew for each test.
  ASSERT_EQ(SubmitHeld(kPng, "image/png", "waiting", {}, false), 1);
  Page(1);
  // Read before the release, since the cached files go with the job.
  const std::string previewed = druvtest::ReadFile(CacheDir(1) + "/job.druv");
  ASSERT_FALSE(previewed.empty());
  EXPECT_TRUE(server_.output("waiting").empty());
  ASSERT_EQ(PrinterOperation(IPP_OP_RELEASE_HELD_NEW_JOBS), IPP_STATUS_OK);
  ASSERT_TRUE(WaitForState(1, IPP_JSTATE_COMPLETED));
  EXPECT_EQ(server_.output("waiting"), previewed);
}

// An upload's page lists the held jobs after it, and a held job not yet
// previewed is drawn there: the upload no longer holds the only turn.
TEST_F(PreviewTest, UploadPageDrawsAHeldJobNotYetPreviewed) {
  std::string form;
  ASSERT_EQ(server_.Get("/labels/preview", &form), HTTP_STATUS_OK);
  const std::string session = druvapptest::Session(form);
  ASSERT_FALSE(session.empty());
  const int id = SubmitHeld(kPng, "image/png", "held-under-upload", {});
  ASSERT_GT(id, 0);
  const std::string page =
      UploadIn(session, druvtest::RasterBytes(TwoRasterPages(), CUPS_RASTER_WRITE_PWG));
  ASSERT_NE(page.find("Nothing was printed"), std::string::npos) << page.substr(0, 2000);
  EXPECT_EQ(page.find("Too many previews"), std::string::npos);
  const std::string job = "id=\"job-" + std::to_string(id) + "\"";
  ASSERT_NE(page.find(job), std::string::npos) << "the held job is not listed";
  EXPECT_NE(page.find("src=\"/labels/preview/" + std::to_string(id) + "/1.png\"", page.find(job)),
            std::string::npos)
      << page.substr(page.find(job), 3000);
  std::string png;
  EXPECT_EQ(server_.Get("/labels/preview/" + std::to_string(id) + "/1.png", &png), HTTP_STATUS_OK);
  EXPECT_FALSE(png.empty());
}

TEST_F(PreviewTest, LongJobShowsItsFirstLabelsAndACount) {
  std::string raw;
  for (int i = 0; i < 1000; ++i) {
    raw += "SIZE 2.000,1.000\r\nCLS\r\nBITMAP 0,0,2,2,0,\x0f\x0f\x0f\x0f\r\nPRINT 1,1\r\n";
  }
  const std::string file = File("long.druv", raw);
  const int id = SubmitHeld(file, "application/vnd.druv", "long", {});
  ASSERT_GT(id, 0);
  const std::string page = Page(id);
  EXPECT_NE(page.find("1000 labels in all; the first 20 are shown."), std::string::npos)
      << page.substr(page.find("preview-job"), 3000);
  std::string body;
  EXPECT_EQ(server_.Get("/labels/preview/" + std::to_string(id) + "/20.png", &body),
            HTTP_STATUS_OK);
  EXPECT_EQ(server_.Get("/labels/preview/" + std::to_string(id) + "/21.png", &body),
            HTTP_STATUS_NOT_FOUND);
}

// A PDF is drawn only as far as the preview shows it: a 10,000-page
// document costs twenty pages, and a held one prints all of its pages.
TEST_F(PreviewTest, LongPdfIsDrawnOnlyAsFarAsShown) {
  const std::string pdf = TenThousandPagePdf();
  const auto start = std::chrono::steady_clock::now();
  const std::string page = Upload(pdf);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(page.find("more than 20 pages; the first 20 are shown."), std::string::npos)
      << page.substr(0, 3000);
  EXPECT_NE(page.find("20 labels"), std::string::npos);
}

// A page that never finishes ends at the renderer's page limit, with the
// reason on the page.
TEST_F(PreviewTest, LoopingPdfUploadEndsAtThePageLimitWithItsReason) {
  const auto start = std::chrono::steady_clock::now();
  const std::string page = Upload(druvtest::EndlessPdf());
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            druvapp::kPdfPageLimit + std::chrono::seconds(5));
  EXPECT_NE(page.find("took more than"), std::string::npos) << page.substr(0, 3000);
}

TEST_F(PreviewTest, ProblemsShowAboveThePictures) {
  // A bitmap wider than its label, and a block without its line end.
  const std::string raw = "SIZE 1.000,1.000\r\nCLS\r\nBITMAP 0,0,40,1,0," + std::string(40, '\0') +
                          "\r\nPRINT 1,1\r\nEND";
  const std::string file = File("bad.druv", raw);
  const int id = SubmitHeld(file, "application/vnd.druv", "bad", {});
  ASSERT_GT(id, 0);
  const std::string page = Page(id);
  druvstream::Parser parser(nullptr, 203);
  parser.Feed(raw);
  parser.Finish();
  const druvstream::Job &job = parser.job();
  ASSERT_GE(job.problems.size(), 2u);
  const std::size_t problems = page.find("class=\"preview-problems\"");
  const std::size_t pictures = page.find("class=\"preview-labels\"");
  ASSERT_NE(problems, std::string::npos) << page.substr(page.find("preview-job"), 3000);
  EXPECT_LT(problems, pictures);
  for (const druvstream::Problem &p : job.problems) {
    EXPECT_NE(page.find(Html(p.message)), std::string::npos) << p.message;
  }
}

TEST_F(PreviewTest, CancelledJobLeavesNoFiles) {
  const int id = SubmitHeld(kPng, "image/png", "cancelled", {});
  ASSERT_GT(id, 0);
  Page(id);
  ASSERT_EQ(access((CacheDir(id) + "/1.png").c_str(), R_OK), 0);
  ASSERT_EQ(JobOperation(IPP_OP_CANCEL_JOB, id), IPP_STATUS_OK);
  ASSERT_TRUE(WaitForState(id, IPP_JSTATE_CANCELED));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = access(CacheDir(id).c_str(), F_OK) != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the pictures outlived the job";
  std::string body;
  EXPECT_EQ(server_.Get("/labels/preview/" + std::to_string(id) + "/1.png", &body),
            HTTP_STATUS_NOT_FOUND);
  EXPECT_TRUE(server_.output("cancelled").empty());
}

TEST_F(PreviewTest, UnheldJobIsNotConverted) {
  // Nobody looked: the job prints through the job path and no preview is
  // made for it afterwards.
  ASSERT_EQ(server_.Print("labels", kPng, "image/png", "unheld").state, IPP_JSTATE_COMPLETED);
  // The page is asked for before the directory is checked, as the request itself must not start a
  // conversion either.
  const std::string page = Page(1);
  EXPECT_NE(page.find("No preview"), std::string::npos);
  EXPECT_NE(access(CacheDir(1).c_str(), F_OK), 0);
}

}  // namespace
