// The models and label sizes the app offers, read from the same table as
// the PPDs (ppd/druv.drv), in the units PAPPL counts in.
#pragma once

#include <string>
#include <vector>

namespace druvapp {

struct LabelSize {
  std::string ppd_name;     // "w144h72"
  std::string pwg_name;     // "oe_2x1-label_2x1in"
  std::string legacy_name;  // "oe_w144h72_2x1in", as earlier versions named it
  std::string text;         // "2.00 x 1.00 in"
  int width = 0;            // hundredths of a millimetre
  int length = 0;
  float width_points = 0;  // the PPD's own size, for the limits
  float length_points = 0;
};

struct Model {
  std::string driver;       // "druv_4inch-203dpi"
  std::string description;  // make and model: "DRUV Label Printer 4in 203dpi"
  int dpi = 0;
  int max_width = 0;  // head width, hundredths of a millimetre
  int max_length = 0;
  int min_width = 0;
  int min_length = 0;
  std::vector<LabelSize> sizes;  // the default first
  std::vector<int> speeds;       // tenths of an inch per second
  int default_speed = 0;
};

// Every model, in the PPDs' order.
const std::vector<Model> &Models();
// The model of a driver name, or null.
const Model *FindModel(const std::string &driver);
// The model's size of this PWG name (the earlier name too), or null.
const LabelSize *FindSize(const Model &model, const std::string &name);
// "media.NAME" = "TEXT" lines for every size of every model, for the web
// pages' strings.
std::string MediaStrings();

// A length of the PPD source ("72" points, "50mm", "2.25in") in hundredths
// of a millimetre, and in points.
int SourceLengthToHmm(const char *text);
float SourceLengthToPoints(const char *text);

}  // namespace druvapp
