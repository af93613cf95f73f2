// The sizes a printer offers beyond its model's: sizes at hand beside the
// loaded label, as a phone sees them in media-ready and media-col-ready, and
// named custom sizes saved with the printer, over a restart and in print;
// the messages of a refused size.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include "app_server.h"
#include "as_user.h"
#include "druvstream.h"
#include "labels_printer_test.h"
#include "pappl13/command-line.h"
#include "printers/models.h"
#include "printers/saved-sizes.h"

namespace {

using druvapptest::AppServer;
using druvapptest::JobResult;

const std::string kPng = std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png";
// A size saved under the user's name: given as a custom size, kept and
// offered as a size of the printer's.
constexpr const char *kShelfGiven = "custom_shelf-58-x-40_58x40mm";
constexpr const char *kShelf = "om_shelf-58-x-40_58x40mm";

// What a phone asks for before it offers sizes.
struct PhoneView {
  std::vector<std::string> ready;                         // media-ready
  std::vector<std::string> col_ready;                     // media-col-ready's size names
  std::vector<std::pair<int, int>> col_ready_dimensions;  // and their sizes
  std::vector<std::string> supported;                     // media-supported
  std::vector<std::string> database;                      // media-col-database's names
};

std::vector<std::string> Strings(ipp_t *response, const char *name) {
  std::vector<std::string> values;
  ipp_attribute_t *attr = ippFindAttribute(response, name, IPP_TAG_KEYWORD);
  for (int i = 0; attr && i < ippGetCount(attr); ++i) {
    values.push_back(ippGetString(attr, i, nullptr));
  }
  return values;
}

PhoneView AskLikeAPhone(const AppServer &server) {
  ipp_t *request = druvapptest::PrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, server.uri("labels"));
  static const char *const kAsked[] = {"media-ready", "media-col-ready", "media-supported",
                                       "media-col-database"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 4, nullptr,
                kAsked);
  PhoneView view;
  ipp_t *response = server.Ask(request);
  if (!response) {
    return view;
  }
  view.ready = Strings(response, "media-ready");
  view.supported = Strings(response, "media-supported");
  for (const char *name : {"media-col-ready", "media-col-database"}) {
    ipp_attribute_t *cols = ippFindAttribute(response, name, IPP_TAG_BEGIN_COLLECTION);
    for (int i = 0; cols && i < ippGetCount(cols); ++i) {
      ipp_t *col = ippGetCollection(cols, i);
      ipp_attribute_t *size_name = ippFindAttribute(col, "media-size-name", IPP_TAG_ZERO);
      const std::string text = size_name ? ippGetString(size_name, 0, nullptr) : "";
      if (std::string(name) == "media-col-database") {
        view.database.push_back(text);
        continue;
      }
      // Each size comes with margins and borderless: one entry per size.
      if (!view.col_ready.empty() && view.col_ready.back() == text) {
        continue;
      }
      view.col_ready.push_back(text);
      ipp_t *size =
          ippGetCollection(ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION), 0);
      view.col_ready_dimensions.emplace_back(
          ippGetInteger(ippFindAttribute(size, "x-dimension", IPP_TAG_INTEGER), 0),
          ippGetInteger(ippFindAttribute(size, "y-dimension", IPP_TAG_INTEGER), 0));
    }
  }
  ippDelete(response);
  return view;
}

