// The Commands page over HTTP, on a PAPPL system running in a thread of the
// test: what it shows, what it saves, and every way a form is refused
// without changing the printer's blocks.
#include "web/commands-page.h"

#include <arpa/inet.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "printers/command-block-store.h"
#include "test_label_driver.h"
#include "test_util.h"
#include "web_store_double.h"

// For sanitizer builds: PAPPL 1.3 keeps the footer text it copied when the
// system is deleted.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name LSan looks for.
extern "C" const char *__lsan_default_suppressions() { return "leak:papplSystemSetFooterHTML\n"; }

namespace {

using druvapp::CommandBlocks;

// A status of 0 means that no connection was made; Request returns the struct untouched in that
// case.
struct Response {
  int status = 0;
  std::string body;
};

std::string FormEncode(const std::string &text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters twice: isalnum is undefined for negative values other than EOF, and
  // the shifted byte must index kHex from 0 to 15. A backslash, 0x5C, becomes %5C, and a space
  // becomes %20 and not a plus sign.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The threads of this process, from /proc.
int ThreadCount() {
  const std::string status = druvtest::ReadFile("/proc/self/status");
  // The leading newline ties the match to the start of a line, and 9 is the length of the searched
  // text, so atoi starts at the tab before the number. Without such a line the result is -1, which
  // ends the wait in TearDown and also keeps it from deleting the system.
  const std::size_t at = status.find("\nThreads:");
  return at == std::string::npos ? -1 : std::atoi(status.c_str() + at + 9);
}

// Each test gets its own PAPPL system with one printer, served by runner_ while the test thread
// acts as the browser. Request carries the traffic, PostBlocks and LoginCookie first fetch the
// token through Session, and Stored looks at the result behind the page's back, in the store
// itself.
class CommandsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    druvtest::ResetStore();
    // Port 0: PAPPL binds the first free port from 8000 up and says which,
    // so no other process can take it between its choice and its use.
    system_ = papplSystemCreate(
        static_cast<pappl_soptions_t>(PAPPL_SOPTIONS_MULTI_QUEUE | PAPPL_SOPTIONS_WEB_INTERFACE),
        "Test", 0, nullptr, dir_.path().c_str(), dir_.file("log").c_str(), PAPPL_LOGLEVEL_DEBUG,
        nullptr, false);
    ASSERT_NE(system_, nullptr);
    ASSERT_TRUE(papplSystemAddListeners(system_, "localhost"));
    // The port is known once the listeners have been added, and Request and LoginCookie connect to
    // this number.
    port_ = papplSystemGetPort(system_);
    papplSystemSetFooterHTML(system_, "Test");
    pappl_pr_driver_t drivers[] = {{"test", "Test", nullptr, nullptr}};
    papplSystemSetPrinterDrivers(system_, 1, drivers, nullptr, nullptr, druvtest::TestLabelDriver,
                                 nullptr);
    // The device is the test's temporary directory, so no real printer is needed.
    printer_ = papplPrinterCreate(system_, 0, "Labels", "test", "MFG:Test;MDL:Label;",
                                  ("file://" + dir_.path()).c_str());
    ASSERT_NE(printer_, nullptr);
    druvapp::AddCommandsPage(printer_);
    runner_ = std::thread([this] { papplSystemRun(system_); });
    // Waits up to 200 times 10 ms, two seconds, so that the first request does not run ahead of
    // the system's start on the other thread.
    for (int i = 0; i < 200 && !papplSystemIsRunning(system_); ++i) {
      usleep(10000);
    }
  }

