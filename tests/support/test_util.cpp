/*
 * Runs programs and functions with their output caught in pipes, and builds the PPD, PDF, settings
 * record and job text that tests use as input or expected results. Run and CaptureFd both drain
 * their pipes through ReadAll and use threads, so that a full pipe cannot stall either side. Run
 * leaves SIGPIPE ignored in the calling process, and a capture redirects the descriptor for the
 * whole process while it lasts. ExampleRecord and ExampleJob describe one and the same job, so a
 * change to one needs the matching change in the other.
 */
#include "test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "cupsfile.h"
#include "druv/devmode.h"

namespace druvtest {

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/druvtest.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in a null.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a removal that fails is ignored.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::entries() const {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order, so tests can compare the list only once it is sorted.
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state, so this check covers it as well as the
  // write.
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

// A file that cannot be opened reads as an empty string, just as an empty file does.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Appends to what is already in the string. A pipe reports its end only when every write end is
// closed, so callers must close their own copies first. A read error other than EINTR ends the
// loop like the end of the data.
void ReadAll(int fd, std::string &into) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
}

}  // namespace

RunResult Run(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
              const std::string &input) {
  // A child that exits without reading all of its input must not kill the
  // test with SIGPIPE; the feeder then just stops.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // the program gets the disposition it would get anywhere
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child must drop its copy of the write end of in_pipe, or its standard input would never
    // reach an end.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    for (const auto &[name, value] : env) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char *> args;
    for (const std::string &a : argv) {
      args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] has to be a usable path.
    execv(args[0], args.data());
    // Reached only when execv fails; 127 is what a shell reports for a command not found. _exit
    // skips the exit handlers and the stdio buffers inherited from the parent.
    _exit(127);
  }
  // With these ends still open here, the ReadAll calls below would wait forever after the child
  // has exited.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  // Feed stdin from a thread so a child that writes a lot before reading
  // cannot deadlock against us; a child that stops reading ends the feed.
  std::thread feeder([&] {
    WriteAll(in_pipe[1], input.data(), input.size());
    // Closing the write end is what tells the child that its input is over.
    close(in_pipe[1]);
  });
  // Both outputs are read at once: a child blocked on a full stderr pipe would never finish the
  // stdout we wait for.
  std::thread err_reader([&] { ReadAll(err_pipe[0], result.err); });
  ReadAll(out_pipe[0], result.out);
  err_reader.join();
  feeder.join();
  close(out_pipe[0]);
  close(err_pipe[0]);

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child killed by SIGKILL (9) gives 137.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

namespace {

std::string CaptureFd(int fd, FILE *stream, const std::function<void()> &fn) {
  int fds[2];
  if (pipe(fds)) {
    throw std::runtime_error("pipe failed");
  }
  // Text buffered before the call belongs to the old destination, not to the capture.
  std::fflush(stream);
  int saved = dup(fd);
  dup2(fds[1], fd);
  // From here fd is this process's one write end of the pipe, which the restore below relies on.
  close(fds[1]);
  std::string captured;
  // Reads while fn runs, since fn may write more than a pipe holds.
  std::thread reader([&] { ReadAll(fds[0], captured); });
  fn();
  // Pushes what fn left in the stdio buffer into the pipe while fd still points there.
  std::fflush(stream);
  // Restoring fd also closes the pipe's last write end here, so the reader sees the end; joining
  // before this would hang.
  dup2(saved, fd);
  close(saved);
  reader.join();
  close(fds[0]);
  return captured;
}

}  // namespace

std::string CaptureStdout(const std::function<void()> &fn) { return CaptureFd(1, stdout, fn); }

std::string CaptureStderr(const std::function<void()> &fn) { return CaptureFd(2, stderr, fn); }

std::string MinimalPpd(const std::vector<std::string> &sizes, const std::string &extra) {
  std::ostringstream ppd;
  ppd << "*PPD-Adobe: \"4.3\"\n"
         "*FormatVersion: \"4.3\"\n"
         "*FileVersion: \"1.0\"\n"
         "*LanguageVersion: English\n"
         "*LanguageEncoding: ISOLatin1\n"
         "*PCFileName: \"DRUVTEST.PPD\"\n"
         "*Manufacturer: \"Test\"\n"
         "*Product: \"(Test)\"\n"
         "*ModelName: \"Test Label Printer\"\n"
         "*ShortNickName: \"Test Label Printer\"\n"
         "*NickName: \"Test Label Printer\"\n"
         "*PSVersion: \"(3010.000) 0\"\n"
         "*LanguageLevel: \"3\"\n"
         "*ColorDevice: False\n"
         "*DefaultColorSpace: Gray\n"
         "*FileSystem: False\n"
         "*Throughput: \"1\"\n"
         "*TTRasterizer: Type42\n";
  ppd << extra;
  if (!sizes.empty()) {
    std::vector<std::string> names;
    // Collected apart because these lines follow the CloseUI line, while the choices go inside the
    // option.
    std::ostringstream dims;
    ppd << "*OpenUI *PageSize: PickOne\n*OrderDependency: 10 AnySetup *PageSize\n";
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // The numbers stay text and are never rounded: "Small 144 86.4" gives PageSize[144 86.4] and
      // an imageable area of 0 0 144 86.4, the whole label.
      std::istringstream in(sizes[i]);
      std::string name, w, l;
      in >> name >> w >> l;
      if (i == 0) {
        ppd << "*DefaultPageSize: " << name << "\n";
      }
      ppd << "*PageSize " << name << ": \"<</PageSize[" << w << " " << l << "]>>setpagedevice\"\n";
      dims << "*PaperDimension " << name << ": \"" << w << " " << l << "\"\n";
      dims << "*ImageableArea " << name << ": \"0 0 " << w << " " << l << "\"\n";
    }
    ppd << "*CloseUI: *PageSize\n" << dims.str();
  }
  return ppd.str();
}

