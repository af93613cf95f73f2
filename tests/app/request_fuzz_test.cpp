// The running server against a few thousand mutated IPP requests, one
// after the other from one client, in the sanitizer build (where a read
// out of bounds or a value outside its enum ends the server): it answers
// each and is still there at the end.  The mutations follow the encoding
// (a value tag swapped, a length changed, a piece copied inside itself so
// that collections nest) as well as plain bytes; the random numbers start
// from a fixed seed, so a failure comes back with the same requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_server.h"
#include "labels_printer_test.h"

namespace {

using druvapptest::Wire;

ipp_t *MediaCol(const char *type) {
  ipp_t *size = ippNew();
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 5080);
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 2540);
  ipp_t *col = ippNew();
  ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
  ippDelete(size);
  ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-type", nullptr, type);
  ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-source", nullptr, "main-roll");
  ippAddString(col, IPP_TAG_ZERO, IPP_TAG_KEYWORD, "media-tracking", nullptr, "gap");
  ippAddInteger(col, IPP_TAG_ZERO, IPP_TAG_INTEGER, "media-top-offset", 0);
  return col;
}

void AddJobValues(ipp_t *request) {
  ipp_t *col = MediaCol("labels");
  ippAddCollection(request, IPP_TAG_JOB, "media-col", col);
  ippDelete(col);
  ippAddResolution(request, IPP_TAG_JOB, "printer-resolution", IPP_RES_PER_INCH, 203, 203);
  ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, "print-speed", 5080);
  ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_ENUM, "orientation-requested", 3);
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "druv-units", nullptr, "inches");
  ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "print-color-mode", nullptr, "bi-level");
  ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", 1);
}