  void TearDown() override {
    // The thread is not joinable when an assertion in SetUp stopped the test before it was
    // started; there is then no loop to wake or join. Otherwise the order counts: shut down, wake
    // the loop, then join.
    if (runner_.joinable()) {
      // The run loop sees the shutdown when something wakes it: a request.
      papplSystemShutdown(system_);
      Request("GET", "/");
      runner_.join();
    }
    // PAPPL's last client threads may outlive its run loop, and deleting
    // the system under them corrupts the heap: wait until this thread is
    // the process's only one.
    for (int i = 0; i < 500 && ThreadCount() > 1; ++i) {
      usleep(10000);
    }
    // If other threads are still there after the wait of five seconds, the system is left
    // undeleted instead of being freed under them.
    if (system_ && ThreadCount() == 1) {
      papplSystemDelete(system_);
    }
    druvtest::ResetStore();
  }

  // One request on a connection of its own.
  Response Request(const std::string &method, const std::string &path,
                   const std::string &body = {}) {
    Response response;
    // The connection is blocking, unencrypted and IPv4, with a limit of 30000 ms for connecting.
    http_t *http = httpConnect2("localhost", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1,
                                30000, nullptr);
    if (!http) {
      return response;
    }
    httpClearFields(http);
    if (!cookie_.empty()) {
      httpSetCookie(http, cookie_.c_str());
    }
    bool sent = false;
    if (method == "POST") {
      httpSetField(http, HTTP_FIELD_CONTENT_TYPE, "application/x-www-form-urlencoded");
      // The length has to be set before httpPost, which sends the headers; the server uses it to
      // tell where the body ends.
      httpSetLength(http, body.size());
      sent = httpPost(http, path.c_str()) == 0 &&
             httpWrite2(http, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    } else {
      sent = httpGet(http, path.c_str()) == 0;
    }
    http_status_t status = HTTP_STATUS_ERROR;
    if (sent) {
      // httpUpdate gives HTTP_STATUS_CONTINUE until the reply's headers are complete, so the loop
      // runs on to the final status. When sending failed it is skipped and the status stays
      // HTTP_STATUS_ERROR.
      while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
      }
    }
    response.status = status;
    char buffer[4096];
    ssize_t got;
    while ((got = httpRead2(http, buffer, sizeof buffer)) > 0) {
      response.body.append(buffer, static_cast<std::size_t>(got));
    }
    httpClose(http);
    return response;
  }

  // The cookie a login with this password gets ("name=value"), read from
  // the head of the reply.
  std::string LoginCookie(const std::string &password) {
    // The token goes in as the page gave it, while the password is encoded because it may hold
    // characters such as & that would split the form.
    const std::string body = "session=" + Session() + "&password=" + FormEncode(password);
    const std::string request =
        "POST /Labels/commands HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    std::string head;
    // MSG_NOSIGNAL turns a connection closed by the server into an error from send, where SIGPIPE
    // would end the whole test program.
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      char buffer[4096];
      ssize_t got;
      // Reading stops at the blank line after the headers, since an HTTP/1.1 server may keep the
      // connection open and waiting for its close could hang.
      while (head.find("\r\n\r\n") == std::string::npos &&
             (got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        head.append(buffer, static_cast<std::size_t>(got));
      }
    }
    close(fd);
    // Drops whatever part of the body came along, so that the search below sees headers alone.
    head = head.substr(0, head.find("\r\n\r\n"));
    const std::size_t at = head.find("Set-Cookie: ");
    if (at == std::string::npos) {
      return {};
    }
    // 12 is the length of the header name with its colon and space. With the header at 0 and a
    // cookie a=b, the semicolon is at 15 and 15 - 0 - 12 leaves the three characters wanted.
    return head.substr(at + 12, head.find(';', at) - at - 12);
  }

  // The form's CSRF token, from the page.
  std::string Session() {
    // The page is fetched with cookie_ if one is set. An empty result means that the page has no
    // such field.
    const std::string page = Request("GET", "/Labels/commands").body;
    const std::string marker = "name=\"session\" value=\"";
    const std::size_t at = page.find(marker);
    if (at == std::string::npos) {
      return {};
    }
    const std::size_t start = at + marker.size();
    return page.substr(start, page.find('"', start) - start);
  }