bool Has(const std::vector<std::string> &list, const std::string &item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class SizesTest : public druvapptest::LabelsPrinterTest {
 protected:
  // Posts a form to a page as a browser would, with the page's session
  // field; the page that comes back.
  std::string Post(const std::string &path, const std::string &fields) {
    std::string form;
    if (server_.Get(path, &form) != HTTP_STATUS_OK) {
      return {};
    }
    const std::string session = druvapptest::Session(form);
    if (session.empty()) {
      return {};
    }
    return server_.Post(path, "application/x-www-form-urlencoded",
                        "session=" + session + "&" + fields);
  }
};

// A printer that takes 4 x 6 in labels and has 58 x 40 mm rolls and a shelf
// size at hand: a phone is offered all three, the loaded label first; the
// shelf size is one of the printer's sizes, after a restart too, and
// prints at its size.
TEST_F(SizesTest, APhoneSeesTheLoadedLabelAndTheSizesAtHandAcrossARestart) {
  const druvtest::RunResult modify = server_.Cli(
      {"modify", "-d", "labels", "-o",
       std::string("media-ready=oe_4x6-label_4x6in,om_58x40-label_58x40mm,") + kShelfGiven});
  ASSERT_EQ(modify.status, 0) << modify.out << modify.err;
  const std::vector<std::string> ready = {"oe_4x6-label_4x6in", "om_58x40-label_58x40mm", kShelf};
  const std::vector<std::pair<int, int>> dimensions = {{10160, 15240}, {5800, 4000}, {5800, 4000}};
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "as set");
    if (restarted) {
      server_.Stop();
      ASSERT_TRUE(server_.Start()) << server_.error();
    }
    const PhoneView view = AskLikeAPhone(server_);
    EXPECT_EQ(view.ready, ready);
    EXPECT_EQ(view.col_ready, ready);
    EXPECT_EQ(view.col_ready_dimensions, dimensions);
    EXPECT_TRUE(Has(view.supported, kShelf));
    EXPECT_TRUE(Has(view.database, kShelf));
    // The model's own sizes and the custom range are all still there.
    EXPECT_TRUE(Has(view.supported, "om_100x150-label_100x150mm"));
    EXPECT_TRUE(Has(view.supported, "roll_max_4.25x40in"));
    // The vendor attributes made by the driver survive the printer's new
    // size list.
    EXPECT_NE(server_.PrinterAttribute("labels", "druv-units-supported"), "");
  }
  // The shelf size prints at its size: by the printer's name for it or the
  // name it was given, and as the printer's default.
  for (const char *name : {"shelf-by-name", "shelf-as-given", "shelf-default"}) {
    SCOPED_TRACE(name);
    std::map<std::string, std::string> attrs;
    if (std::string(name) == "shelf-by-name") {
      attrs["media"] = kShelf;
    } else if (std::string(name) == "shelf-as-given") {
      attrs["media"] = kShelfGiven;
    } else {
      ASSERT_EQ(server_.SetPrinter("labels", {{"media-default", kShelf}}), IPP_STATUS_OK);
    }
    const JobResult result = server_.Print("labels", kPng, "image/png", name, attrs);
    ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.status_message << result.message;
    const druvstream::Job job = druvstream::Inspect(server_.output(name));
    ASSERT_TRUE(job.setup.width && job.setup.length);
    // In the whole points the filter's page sizes are made of.
    EXPECT_NEAR(job.setup.width->Inches(), static_cast<double>(std::lround(58 / 25.4 * 72)) / 72.0,
                0.001);
    EXPECT_NEAR(job.setup.length->Inches(), static_cast<double>(std::lround(40 / 25.4 * 72)) / 72.0,
                0.001);
  }
  // One size loaded and nothing else at hand: a phone offers that one.
  ASSERT_EQ(server_.SetPrinter("labels", {{"media-ready", "oe_2x1-label_2x1in"}}), IPP_STATUS_OK);
  EXPECT_EQ(AskLikeAPhone(server_).ready, std::vector<std::string>{"oe_2x1-label_2x1in"});
  // The saved size stays one of the printer's.
  EXPECT_TRUE(Has(AskLikeAPhone(server_).supported, kShelf));
}

