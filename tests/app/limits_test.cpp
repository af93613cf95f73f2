// Documents that must be refused or ended, and one that must be recognised:
// a small picture declaring a huge one, a PDF whose page never finishes,
// and a DRUV job sent without its format.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "app_server.h"
#include "jobs/documents.h"
#include "labels_printer_test.h"

namespace {

using druvapptest::JobResult;
using druvtest::EndlessPdf;

void Put32(std::string *out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

void Chunk(std::string *png, const char *type, const std::string &data) {
  Put32(png, static_cast<std::uint32_t>(data.size()));
  const std::string body = type + data;
  png->append(body);
  Put32(png, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()),
                                              static_cast<uInt>(body.size()))));
}

// A grey PNG that declares width x height and holds a few bytes of data.
std::string DeclaredPng(std::uint32_t width, std::uint32_t height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  Put32(&header, width);
  Put32(&header, height);
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
  Chunk(&png, "IHDR", header);
  Chunk(&png, "IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
  Chunk(&png, "IEND", "");
  return png;
}

// A JPEG of 8 x 8 colour pixels whose header declares width x height.
std::string DeclaredJpeg(std::uint16_t width, std::uint16_t height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char *buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = 8;
  info.image_height = 8;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(8 * 3, 128);
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string jpeg(reinterpret_cast<char *>(buffer), size);
  std::free(buffer);
  // The frame header: FF C0, its length, the precision, then height and width.
  const std::size_t frame = jpeg.find("\xff\xc0");
  if (frame != std::string::npos) {
    jpeg[frame + 5] = static_cast<char>(height >> 8);
    jpeg[frame + 6] = static_cast<char>(height & 0xff);
    jpeg[frame + 7] = static_cast<char>(width >> 8);
    jpeg[frame + 8] = static_cast<char>(width & 0xff);
  }
  return jpeg;
}

// The directory a scan of /proc reads, closed however the scan ends.
struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The pids of the server's children running this program, from /proc.
std::vector<pid_t> ChildPids(pid_t parent, const std::string &name) {
  std::vector<pid_t> pids;
  const Dir proc(opendir("/proc"));
  while (const dirent *entry = proc ? readdir(proc.get()) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    // "PID (COMM) STATE PPID ..."; nothing for a process already gone.
    const std::string text = druvtest::ReadFile("/proc/" + std::string(entry->d_name) + "/stat");
    const std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
      continue;
    }
    if (text.substr(open + 1, close - open - 1) == name &&
        std::atol(text.c_str() + close + 4) == parent) {
      pids.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
    }
  }
  return pids;
}

// How many of them there are.
int ChildrenNamed(pid_t parent, const std::string &name) {
  return static_cast<int>(ChildPids(parent, name).size());
}

// One of them, or 0.
pid_t ChildNamed(pid_t parent, const std::string &name) {
  const std::vector<pid_t> pids = ChildPids(parent, name);
  return pids.empty() ? 0 : pids.front();
}

class Limits : public druvapptest::LabelsPrinterTest {};

TEST_F(Limits, APictureDeclaringMoreThanALabelIsRefusedBeforeDecoding) {
  const std::string png = DeclaredPng(16384, 16384);
  EXPECT_LT(png.size(), 100u);
  const JobResult job = server_.Print("labels", File("tmp/huge.png", png), "image/png", "huge");
  EXPECT_EQ(job.state, IPP_JSTATE_ABORTED) << job.message;
  EXPECT_NE(job.message.find("too large to print"), std::string::npos) << job.message;
  EXPECT_EQ(server_.output("huge"), "");
  // A JPEG is held to the same limit, and its client is told why: 12000 x
  // 12000 in colour would be 432 MB.
  const JobResult jpeg = server_.Print("labels", File("tmp/huge.jpg", DeclaredJpeg(12000, 12000)),
                                       "image/jpeg", "huge-jpeg");
  EXPECT_EQ(jpeg.state, IPP_JSTATE_ABORTED) << jpeg.message;
  EXPECT_NE(jpeg.message.find("JPEG image is too large to print: 12000 x 12000 pixels, more "
                              "than the 32 million"),
            std::string::npos)
      << jpeg.message;
  EXPECT_EQ(server_.output("huge-jpeg"), "");
  // A photo of 4000 x 3000 in colour is still read (its data then ends
  // early: only its size is of interest here).
  const JobResult photo = server_.Print("labels", File("tmp/photo.jpg", DeclaredJpeg(4000, 3000)),
                                        "image/jpeg", "photo");
  EXPECT_EQ(photo.message.find("too large"), std::string::npos) << photo.message;
  EXPECT_EQ(server_.log().find("4000 x 3000 pixels"), std::string::npos) << "the photo was refused";
}