  Response PostBlocks(const std::map<std::string, std::string> &fields, bool with_session = true) {
    // The x=1 leaves the token out but keeps the body well formed, as each block is appended with
    // a leading &. With a token, every call makes two requests: a GET for the token, then the
    // POST.
    std::string body = with_session ? "session=" + Session() : "x=1";
    for (const auto &[name, value] : fields) {
      body += "&" + name + "=" + FormEncode(value);
    }
    return Request("POST", "/Labels/commands", body);
  }

  // Reads past the web page, so it also works when the page asks for a login.
  CommandBlocks Stored() { return druvapp::LoadCommandBlocksById(papplPrinterGetID(printer_)); }

  // Declared first and so destroyed last, after the members that use the directory.
  druvtest::TempDir dir_;
  int port_ = 0;
  pappl_system_t *system_ = nullptr;
  pappl_printer_t *printer_ = nullptr;
  std::thread runner_;
  // Request sends this once it is non-empty; until a test sets it, requests go out without a
  // login.
  std::string cookie_;
};

// Valid, but chosen to cover the edges: StartLabel has a raw CR LF after an escaped line end, as a
// browser sends it, EndLabel lacks a line end and so brings a warning, and EndJob is present but
// empty.
const std::map<std::string, std::string> kGoodForm = {
    {"StartJob", "SET HEAD ON\\r\\n"},
    {"StartLabel", "A\\r\\n\r\nB\\r\\n"},
    {"EndLabel", "\\x1B!R"},
    {"EndJob", ""},
};

void ExpectBlocks(const CommandBlocks &blocks, const std::string &start_job,
                  const std::string &start_label, const std::string &end_label,
                  const std::string &end_job) {
  EXPECT_EQ(blocks.start_job, start_job);
  EXPECT_EQ(blocks.start_label, start_label);
  EXPECT_EQ(blocks.end_label, end_label);
  EXPECT_EQ(blocks.end_job, end_job);
}