// Every page that offers sizes names them readably; the Label page puts the
// name clients use beside each, marks sizes at hand and saves a named size.
TEST_F(SizesTest, PagesOfferSizesByReadableNames) {
  std::string preview;
  ASSERT_EQ(server_.Get("/labels/preview", &preview), HTTP_STATUS_OK);
  EXPECT_NE(preview.find("<option value=\"om_58x40-label_58x40mm\">58 x 40 mm</option>"),
            std::string::npos)
      << preview;
  EXPECT_NE(preview.find("<option value=\"oe_4x6-label_4x6in\" selected>4.00 x 6.00 in</option>"),
            std::string::npos);
  EXPECT_EQ(preview.find("roll_"), std::string::npos);
  EXPECT_EQ(preview.find("1/100 mm"), std::string::npos);

  // Saved on the Label page: a name and a size, and the sizes at hand.
  const std::string saved = Post("/labels/label",
                                 "form=sizes&size-name=Shelf+58+x+40&size-width=58&size-length=40&"
                                 "size-unit=mm&at-hand-om_100x150-label_100x150mm=on");
  EXPECT_NE(saved.find("Changes saved."), std::string::npos) << saved;
  EXPECT_NE(saved.find("Shelf 58 x 40</label></td><td><code>" + std::string(kShelf) + "</code>"),
            std::string::npos)
      << saved;
  EXPECT_EQ(AskLikeAPhone(server_).ready,
            (std::vector<std::string>{"oe_4x6-label_4x6in", "om_100x150-label_100x150mm"}));
  ASSERT_EQ(server_.Get("/labels/preview", &preview), HTTP_STATUS_OK);
  EXPECT_NE(preview.find(std::string("<option value=\"") + kShelf + "\">Shelf 58 x 40</option>"),
            std::string::npos);
  // PAPPL's own media page reads the saved size by its name too.
  std::string media;
  ASSERT_EQ(server_.Get("/labels/media", &media), HTTP_STATUS_OK);
  EXPECT_NE(media.find(">Shelf 58 x 40</option>"), std::string::npos) << media;

  // A form that cannot be saved says which field and what fits; nothing
  // changes.
  struct Case {
    const char *fields;
    const char *message;
  };
  const Case cases[] = {
      {"size-name=Wide&size-width=120&size-length=50&size-unit=mm",
       "Not saved: The label is 120 x 50 mm, too wide for this printer: the width must be 12.7 "
       "to 107.95 mm."},
      {"size-name=Wide&size-width=5&size-length=1&size-unit=in",
       "Not saved: The label is 5 x 1 in, too wide for this printer: the width must be 0.5 to "
       "4.25 in."},
      {"size-name=Odd&size-width=abc&size-length=40&size-unit=mm",
       "Not saved: The width must be a number of millimetres."},
      {"size-name=%2A%2A%2A&size-width=58&size-length=40&size-unit=mm",
       "Not saved: The name must hold a letter or a digit, as in &quot;Shelf 58 x 40&quot; (at "
       "most 40)."},
      {"size-width=58&size-length=40&size-unit=mm",
       "Not saved: a size to save needs a name, as in &quot;Shelf 58 x 40&quot;."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string page = Post("/labels/label", std::string("form=sizes&") + c.fields);
    EXPECT_NE(page.find(c.message), std::string::npos) << page;
  }
  EXPECT_EQ(AskLikeAPhone(server_).ready,
            (std::vector<std::string>{"oe_4x6-label_4x6in", "om_100x150-label_100x150mm"}));
}

// A size that does not fit is refused by the field it came in, with its
// size in the unit it was given and what fits; nothing is stored.
TEST_F(SizesTest, ARefusedSizeSaysWhatFits) {
  struct Case {
    const char *name;
    std::map<std::string, std::string> printer;  // Set-Printer-Attributes
    std::map<std::string, std::string> job;      // else a Print-Job
    const char *message;
  };
  const std::vector<Case> cases = {
      {"custom size in inches",
       {},
       {{"media", "custom_9x1in_9x1in"}},
       "Unsupported media value \"custom_9x1in_9x1in\": the label is 9 x 1 in, too wide for this "
       "printer: the width must be 0.5 to 4.25 in."},
      {"unknown name",
       {},
       {{"media", "na_letter_8.5x11in"}},
       "Unsupported media value \"na_letter_8.5x11in\": not a label size of this printer: choose "
       "one of its media-supported sizes or a custom size such as custom_58x40mm_58x40mm."},
      {"default too short",
       {{"media-default", "custom_50x1mm_50x1mm"}},
       {},
       "Unsupported media-default value \"custom_50x1mm_50x1mm\": the label is 50 x 1 mm, too "
       "short for this printer: the length must be 6.35 to 1016 mm."},
      {"a size at hand too wide",
       {{"media-ready", "oe_4x6-label_4x6in,custom_wide_120x50mm"}},
       {},
       "Unsupported media-ready value \"custom_wide_120x50mm\": the label is 120 x 50 mm, too wide "
       "for this printer: the width must be 12.7 to 107.95 mm."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    if (!c.printer.empty()) {
      std::map<std::string, std::string> attrs = c.printer;
      ipp_t *request =
          druvapptest::PrinterRequest(IPP_OP_SET_PRINTER_ATTRIBUTES, server_.uri("labels"));
      for (const auto &[name, value] : attrs) {
        std::vector<std::string> values;
        for (std::size_t start = 0; start <= value.size();) {
          const std::size_t end = std::min(value.find(',', start), value.size());
          values.push_back(value.substr(start, end - start));
          start = end + 1;
        }
        std::vector<const char *> texts;
        for (const std::string &v : values) {
          texts.push_back(v.c_str());
        }
        ippAddStrings(request, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, name.c_str(),
                      static_cast<int>(texts.size()), nullptr, texts.data());
      }
      EXPECT_EQ(server_.Send(request, &message), IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);
    } else {
      const JobResult result = server_.Submit("labels", kPng, "image/png", c.name, c.job);
      EXPECT_EQ(result.status, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);
      message = result.status_message;
    }
    EXPECT_EQ(message, c.message);
  }
  // A media-col of dimensions alone is told in millimetres, IPP's unit.
  ipp_t *request =
      druvapptest::PrinterRequest(IPP_OP_VALIDATE_JOB, server_.uri("labels"), 0, "test");
  ipp_t *size = ippNew();
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", 12700);
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", 2540);
  ipp_t *col = ippNew();
  ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
  ippAddCollection(request, IPP_TAG_JOB, "media-col", col);
  ippDelete(size);
  ippDelete(col);
  std::string message;
  EXPECT_EQ(server_.Send(request, &message), IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);
  EXPECT_EQ(message,
            "Unsupported media-col: the label is 127 x 25.4 mm, too wide for this printer: the "
            "width must be 12.7 to 107.95 mm.");
  const PhoneView view = AskLikeAPhone(server_);
  EXPECT_EQ(view.ready, std::vector<std::string>{"oe_4x6-label_4x6in"});
  EXPECT_FALSE(Has(view.supported, "custom_wide_120x50mm"));
}

// Settings are taken in the units a user types; what is refused says the
// field, the value in the user's unit and what fits.
TEST_F(SizesTest, SettingsTakeLengthsAndSayWhatFits) {
  struct CliCase {
    const char *option;
    const char *message;    // empty: taken
    const char *attribute;  // then this attribute
    const char *value;      // holds this
  };
  const CliCase cli[] = {
      {"druv-mark-height=3mm", "", "druv-mark-height-default", "300"},
      {"label-tear-offset=2mm", "", "label-tear-offset-configured", "200"},
      {"druv-vertical-adjust=-0.05in", "", "druv-vertical-adjust-default", "-127"},
      {"druv-mark-offset=150", "", "druv-mark-offset-default", "150"},
      {"label-tear-offset=5cm",
       "druv-printer-app: label-tear-offset 5cm (50 mm) is out of range: it must be -25.4 to 25.4 "
       "mm.\n",
       nullptr, nullptr},
      {"druv-mark-height=3furlongs",
       "druv-printer-app: druv-mark-height \"3furlongs\" is not a length: give millimetres "
       "(\"2mm\"), inches (\"0.1in\") or whole hundredths of a millimetre (\"200\").\n",
       nullptr, nullptr},
      {"druv-mark-height=2.5",
       "druv-printer-app: druv-mark-height \"2.5\" is not a length: give millimetres (\"2mm\"), "
       "inches (\"0.1in\") or whole hundredths of a millimetre (\"200\").\n",
       nullptr, nullptr},
  };
  for (const CliCase &c : cli) {
    SCOPED_TRACE(c.option);
    const druvtest::RunResult run = server_.Cli({"modify", "-d", "labels", "-o", c.option});
    EXPECT_EQ(run.out + run.err, c.message);
    EXPECT_EQ(run.status, *c.message ? 1 : 0);
    if (c.attribute) {
      EXPECT_EQ(server_.PrinterAttribute("labels", c.attribute), c.value);
    }
  }
  // PAPPL's defaults form names the field it could not store, by the label
  // the form gives it, with the value and what fits; nothing is stored.
  const std::string vendor =
      "druv-media-method=printer-default&druv-cut-occurrence=every-label&druv-units=auto&";
  const std::string defaults = Post("/labels/printing", vendor + "druv-cut-interval=101");
  EXPECT_NE(defaults.find("Not saved: Cut Interval (labels) &quot;101&quot; is not supported"),
            std::string::npos)
      << defaults;
  EXPECT_EQ(defaults.find("Bad printer defaults."), std::string::npos);
  EXPECT_EQ(server_.PrinterAttribute("labels", "druv-cut-interval-default"), "1");

  // The lengths are in mm on the Label page, not in PAPPL's 1/100 mm on the
  // defaults page; IPP keeps 1/100 mm.  What the page refuses names the
  // field, the value as typed and the range in mm.
  std::string printing;
  ASSERT_EQ(server_.Get("/labels/printing", &printing), HTTP_STATUS_OK);
  EXPECT_EQ(printing.find("1/100 mm"), std::string::npos) << printing;
  EXPECT_EQ(printing.find("druv-mark-height"), std::string::npos);
  const std::string label_form = "label-mode=tear-off&label-tear-offset=0&";
  const struct {
    const char *fields;
    const char *says;
    const char *height;  // druv-mark-height-default after it
    const char *adjust;  // druv-vertical-adjust-default after it
  } label_cases[] = {
      {"druv-mark-height=3.5&druv-vertical-adjust=-1.27", "Changes saved.", "350", "-127"},
      {"druv-mark-height=30",
       "Not saved. Gap or Mark Height &quot;30&quot; must be a number of millimetres from 0 to "
       "25.4.",
       "350", "-127"},
      {"druv-vertical-adjust=2mm",
       "Not saved. Vertical Adjustment &quot;2mm&quot; must be a number of millimetres from "
       "-25.4 to 25.4.",
       "350", "-127"},
      {"druv-mark-offset=-1016.01", "from -1016 to 1016.", "350", "-127"},
      {"druv-mark-height=0", "Changes saved.", "0", "-127"},
  };
  for (const auto &c : label_cases) {
    SCOPED_TRACE(c.fields);
    const std::string page = Post("/labels/label", label_form + c.fields);
    EXPECT_NE(page.find(c.says), std::string::npos) << page;
    EXPECT_EQ(server_.PrinterAttribute("labels", "druv-mark-height-default"), c.height);
    EXPECT_EQ(server_.PrinterAttribute("labels", "druv-vertical-adjust-default"), c.adjust);
  }
  std::string label;
  ASSERT_EQ(server_.Get("/labels/label", &label), HTTP_STATUS_OK);
  EXPECT_NE(label.find("<label for=\"druv-vertical-adjust\">Vertical Adjustment (mm):</label>"
                       "</th><td><input type=\"number\" id=\"druv-vertical-adjust\" "
                       "name=\"druv-vertical-adjust\" min=\"-25.4\" max=\"25.4\" "
                       "step=\"0.01\" value=\"-1.27\">"),
            std::string::npos)
      << label;
  // The defaults form, which no longer sends the lengths, keeps them.
  ASSERT_EQ(server_.Cli({"modify", "-d", "labels", "-o", "druv-mark-height=2.5mm"}).status, 0);
  EXPECT_NE(Post("/labels/printing", vendor + "druv-cut-interval=2").find("Changes saved."),
            std::string::npos);
  EXPECT_EQ(server_.PrinterAttribute("labels", "druv-mark-height-default"), "250");
  EXPECT_EQ(server_.PrinterAttribute("labels", "druv-cut-interval-default"), "2");

  // "options" lists what was set, beside the ranges.
  ASSERT_EQ(
      server_.Cli({"modify", "-d", "labels", "-o", "print-speed=4in", "-o", "printer-darkness=60"})
          .status,
      0);
  const druvtest::RunResult options = server_.Cli({"options", "-d", "labels"});
  for (const char *line : {"  -o print-speed=4in (default)\n  -o print-speed=2in to 6in\n",
                           "  -o printer-darkness=60 (default)\n  -o printer-darkness=0 to 100\n",
                           "  -o druv-mark-height=2.5mm (default)\n"}) {
    EXPECT_NE(options.out.find(line), std::string::npos) << line << options.out;
  }
  // And so do the answers: the speed set, as many darkness levels as the
  // printer has, by either name.
  EXPECT_EQ(server_.PrinterAttribute("labels", "print-speed-default"), "10160");
  EXPECT_EQ(server_.PrinterAttribute("labels", "print-darkness-supported"),
            server_.PrinterAttribute("labels", "printer-darkness-supported"));

  // The same over IPP, where lengths are hundredths of a millimetre.
  struct IppCase {
    const char *name;
    const char *value;
    const char *message;
  };
  const IppCase ipp[] = {
      {"label-tear-offset-configured", "5000",
       "Unsupported label-tear-offset-configured value \"5000\" (50 mm): it must be -2540 to "
       "2540 hundredths of a millimetre (-25.4 to 25.4 mm)."},
      {"druv-mark-height-default", "3000",
       "Unsupported druv-mark-height-default value \"3000\" (30 mm): it must be 0 to 2540 "
       "hundredths of a millimetre (0 to 25.4 mm)."},
      {"print-speed-default", "99999",
       "Unsupported print-speed-default value \"99999\": it must be 5080 to 15240 hundredths of "
       "a millimetre per second (2 to 6 in/s)."},
      {"druv-units-default", "furlongs",
       "Unsupported druv-units-default value \"furlongs\": it must be one of auto, millimeters, "
       "inches."},
  };
  for (const IppCase &c : ipp) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(server_.SetPrinter("labels", {{c.name, c.value}}, &message),
              IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);
    EXPECT_EQ(message, c.message);
  }
}

// Two printers with their own default speeds: a Get-Printers answer, a
// group per printer, gives each group its printer's speed, not only the
// first.
TEST_F(SizesTest, EachPrinterOfAGetPrintersAnswerHasItsSpeed) {
  ASSERT_EQ(server_.AddPrinter("shelf", "druv_4inch-203dpi"), "");
  ASSERT_EQ(server_.Cli({"modify", "-d", "labels", "-o", "print-speed=4in"}).status, 0);
  ASSERT_EQ(server_.Cli({"modify", "-d", "shelf", "-o", "print-speed=3in"}).status, 0);

  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTERS);
  const std::string system_uri =
      "ipp://127.0.0.1:" + std::to_string(server_.port()) + "/ipp/system";
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, system_uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  ipp_t *response = server_.Ask(request);
  ASSERT_NE(response, nullptr);
  // Each printer's name with the speeds in its group.
  std::map<std::string, std::vector<int>> speeds;
  std::string name;
  std::vector<int> group;
  const auto end_group = [&] {
    if (!name.empty()) {
      speeds[name] = group;
    }
    name.clear();
    group.clear();
  };
  for (ipp_attribute_t *a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !ippGetName(a)) {
      end_group();
    } else if (std::string(ippGetName(a)) == "printer-name") {
      name = ippGetString(a, 0, nullptr);
    } else if (std::string(ippGetName(a)) == "print-speed-default") {
      group.push_back(ippGetInteger(a, 0));
    }
  }
  end_group();
  ippDelete(response);
  EXPECT_EQ(speeds,
            (std::map<std::string, std::vector<int>>{{"labels", {10160}}, {"shelf", {7620}}}));
}

