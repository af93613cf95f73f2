// A job's preview page and pictures are found from their paths alone: the
// printer's Preview page serves every path the pages write for its jobs,
// and no other path, whatever the printer is called.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "app_server.h"
#include "web/preview-private.h"
#include "web/previews.h"

namespace {

using druvapp::ParsePreviewAddress;

TEST(PreviewAddresses, OnlyThePathsThePagesWriteAreTakenApart) {
  struct Case {
    const char *path;
    const char *page;  // nullptr: no job's path
    int job;
    std::size_t label;
  };
  const Case cases[] = {
      {"/labels/preview/12", "/labels/preview", 12, 0},
      {"/labels/preview/12/1.png", "/labels/preview", 12, 1},
      {"/labels/preview/12/20.png", "/labels/preview", 12, 20},
      {"/preview/preview/3", "/preview/preview", 3, 0},
      {"/labels/preview/2147483647", "/labels/preview", 2147483647, 0},
      {"/labels/preview", nullptr, 0, 0},
      {"/labels/preview/", nullptr, 0, 0},
      {"/labels/preview/12/", nullptr, 0, 0},
      {"/labels/preview/12/21.png", nullptr, 0, 0},
      {"/labels/preview/12/0.png", nullptr, 0, 0},
      {"/labels/preview/12/01.png", nullptr, 0, 0},
      {"/labels/preview/12/.png", nullptr, 0, 0},
      {"/labels/preview/012", nullptr, 0, 0},
      {"/labels/preview/0", nullptr, 0, 0},
      {"/labels/preview/-1", nullptr, 0, 0},
      {"/labels/preview/1x", nullptr, 0, 0},
      {"/labels/preview/2147483648", nullptr, 0, 0},
      {"/labels/preview/99999999999", nullptr, 0, 0},
      {"/labels/preview/12/3.png/4", nullptr, 0, 0},
      {"/labels/previews/12", nullptr, 0, 0},
      {"/preview/12", nullptr, 0, 0},
      {"/labels/12", nullptr, 0, 0},
      {"12", nullptr, 0, 0},
      {"", nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const auto address = ParsePreviewAddress(c.path);
    ASSERT_EQ(address.has_value(), c.page != nullptr);
    if (address) {
      EXPECT_EQ(address->page, c.page);
      EXPECT_EQ(address->job, c.job);
      EXPECT_EQ(address->label, c.label);
    }
  }
}

// GET of a path; the HTTP status.
http_status_t Get(const druvapptest::AppServer &server, const std::string &path) {
  http_t *http = server.Connect();
  const std::string file = server.dir().file("get.tmp");
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const http_status_t status = cupsGetFd(http, path.c_str(), fd);
  close(fd);
  httpClose(http);
  return status;
}

// A printer called "preview" has its home page where another printer's
// Preview page would be: its jobs' paths are below its own Preview page, and
// a path below its home page is nobody's.
TEST(PreviewAddresses, APrintersJobPathsAreItsOwnWhateverItsName) {
  druvapptest::AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  ASSERT_EQ(server.AddPrinter("preview", "druv_2inch-203dpi"), "");
  const std::string raw = server.dir().file("label.druv");
  druvtest::WriteFile(raw, "SIZE 2.000,1.000\r\nCLS\r\nBAR 10,10,100,50\r\nPRINT 1,1\r\n");
  const druvapptest::JobResult held = server.Submit("preview", raw, "application/vnd.druv", "held",
                                                    {{"job-hold-until", "indefinite"}});
  ASSERT_GT(held.id, 0) << held.status_message;
  const std::string id = std::to_string(held.id);
  struct Case {
    std::string path;
    http_status_t status;
  };
  const Case cases[] = {
      {"/preview/preview/" + id, HTTP_STATUS_OK},
      {"/preview/preview/" + id + "/1.png", HTTP_STATUS_OK},
      {"/preview/preview/" + id + "/2.png", HTTP_STATUS_NOT_FOUND},  // one label
      {"/preview/preview/" + id + "/21.png", HTTP_STATUS_NOT_FOUND},
      {"/preview/preview/0" + id, HTTP_STATUS_NOT_FOUND},
      {"/preview/preview/" + std::to_string(held.id + 1), HTTP_STATUS_NOT_FOUND},
      {"/labels/preview/" + id, HTTP_STATUS_NOT_FOUND},  // another printer's job
      {"/preview/" + id, HTTP_STATUS_NOT_FOUND},
      {"/preview/preview", HTTP_STATUS_OK},
      {"/labels/preview", HTTP_STATUS_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Get(server, c.path), c.status);
  }
}

}  // namespace