TEST_F(CommandsPage, ShowsTheStoredBlocksEscapedUnderHumanNames) {
  ASSERT_TRUE(druvapp::SaveCommandBlocksById(papplPrinterGetID(printer_),
                                             {"A\r\nB", "", "\x1b", "</textarea><b>"}));
  const Response page = Request("GET", "/Labels/commands");
  ASSERT_EQ(page.status, 200);
  // The newline after the tag's > is one that HTML parsers drop at the start of a textarea, so it
  // does not become part of the block.
  EXPECT_NE(page.body.find(">\nA\\r\\n\nB</textarea>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find(">\n\\x1B</textarea>"), std::string::npos);
  // Text from the store cannot end the box or add markup.
  EXPECT_NE(page.body.find(">\n&lt;/textarea>&lt;b></textarea>"), std::string::npos);
  // The stored block contains this tag, so finding it unescaped would mean that the store's text
  // had become markup.
  EXPECT_EQ(page.body.find("<b>"), std::string::npos);
  for (const char *label :
       {"Start of job", "Start of each label", "End of each label", "End of job"}) {
    EXPECT_NE(page.body.find(label), std::string::npos) << label;
  }
  // The names used as keys in the store stay off the page.
  EXPECT_EQ(page.body.find("cmd."), std::string::npos);
  // The printer's own page links to it.
  EXPECT_NE(Request("GET", "/Labels").body.find("href=\"/Labels/commands\""), std::string::npos);
}

TEST_F(CommandsPage, SavesAValidForm) {
  const Response reply = PostBlocks(kGoodForm);
  EXPECT_NE(reply.body.find("Changes saved."), std::string::npos) << reply.body;
  ExpectBlocks(Stored(), "SET HEAD ON\r\n", "A\r\nB\r\n", "\x1b!R", "");
  // The saved blocks come back shown as the boxes hold them.
  EXPECT_NE(reply.body.find(">\nA\\r\\n\nB\\r\\n\n</textarea>"), std::string::npos) << reply.body;
}

// A block that does not end in a line end is saved, and the page says which
// and why.
TEST_F(CommandsPage, WarnsOfABlockWithoutALineEnd) {
  const Response warned = PostBlocks(kGoodForm);
  EXPECT_NE(warned.body.find("Changes saved. Warning: End of each label does not end in a line "
                             "end"),
            std::string::npos)
      << warned.body;
  ExpectBlocks(Stored(), "SET HEAD ON\r\n", "A\r\nB\r\n", "\x1b!R", "");
  // Neither case brings a warning: an empty block needs no line end, and a lone \n counts as one.
  const Response clean = PostBlocks({{"StartJob", "SET HEAD ON\\r\\n"},
                                     {"StartLabel", ""},
                                     {"EndLabel", ""},
                                     {"EndJob", "EOJ\\n"}});
  EXPECT_NE(clean.body.find("Changes saved."), std::string::npos) << clean.body;
  EXPECT_EQ(clean.body.find("Warning"), std::string::npos) << clean.body;
}

TEST_F(CommandsPage, RefusedFormsChangeNothing) {
  ASSERT_TRUE(druvapp::SaveCommandBlocksById(papplPrinterGetID(printer_), {"j", "l", "e", "x"}));
  // The first case carries a valid text, so the missing token is the one thing that can refuse it.
  // An empty value means that the field is not sent at all, since an empty block would be
  // accepted.
  const struct {
    const char *field;
    std::string value;
    bool with_session;
    std::string message;
  } cases[] = {
      {"EndJob", "EOJ", false, "Invalid form submission."},  // no CSRF token
      {"EndJob", std::string(1024, 'A'), true,
       "End of job: 1024 bytes, more than the 1023 a block holds"},
      {"StartJob", "\\x1", true, "Start of job: \\x needs two hex digits"},
      {"StartLabel", "CLS\r\nSIZE 1,1", true, "Start of each label: line 1 ends without"},
      {"EndLabel", "", true, "End of each label: missing from the form"},
  };
  for (const auto &c : cases) {
    auto form = kGoodForm;
    form.erase(c.field);
    if (!c.value.empty()) {
      form[c.field] = c.value;
    }
    const Response reply = PostBlocks(form, c.with_session);
    // A refusal is an ordinary page with status 200; the message in its body is what tells it from
    // success.
    EXPECT_EQ(reply.status, 200) << c.message;
    EXPECT_NE(reply.body.find(c.message), std::string::npos) << c.message << "\n" << reply.body;
    ExpectBlocks(Stored(), "j", "l", "e", "x");
  }
  // The app keeps serving.
  EXPECT_EQ(Request("GET", "/Labels/commands").status, 200);
}

TEST_F(CommandsPage, TakesFourFullBlocksOfEscapes) {
  // The largest form a person can send: every byte of every block escaped.
  std::string full;
  // Each byte takes four characters, and six once the backslash is sent as %5C. A block is then
  // 1023 * 6 = 6138 characters and the form about 24.5 KB, which the page's size limit must let
  // through.
  for (std::size_t i = 0; i < druvapp::kMaxCommandBlock; ++i) {
    full += "\\x00";
  }
  const Response reply =
      PostBlocks({{"StartJob", full}, {"StartLabel", full}, {"EndLabel", full}, {"EndJob", full}});
  EXPECT_NE(reply.body.find("Changes saved."), std::string::npos) << reply.body.substr(0, 2000);
  const std::string zeros(druvapp::kMaxCommandBlock, '\0');
  ExpectBlocks(Stored(), zeros, zeros, zeros, zeros);
}

TEST_F(CommandsPage, HugeFormIsRefusedAndTheAppServesOn) {
  auto form = kGoodForm;
  // Far above the largest legitimate form, so the limit on the whole body answers here and not the
  // 1023 bytes of a block.
  form["EndJob"] = std::string(300000, 'A');
  const Response reply = PostBlocks(form);
  EXPECT_NE(reply.body.find("Not saved: the form is larger than this page ever sends."),
            std::string::npos);
  ExpectBlocks(Stored(), "", "", "", "");
  EXPECT_EQ(Request("GET", "/Labels/commands").status, 200);
}

TEST_F(CommandsPage, RefusedTextStaysInItsBox) {
  auto form = kGoodForm;
  // The text comes back as it was typed, so that it can be corrected in place, with < turned into
  // &lt; and the unknown escape left as it stands.
  form["StartJob"] = "SET HEAD <ON>\\q";
  const Response reply = PostBlocks(form);
  EXPECT_NE(reply.body.find(">\nSET HEAD &lt;ON>\\q</textarea>"), std::string::npos) << reply.body;
}

TEST_F(CommandsPage, FailedStoreSaysSoAndKeepsTheOldBlocks) {
  ASSERT_TRUE(druvapp::SaveCommandBlocksById(papplPrinterGetID(printer_), {"j", "l", "e", "x"}));
  // The token is fetched before the failure is armed and the body is built by hand, because
  // PostBlocks would put another page request between the two.
  const std::string session = Session();
  // The first block's write succeeds and the second fails, so the old blocks survive only if the
  // first is put back.
  druvtest::FailOneStoreWrite(1);
  std::string body = "session=" + session;
  for (const auto &[name, value] : kGoodForm) {
    body += "&" + name + "=" + FormEncode(value);
  }
  const Response reply = Request("POST", "/Labels/commands", body);
  EXPECT_NE(reply.body.find("Not saved: the printer's settings could not be written."),
            std::string::npos)
      << reply.body;
  ExpectBlocks(Stored(), "j", "l", "e", "x");
}

TEST_F(CommandsPage, AsksForTheLoginOnceTheSystemHasAPassword) {
  char hash[256];
  papplSystemSetPassword(system_,
                         papplSystemHashPassword(system_, nullptr, "secret", hash, sizeof hash));
  const Response page = Request("GET", "/Labels/commands");
  EXPECT_NE(page.body.find("type=\"password\""), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("<textarea"), std::string::npos);
  // Without a login even a form with valid blocks must leave the store empty.
  PostBlocks(kGoodForm);
  ExpectBlocks(Stored(), "", "", "", "");

  // A wrong password gets no cookie (PAPPL 1.3's own check takes any).
  EXPECT_EQ(LoginCookie("not-the-secret"), "");
  EXPECT_EQ(LoginCookie(""), "");

  // Logged in, the page is there again.
  cookie_ = LoginCookie("secret");
  ASSERT_FALSE(cookie_.empty());
  EXPECT_NE(PostBlocks(kGoodForm).body.find("Changes saved."), std::string::npos);
  EXPECT_EQ(Stored().start_job, "SET HEAD ON\r\n");
}

TEST_F(CommandsPage, DeletedPrintersPageIsNotFound) {
  // Deleted as a client deletes it, so that PAPPL's run loop frees it.
  const int printer_id = papplPrinterGetID(printer_);
  http_t *http =
      httpConnect2("localhost", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 30000, nullptr);
  ASSERT_NE(http, nullptr);
  ipp_t *request = ippNewRequest(IPP_OP_DELETE_PRINTER);
  const std::string system_uri = "ipp://localhost:" + std::to_string(port_) + "/ipp/system";
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, system_uri.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "printer-id", printer_id);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
  // cupsDoRequest frees the request itself, so the reply is all that is left to delete.
  ippDelete(cupsDoRequest(http, request, "/ipp/system"));
  EXPECT_EQ(cupsLastError(), IPP_STATUS_OK) << cupsLastErrorString();
  httpClose(http);
  // The reply can arrive before the run loop has removed the printer, so this looks it up by id
  // for up to five seconds until it is gone.
  for (int i = 0; i < 500 && papplSystemFindPrinter(system_, nullptr, printer_id, nullptr); ++i) {
    usleep(10000);
  }
  EXPECT_EQ(Request("GET", "/Labels/commands").status, 404);
}

}  // namespace