// The state as the command line and the pages show it: times that exist,
// reasons apart from the date and why a printer is offline.
TEST(StatusLine, PartsReasonsFromTheDateAndGivesTimesThatExist) {
  const time_t started = 1798000000;  // 2026-12-23
  char start_text[64];
  const std::string start = httpGetDateString2(started, start_text, sizeof start_text);
  struct Case {
    const char *line;
    std::string shown;
  };
  const Case cases[] = {
      {"Running, idle since Thu, 01 Jan 1970 00:00:00 GMT.", "Running, idle since " + start + "."},
      {"Running, processing jobs since Mon, 04 Jan 2027 04:03:01 GMToffline-report.",
       "Running, processing jobs since Mon, 04 Jan 2027 04:03:01 GMT: offline."},
      {"Running, stopped since Mon, 04 Jan 2027 04:03:01 GMTmedia-empty, cover-open-report.",
       "Running, stopped since Mon, 04 Jan 2027 04:03:01 GMT: media empty, cover open."},
      {"Server is not running.", "Server is not running."},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(druvapp::StatusLine(c.line, started), c.shown) << c.line;
  }
  EXPECT_EQ(druvapp::StatusLine("Running, idle since Thu, 01 Jan 1970 00:00:00 GMT.", 0),
            "Running, idle.");
}