std::string PdfOf(const std::vector<std::string> &objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The cross-reference table needs the byte where each object starts, so the size is taken
    // before appending.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  // The count is one more than the objects because entry 0, the head of the free list, is
  // included.
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes, the space before the newline included, because readers
    // find entries by multiplying.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A one-page PDF that draws a form ten times, which draws another ten
// times, eight deep: a hundred million rectangles, minutes of rendering.
std::string EndlessPdf() {
  constexpr int kDepth = 8;
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Resources << /XObject << /X0 5 0 R "
      ">> >> /Contents 4 0 R >>"};
  auto stream = [](const std::string &dict, const std::string &data) {
    // Length counts the data alone, not the newline before endstream.
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream";
  };
  objects.push_back(stream("", "/X0 Do"));
  // Level n becomes object 5 + n, so its form refers to object 6 + n. Levels 0 to 6 each draw the
  // next one ten times and level 7 draws ten rectangles, which makes 10^8. Another object put in
  // front of the forms would shift these numbers.
  for (int level = 0; level < kDepth; ++level) {
    std::string draw;
    for (int i = 0; i < 10; ++i) {
      draw += level + 1 < kDepth ? "q 0.9 0 0 0.9 " + std::to_string(i) + " 0 cm /X Do Q\n"
                                 : "0 0 1 1 re f\n";
    }
    const std::string resources = level + 1 < kDepth ? " /Resources << /XObject << /X " +
                                                           std::to_string(6 + level) + " 0 R >> >>"
                                                     : "";
    objects.push_back(
        stream("/Type /XObject /Subtype /Form /BBox [0 0 288 432]" + resources, draw));
  }
  return druvtest::PdfOf(objects);
}

// Lengths are in points: 144 / 72 and 86.4 / 72 give the "SIZE 2.000,1.200" of ExampleJob, and
// 8.64 / 72 its gap of 0.120. Speed 40 appears there as "SPEED 4". Fields not set here stay zero.
DEVMODE ExampleRecord() {
  DEVMODE dm{};
  dm.dmFields = DM_PRINTSPEED | DM_DARKNESS;
  dm.dmMetric = 0;
  dm.dmPaperWidth = 144.0f;
  dm.dmPaperLength = 86.4f;
  dm.dmMediaType = 0;
  dm.dmGapHeight = 8.64f;
  dm.dmGapOffset = 0.0f;
  dm.dmPrintSpeed = 40;
  dm.dmDarkness = 8;
  dm.dmMediaMethod = 2;
  dm.dmPrintQuality = 203;
  dm.dmYResolution = 203;
  dm.dmPostAction = 3;
  dm.dmOccurrence = 3;
  dm.dmCutInterval = 2;
  dm.dmCopies = 2;
  dm.dmCollate = 0;
  dm.dmDocPages = 1;
  return dm;
}

std::string ExampleJob(const std::string &bitmap) {
  // 50 bytes a row times 240 rows is the 12000 bytes the command announces; the length of the
  // argument is not checked. Joining std::string values keeps zero bytes in the bitmap.
  return "SIZE 2.000,1.200\r\n"
         "GAP 0.120,0.000\r\n"
         "SPEED 4\r\n"
         "DENSITY 8\r\n"
         "SET RIBBON ON\r\n"
         "DIRECTION 1,0\r\n"
         "REFERENCE 0,0\r\n"
         "OFFSET 0.000\r\n"
         "SHIFT 0\r\n"
         "SET TEAR OFF\r\n"
         "SET PEEL OFF\r\n"
         "SET PARTIAL_CUTTER OFF\r\n"
         "SET CUTTER 2\r\n"
         "CLS\r\n"
         "BITMAP 0,0,50,240,1," +
         bitmap + "\r\nPRINT 1,2\r\n";
}

// "A\r\n\r\nB" gives "A", "" and "B". A final CR LF adds no empty line, a last piece without one
// still counts, and a lone CR or LF stays in its line.
std::vector<std::string> SplitLines(const std::string &stream) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < stream.size()) {
    std::size_t end = stream.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(stream.substr(start));
      break;
    }
    lines.push_back(stream.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

}  // namespace druvtest