TEST_F(Limits, ADruvJobSentWithoutItsFormatGoesToThePrinterAsItIs) {
  const JobResult first = server_.Print(
      "labels", std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png", "image/png", "made");
  ASSERT_EQ(first.state, IPP_JSTATE_COMPLETED) << first.message;
  const std::string druv = server_.output("made");
  ASSERT_FALSE(druv.empty());
  const JobResult raw =
      server_.Print("labels", File("tmp/label.druv", druv), "application/octet-stream", "raw");
  EXPECT_EQ(raw.state, IPP_JSTATE_COMPLETED) << raw.message;
  EXPECT_EQ(server_.output("raw"), druv);
}

TEST_F(Limits, CancelEndsTheRendererWithinASecond) {
  const JobResult job =
      server_.Submit("labels", File("tmp/endless.pdf", EndlessPdf()), "application/pdf", "endless");
  ASSERT_GT(job.id, 0) << job.status_message;
  // The renderer at work on the page (past the short look at the pages).
  for (int i = 0; i < 100 && ChildrenNamed(server_.pid(), "mutool") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(ChildrenNamed(server_.pid(), "mutool"), 1);
  const auto cancelled = std::chrono::steady_clock::now();
  ASSERT_EQ(server_.Cancel("labels", job.id), IPP_STATUS_OK);
  while (ChildrenNamed(server_.pid(), "mutool") > 0 &&
         std::chrono::steady_clock::now() - cancelled < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
  const JobResult ended = server_.Wait("labels", job, 3);
  EXPECT_EQ(ended.state, IPP_JSTATE_CANCELED);
}

// Gone, or dead and not yet reaped by whoever took it over.
bool Gone(pid_t pid) {
  const std::string stat = druvtest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// No renderer outlives its server: a shutdown ends it at once (and the
// shutdown does not wait for its page), a kill -9 of the server too.
TEST_F(Limits, NoRendererOutlivesTheServer) {
  const std::string pdf = File("tmp/endless.pdf", EndlessPdf());
  for (const bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "shutdown" : "kill -9");
    druvapptest::AppServer server;
    ASSERT_TRUE(server.Start()) << server.error();
    ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
    const JobResult job = server.Submit("labels", pdf, "application/pdf", "endless");
    ASSERT_GT(job.id, 0) << job.status_message;
    // The renderer at work on the page (past the short look at the pages).
    for (int i = 0; i < 100 && ChildNamed(server.pid(), "mutool") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const pid_t child = ChildNamed(server.pid(), "mutool");
    ASSERT_GT(child, 0);
    const auto stopping = std::chrono::steady_clock::now();
    if (graceful) {
      server.Stop();
      EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
    } else {
      server.Kill();
    }
    bool gone = false;
    for (int i = 0; i < 50 && !(gone = Gone(child)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "mutool " << child << " outlived the server";
  }
}

// A PDF of `pages` pages of width x height points, each with a bar.
std::string PagesPdf(int pages, double width, double height) {
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    kids += std::to_string(4 + i) + " 0 R ";
  }
  const std::string content = "0 0 36 36 re f";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"};
  for (int i = 0; i < pages; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
                      std::to_string(height) + "] /Contents 3 0 R >>");
  }
  return druvtest::PdfOf(objects);
}

// Each ends within seconds, with a reason where it does not print, and the
// next job prints.
TEST_F(Limits, PdfsPastTheRenderersLimitsEndQuicklyAndTheNextJobPrints) {
  struct Case {
    const char *name;
    std::string pdf;
    ipp_jstate_t state;
    const char *reason;
  };
  const Case cases[] = {
      {"pages", PagesPdf(10000, 288, 432), IPP_JSTATE_ABORTED, "more than 1000 pages"},
      // Drawn to the label's size: the renderer never holds the whole page.
      {"huge-page", PagesPdf(1, 200 * 72, 200 * 72), IPP_JSTATE_COMPLETED, ""},
      {"garbage", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n", IPP_JSTATE_ABORTED,
       "cannot be read"},
  };
  for (const Case &c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const JobResult job = server_.Print(
        "labels", File(std::string("tmp/") + c.name + ".pdf", c.pdf), "application/pdf", c.name);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(job.state, c.state) << c.name << ": " << job.message;
    EXPECT_NE(job.message.find(c.reason), std::string::npos) << c.name << ": " << job.message;
    EXPECT_EQ(server_.output(c.name).empty(), c.state != IPP_JSTATE_COMPLETED) << c.name;
  }
  const JobResult next = server_.Print("labels", File("tmp/next.pdf", PagesPdf(1, 288, 432)),
                                       "application/pdf", "next");
  EXPECT_EQ(next.state, IPP_JSTATE_COMPLETED) << next.message;
  EXPECT_EQ(ChildrenNamed(server_.pid(), "mutool"), 0);
}

// The page limit ends a page that never finishes, with the reason.
TEST_F(Limits, APdfThatNeverFinishesIsStoppedAtThePageLimit) {
  const auto start = std::chrono::steady_clock::now();
  const JobResult job =
      server_.Print("labels", File("tmp/endless.pdf", EndlessPdf()), "application/pdf", "endless");
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            druvapp::kPdfPageLimit + std::chrono::seconds(5));
  EXPECT_EQ(job.state, IPP_JSTATE_ABORTED) << job.message;
  EXPECT_NE(job.message.find("took more than"), std::string::npos) << job.message;
  EXPECT_EQ(server_.output("endless"), "");
  EXPECT_EQ(ChildrenNamed(server_.pid(), "mutool"), 0);
}

// An encrypted PDF prints with its document-password, and is refused with
// the reason without it or with another; the password is in no log.
TEST_F(Limits, EncryptedPdfPrintsWithItsDocumentPassword) {
  EXPECT_EQ(server_.PrinterAttribute("labels", "document-password-supported"), "1023");
  const std::string plain = File("tmp/plain.pdf", PagesPdf(1, 288, 432));
  const std::string locked = server_.dir().file("tmp/locked.pdf");
  const druvtest::RunResult made =
      druvtest::Run({"/bin/sh", "-c", "exec mutool \"$@\"", "mutool", "clean", "-E", "aes-256",
                     "-U", "s3cret-pass", "-O", "owner", plain, locked});
  ASSERT_EQ(made.status, 0) << made.err;
  struct Case {
    const char *name;
    const char *password;  // nullptr: none sent
    ipp_jstate_t state;
    const char *reason;
  };
  const Case cases[] = {
      {"right", "s3cret-pass", IPP_JSTATE_COMPLETED, ""},
      {"none", nullptr, IPP_JSTATE_ABORTED, "protected by a password"},
      {"wrong", "guess", IPP_JSTATE_ABORTED, "does not open the PDF"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    JobResult job =
        server_.Submit("labels", locked, "application/pdf", c.name, {}, [&](ipp_t *request) {
          if (c.password) {
            ippAddOctetString(request, IPP_TAG_OPERATION, "document-password", c.password,
                              static_cast<int>(std::strlen(c.password)));
          }
        });
    ASSERT_GT(job.id, 0) << job.status_message;
    job = server_.Wait("labels", job);
    EXPECT_EQ(job.state, c.state) << job.message;
    EXPECT_NE(job.message.find(c.reason), std::string::npos) << job.message;
    EXPECT_EQ(server_.output(c.name).empty(), c.state != IPP_JSTATE_COMPLETED);
  }
  EXPECT_EQ(server_.output("right"), [&] {
    server_.Print("labels", plain, "application/pdf", "unlocked");
    return server_.output("unlocked");
  }());
  // Nowhere in the log, the state, the spool or the jobs' files.
  EXPECT_EQ(server_.log().find("s3cret"), std::string::npos);
  const druvtest::RunResult found =
      druvtest::Run({"/bin/grep", "-rl", "s3cret-pass", server_.dir().file("state")});
  EXPECT_EQ(found.status, 1) << found.out;
}

// PAPPL 1.3 names the job in some of its refusals (a document it could
// not spool), and its submit took that for an acceptance.
TEST_F(Limits, SubmitFailsWithTheServersReasonWhenTheJobIsRefused) {
  const std::string file = std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png";
  const druvtest::RunResult accepted = server_.Cli({"submit", "-d", "labels", file});
  EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  // No room to spool the next one.
  const std::string spool = server_.dir().file("state/spool");
  ASSERT_EQ(chmod(spool.c_str(), 0500), 0);
  const druvtest::RunResult refused = server_.Cli({"submit", "-d", "labels", file});
  chmod(spool.c_str(), 0700);
  EXPECT_NE(refused.status, 0) << refused.out << refused.err;
  EXPECT_NE((refused.out + refused.err).find("print file"), std::string::npos)
      << refused.out << refused.err;
}

}  // namespace