TEST_F(SizesTest, AnOfflinePrinterSaysWhy) {
  // A port nothing listens on.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length), 0);
  close(probe);
  const std::string uri = "socket://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ASSERT_EQ(server_.AddPrinterAt("gone", "druv_4inch-203dpi", uri), "");
  // Fresh: a time of this server's life, not of 1970.
  const druvtest::RunResult fresh = server_.Cli({"status", "-d", "gone"});
  EXPECT_EQ(fresh.out.find("1970"), std::string::npos) << fresh.out;
  EXPECT_NE(fresh.out.find("Running, idle since "), std::string::npos) << fresh.out;

  const JobResult job = server_.Submit("gone", kPng, "image/png", "offline");
  ASSERT_GT(job.id, 0) << job.status_message;
  std::string reasons;
  for (int i = 0; i < 200 && reasons.find("offline") == std::string::npos; ++i) {
    usleep(50000);
    reasons = server_.PrinterAttribute("gone", "printer-state-reasons");
  }
  ASSERT_NE(reasons.find("offline"), std::string::npos) << reasons;
  const druvtest::RunResult status = server_.Cli({"status", "-d", "gone"});
  EXPECT_NE(status.out.find(" GMT: offline.\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Connection refused"), std::string::npos) << status.out;
  std::string page;
  ASSERT_EQ(server_.Get("/gone", &page), HTTP_STATUS_OK);
  EXPECT_NE(page.find(", 1 job, Offline (Connection refused)."), std::string::npos) << page;
  server_.Cancel("gone", job.id);
}