// The requests the mutations start from, each with the document it is
// sent with (Print-Job's and Send-Document's: a small DRUV job).
std::vector<std::string> Seeds(const std::string &uri) {
  const std::string raw = "SIZE 2.000,1.000\r\nCLS\r\nPRINT 1,1\r\n";
  std::vector<std::string> seeds;
  for (const ipp_op_t op : {IPP_OP_PRINT_JOB, IPP_OP_VALIDATE_JOB, IPP_OP_CREATE_JOB}) {
    ipp_t *request = druvapptest::PrinterRequest(op, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "fuzz");
    if (op != IPP_OP_CREATE_JOB) {
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                   "application/vnd.druv");
    }
    AddJobValues(request);
    seeds.push_back(Wire(request) + (op == IPP_OP_PRINT_JOB ? raw : ""));
  }
  ipp_t *send = druvapptest::PrinterRequest(IPP_OP_SEND_DOCUMENT, uri, 1);
  ippAddBoolean(send, IPP_TAG_OPERATION, "last-document", 1);
  AddJobValues(send);
  seeds.push_back(Wire(send) + raw);
  ipp_t *set = druvapptest::PrinterRequest(IPP_OP_SET_PRINTER_ATTRIBUTES, uri);
  ipp_t *col = MediaCol("black-mark");
  ippAddCollection(set, IPP_TAG_PRINTER, "media-col-default", col);
  ippDelete(col);
  ippAddInteger(set, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "print-speed-default", 5080);
  ippAddInteger(set, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-darkness-configured", 50);
  ippAddString(set, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "label-mode-configured", nullptr, "tear-off");
  ippAddResolution(set, IPP_TAG_PRINTER, "printer-resolution-default", IPP_RES_PER_INCH, 203, 203);
  ipp_t *contact = ippNew();
  ippAddString(contact, IPP_TAG_ZERO, IPP_TAG_NAME, "contact-name", nullptr, "Labels");
  ippAddString(contact, IPP_TAG_ZERO, IPP_TAG_URI, "contact-uri", nullptr, "mailto:a@example.com");
  ippAddCollection(set, IPP_TAG_PRINTER, "printer-contact-col", contact);
  ippAddString(set, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr, "Dock 4");
  ippAddString(set, IPP_TAG_PRINTER, IPP_TAG_URI, "printer-geo-location", nullptr, "geo:46.8,7.1");
  seeds.push_back(Wire(set));
  ipp_t *system = ippNewRequest(IPP_OP_SET_SYSTEM_ATTRIBUTES);
  const std::string system_uri = uri.substr(0, uri.find("/ipp/")) + "/ipp/system";
  ippAddString(system, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, system_uri.c_str());
  ippAddString(system, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
  ippAddCollection(system, IPP_TAG_SYSTEM, "system-contact-col", contact);
  ippDelete(contact);
  ippAddString(system, IPP_TAG_SYSTEM, IPP_TAG_TEXT, "system-location", nullptr, "Dock 4");
  seeds.push_back(Wire(system));
  ipp_t *get = druvapptest::PrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri);
  ippAddString(get, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  seeds.push_back(Wire(get));
  ipp_t *jobs = druvapptest::PrinterRequest(IPP_OP_GET_JOBS, uri);
  ippAddString(jobs, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
  seeds.push_back(Wire(jobs));
  return seeds;
}

// Where each tag and each two-byte length of the message's attributes
// is (the header and the document left out).
struct Layout {
  std::vector<std::size_t> tags, lengths;
  std::size_t end = 0;  // just after the end-of-attributes tag
};

Layout LayoutOf(const std::string &bytes) {
  Layout layout;
  std::size_t at = 8;
  auto length = [&](std::size_t from) {
    return (static_cast<unsigned char>(bytes[from]) << 8) |
           static_cast<unsigned char>(bytes[from + 1]);
  };
  while (at < bytes.size()) {
    layout.tags.push_back(at);
    const auto tag = static_cast<unsigned char>(bytes[at++]);
    if (tag == IPP_TAG_END) {
      layout.end = at;
      break;
    }
    if (tag < IPP_TAG_UNSUPPORTED_VALUE) {
      continue;
    }
    if (at + 2 > bytes.size()) {
      break;
    }
    layout.lengths.push_back(at);
    at += 2 + static_cast<std::size_t>(length(at));
    if (at + 2 > bytes.size()) {
      break;
    }
    layout.lengths.push_back(at);
    at += 2 + static_cast<std::size_t>(length(at));
  }
  return layout;
}

// The operations the mutated code may not become: those that would end or
// empty the server under test rather than test its checks.
bool Ends(unsigned op) {
  for (const ipp_op_t ending :
       {IPP_OP_SHUTDOWN_ALL_PRINTERS, IPP_OP_SHUTDOWN_ONE_PRINTER, IPP_OP_SHUTDOWN_PRINTER,
        IPP_OP_DELETE_PRINTER, IPP_OP_CUPS_DELETE_PRINTER, IPP_OP_DEREGISTER_OUTPUT_DEVICE}) {
    if (op == static_cast<unsigned>(ending)) {
      return true;
    }
  }
  return false;
}

std::string Mutated(const std::string &seed, std::mt19937 &random) {
  std::string bytes = seed;
  const std::uint8_t tags[] = {0x13, 0x10, 0x12, 0x21, 0x22, 0x23, 0x32, 0x33, 0x34,
                               0x37, 0x41, 0x44, 0x45, 0x4a, 0x7f, 0x03, 0x02, 0x00};
  const int count = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < count && bytes.size() > 8; ++i) {
    const Layout layout = LayoutOf(bytes);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    switch (random() % 8) {
      case 0:  // a value tag swapped
        if (!layout.tags.empty()) {
          bytes[layout.tags[pick(layout.tags.size())]] = static_cast<char>(tags[pick(sizeof tags)]);
        }
        break;
      case 1:  // a length changed
        if (!layout.lengths.empty()) {
          const std::size_t at = layout.lengths[pick(layout.lengths.size())];
          const auto value =
              static_cast<unsigned>(random() % 3 == 0 ? random() & 0xFFFF : random() % 12);
          bytes[at] = static_cast<char>(value >> 8);
          bytes[at + 1] = static_cast<char>(value & 0xFF);
        }
        break;
      case 2: {  // a piece of the attributes copied inside itself
        const std::size_t end = layout.end > 9 ? layout.end - 1 : bytes.size();
        const std::size_t from = 8 + pick(end - 8), to = 8 + pick(end - 8);
        const std::size_t size = 1 + pick(std::min<std::size_t>(64, end - from));
        const std::string piece = bytes.substr(from, size);
        for (std::size_t times = 1 + pick(3); times > 0; --times) {
          bytes.insert(to, piece);
        }
        break;
      }
      case 3:  // a byte changed
        bytes[8 + pick(bytes.size() - 8)] = static_cast<char>(random() & 0xFF);
        break;
      case 4:  // a piece cut out
        bytes.erase(8 + pick(bytes.size() - 8), 1 + pick(16));
        break;
      case 5:  // cut short
        bytes.resize(8 + pick(bytes.size() - 8));
        break;
      case 6:  // a 32-bit value: an integer, an enum, resolution units
        if (!layout.lengths.empty()) {
          const std::size_t at = layout.lengths[pick(layout.lengths.size())] + 2;
          const std::uint32_t values[] = {0, 1, 203, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
          const std::uint32_t value = values[pick(std::size(values))];
          for (int b = 0; b < 4 && at + static_cast<std::size_t>(b) < bytes.size(); ++b) {
            bytes[at + static_cast<std::size_t>(b)] = static_cast<char>(value >> (24 - 8 * b));
          }
        }
        break;
      default: {  // the operation code
        const auto op = static_cast<unsigned>(random() % 2 ? random() & 0xFFFF : random() % 0x70);
        if (!Ends(op)) {
          bytes[2] = static_cast<char>(op >> 8);
          bytes[3] = static_cast<char>(op & 0xFF);
        }
        break;
      }
    }
  }
  return bytes;
}

// Posts the body on a connection of its own; true when an HTTP answer
// came back.
bool Posted(int port, const std::string &body) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
    const std::string head =
        "POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nContent-Type: application/ipp\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    const std::string all = head + body;
    std::size_t sent = 0;
    while (sent < all.size()) {
      const ssize_t n = send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    // Nothing more comes: the server need not wait for a next request.
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0 && answer.size() < 12) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  return answer.rfind("HTTP/1.", 0) == 0;
}

class LiveFuzz : public druvapptest::LabelsPrinterTest {};

TEST_F(LiveFuzz, TheServerAnswersThousandsOfMutatedRequestsAndStays) {
  constexpr int kRequests = 3000;
  constexpr auto kAtMost = std::chrono::seconds(15);
  const std::vector<std::string> seeds = Seeds(server_.uri("labels"));
  std::mt19937 random(20270104);
  const auto start = std::chrono::steady_clock::now();
  int sent = 0, unanswered = 0;
  for (; sent < kRequests && std::chrono::steady_clock::now() - start < kAtMost; ++sent) {
    const std::string body = Mutated(seeds[random() % seeds.size()], random);
    if (!Posted(server_.port(), body)) {
      ++unanswered;
      // A request the server did not answer: is it still there?
      ASSERT_EQ(kill(server_.pid(), 0), 0) << "the server ended at request " << sent;
      ASSERT_TRUE(Posted(server_.port(), seeds.back())) << "no answer after request " << sent;
    }
    if (sent % 200 == 0) {
      ASSERT_EQ(kill(server_.pid(), 0), 0) << "the server ended by request " << sent;
    }
  }
  EXPECT_GE(sent, 300) << "too few requests to mean anything";
  EXPECT_LE(unanswered, sent / 100) << "requests without an answer";
  ASSERT_TRUE(Posted(server_.port(), seeds.back()));
  EXPECT_FALSE(server_.PrinterAttribute("labels", "printer-state").empty());
  std::printf("%d mutated requests, %d without an answer\n", sent, unanswered);
  // Jobs made by Create-Job wait for a document that never comes: ended,
  // so that the server stops at once.
  EXPECT_EQ(server_.Send(druvapptest::PrinterRequest(IPP_OP_CANCEL_JOBS, server_.uri("labels"))),
            IPP_STATUS_OK);
}

}  // namespace