// A new job's answer says why it waits, as its state does.
TEST_F(SizesTest, AHeldJobsAnswerSaysWhyItWaits) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "not held");
    ipp_t *request =
        druvapptest::PrinterRequest(IPP_OP_CREATE_JOB, server_.uri("labels"), 0, "test");
    if (held) {
      ippAddString(request, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "indefinite");
    }
    ipp_t *response = server_.Ask(request);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(ippGetStatusCode(response), IPP_STATUS_OK) << cupsLastErrorString();
    ipp_attribute_t *reasons = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD);
    ASSERT_NE(reasons, nullptr);
    EXPECT_STREQ(ippGetString(reasons, 0, nullptr),
                 held ? "job-hold-until-specified" : "job-data-insufficient");
    ipp_attribute_t *id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER);
    if (id) {
      server_.Cancel("labels", ippGetInteger(id, 0));
    }
    ippDelete(response);
  }
}

// A saved size's PWG name and readable name, from the name a user gives.
TEST(SavedSizes, NamesAndReadableNames) {
  const druvapp::Model &model = *druvapp::FindModel("druv_4inch-203dpi");
  struct Case {
    const char *name;
    int width, length;
    bool metric;
    const char *keyword;  // empty: refused
    const char *text;
  };
  const Case cases[] = {
      {"Shelf 58 x 40", 5800, 4000, true, kShelf, "Shelf 58 x 40"},
      {"  Bin #7 / Ü  ", 2540, 1270, false, "oe_bin-7_1x0.5in", "Bin 7"},
      {"***", 5800, 4000, true, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string keyword = druvapp::SavedSizeKeyword(c.name, c.width, c.length, c.metric);
    EXPECT_EQ(keyword, c.keyword);
    if (!keyword.empty()) {
      EXPECT_TRUE(druvapp::IsNamedSize(keyword));
      EXPECT_EQ(druvapp::SizeText(model, keyword), c.text);
    }
  }
  // The same size given as a custom one is saved under the printer's name.
  EXPECT_EQ(druvapp::SavedSizeName(kShelfGiven), kShelf);
  EXPECT_EQ(druvapp::SavedSizeName("custom_bin-7_1x0.5in"), "oe_bin-7_1x0.5in");
  // Bare dimensions and the range's ends are no saved names; every other
  // size reads as its model's name or its dimensions.
  for (const char *keyword :
       {"custom_58x40mm_58x40mm", "roll_max_4.25x40in", "custom_min_1x1in", "na_letter_8.5x11in"}) {
    EXPECT_FALSE(druvapp::IsNamedSize(keyword)) << keyword;
  }
  EXPECT_EQ(druvapp::SizeText(model, "om_58x40-label_58x40mm"), "58 x 40 mm");
  EXPECT_EQ(druvapp::SizeText(model, "custom_3x1.5in_3x1.5in"), "3 x 1.5 in");
}

}  // namespace
