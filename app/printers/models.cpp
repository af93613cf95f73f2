/*
 * Turns text tables of label sizes, print heads and models into the Model list, with lengths
 * converted to hundredths of a millimetre and to points. Models() builds the list once, on first
 * use: MakeModel resolves a model's head, converts the sizes that head names, then lets AddPresets
 * append common stock sizes that fit and are not there yet. FindModel and FindSize return pointers
 * into that data, and MediaStrings walks it to produce the display texts.
 */
#include "printers/models.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <cups/cups.h>

namespace druvapp {
namespace {

// A size as the table gives it: the lengths stay text because their unit is part of it, and
// SourceLengthToHmm and SourceLengthToPoints read it from the ending.
struct LabelSizeText {
  const char *name;
  const char *text;
  const char *width;
  const char *length;
};

struct HeadText {
  const char *max_width;
  const char *max_length;
  const char *default_size;
  // Ends with a null, where MakeModel stops reading, so a head can name at most 31 sizes.
  const char *sizes[32];
};

struct ModelText {
  const char *name;
  const char *file;
  // Index into kHeadTexts, so models can share one head's limits and sizes.
  int head;
  int dpi;
  int default_speed;
  // Ends with a 0, which MakeModel takes as the stop mark, so at most 15 speeds fit and none of
  // them can be 0.
  int speeds[16];
};

#include "druv-labels.inc"

// Common sizes of 2- and 4-inch label stock beside the PPDs' own: each
// model offers those its head takes, the metric stock of both widths too.
// (Width, length, in inches or mm.)
struct Preset {
  double width;
  double length;
  // True for millimetres, false for inches; it also picks the "om" or "oe" name and the format of
  // the text.
  bool metric;
};

// clang-format off
constexpr Preset kPresets[] = {
    {1, 1, false},    {1.25, 1, false}, {1.5, 0.5, false}, {1.5, 1.5, false},  {2, 0.5, false},
    {2, 0.75, false}, {2, 1.5, false},  {2, 4, false},     {2.25, 0.5, false}, {2.25, 0.75, false},
    {2.25, 2, false}, {2.25, 3, false}, {2.25, 4, false},  {2.25, 5.5, false}, {3, 1.5, false},
    {3, 3, false},    {3, 5, false},    {4, 1, false},     {4, 1.5, false},    {4, 2.5, false},
    {4, 5, false},    {4, 6.5, false},  {4, 8, false},     {4, 13, false},     {25, 25, true},
    {30, 20, true},   {40, 30, true},   {50, 25, true},    {50, 30, true},     {50, 50, true},
    {57, 32, true},   {58, 40, true},   {60, 40, true},    {70, 50, true},     {100, 50, true},
    {100, 70, true},  {100, 150, true}, {102, 76, true},   {102, 152, true},
};
// clang-format on

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

const LabelSizeText *FindSizeText(const char *name) {
  for (const LabelSizeText &size : kLabelSizeTexts) {
    if (std::strcmp(size.name, name) == 0) {
      return &size;
    }
  }
  return nullptr;
}

// The readable PWG name of a size: "oe_2x1-label_2x1in"; a PWG name's own
// part takes no dots ("2-25x1-25-label").
std::string ReadableName(int width, int length, bool metric) {
  // Hundredths of a millimetre per unit, to get back to the printed figures: 5715 / 2540 gives
  // 2.25. Dots are replaced only in the readable part; the dimensions that pwgFormatSizeName adds
  // keep theirs.
  const double unit = metric ? 100.0 : 2540.0;
  char readable[64];
  std::snprintf(readable, sizeof readable, "%gx%g-label", width / unit, length / unit);
  for (char *c = readable; *c; ++c) {
    if (*c == '.') {
      *c = '-';
    }
  }
  char pwg[128];
  pwgFormatSizeName(pwg, sizeof pwg, metric ? "om" : "oe", readable, width, length,
                    metric ? "mm" : "in");
  return pwg;
}

LabelSize MakeSize(const LabelSizeText &text) {
  LabelSize size;
  size.ppd_name = text.name;
  size.width = SourceLengthToHmm(text.width);
  size.length = SourceLengthToHmm(text.length);
  size.width_points = SourceLengthToPoints(text.width);
  size.length_points = SourceLengthToPoints(text.length);
  // Sizes given in millimetres get a metric PWG name.
  const bool metric = EndsWith(text.width, "mm");
  char pwg[128];
  pwgFormatSizeName(pwg, sizeof pwg, metric ? "om" : "oe", text.name, size.width, size.length,
                    metric ? "mm" : "in");
  // Built from the PPD name; FindSize accepts it beside pwg_name, so either one leads to the same
  // size.
  size.legacy_name = pwg;
  size.pwg_name = ReadableName(size.width, size.length, metric);
  size.text = text.text;
  return size;
}

// A preset has no PPD entry, so ppd_name and legacy_name stay empty. 2.25 in becomes 2.25 * 2540 =
// 5715, and the points are worked out from that rounded figure: 5715 * 72 / 2540 = 162.
LabelSize MakePreset(const Preset &preset) {
  LabelSize size;
  const double unit = preset.metric ? 100.0 : 2540.0;
  size.width = static_cast<int>(std::lround(preset.width * unit));
  size.length = static_cast<int>(std::lround(preset.length * unit));
  size.width_points = static_cast<float>(size.width * 72.0 / 2540.0);
  size.length_points = static_cast<float>(size.length * 72.0 / 2540.0);
  size.pwg_name = ReadableName(size.width, size.length, preset.metric);
  char text[64];
  std::snprintf(text, sizeof text, preset.metric ? "%.0f x %.0f mm" : "%.2f x %.2f in",
                preset.width, preset.length);
  size.text = text;
  return size;
}

// The presets the model's head takes that its PPD sizes do not already
// give.
void AddPresets(Model *model) {
  for (const Preset &preset : kPresets) {
    const LabelSize size = MakePreset(preset);
    // Starts true for a preset outside the model's limits, so one flag covers both reasons to
    // leave it out. Sizes match only when both figures are equal: 25 mm (2500) and 1 in (2540)
    // count as different stock.
    bool known = size.width > model->max_width || size.width < model->min_width ||
                 size.length < model->min_length;
    for (const LabelSize &other : model->sizes) {
      known = known || (other.width == size.width && other.length == size.length);
    }
    if (!known) {
      // Appended behind the PPD sizes, so the first of those stays in front, where FillMedia takes
      // the default label from.
      model->sizes.push_back(size);
    }
  }
}

// "druv4203.ppd" -> "druv_4inch-203dpi".
std::string DriverName(const ModelText &text) {
  const std::string file = text.file;
  // Takes the one character after "druv" as the head's inches, so file names must keep that form
  // with a single digit there.
  return "druv_" + file.substr(4, 1) + "inch-" + std::to_string(text.dpi) + "dpi";
}

// The make and model clients show: "DRUV Label Printer 4in 203dpi" for the
// PPD's "Generic 4in 203dpi".  A model named "Generic ..." reads as a
// generic driver where CUPS and phones name the printer by it (the queue
// CUPS makes, the DNS-SD "ty" and "product", the device id's MDL).
std::string MakeAndModel(const ModelText &text) {
  std::string_view name = text.name;
  constexpr std::string_view kGeneric = "Generic ";
  if (name.substr(0, kGeneric.size()) == kGeneric) {
    name.remove_prefix(kGeneric.size());
  }
  return "DRUV Label Printer " + std::string(name);
}

Model MakeModel(const ModelText &text) {
  const HeadText &head = kHeadTexts[text.head];
  Model model;
  model.driver = DriverName(text);
  model.description = MakeAndModel(text);
  model.dpi = text.dpi;
  // The limits have to be set before AddPresets runs, since it compares each preset with them;
  // with max_width still 0 it would add none.
  model.max_width = SourceLengthToHmm(head.max_width);
  model.max_length = SourceLengthToHmm(head.max_length);
  model.min_width = SourceLengthToHmm(kMinSize[0]);
  model.min_length = SourceLengthToHmm(kMinSize[1]);
  for (const char *const *name = head.sizes; *name; ++name) {
    // A name with no entry in the size table is passed over, and the model simply lacks that size.
    if (const LabelSizeText *size = FindSizeText(*name)) {
      model.sizes.push_back(MakeSize(*size));
    }
  }
  AddPresets(&model);
  for (const int *speed = text.speeds; *speed; ++speed) {
    model.speeds.push_back(*speed);
  }
  model.default_speed = text.default_speed;
  return model;
}

}  // namespace

// strtod stops at the unit, so the ending alone decides the scale: "2.25in" gives 162, "50mm"
// about 141.73, and a bare "72" is already in points.
float SourceLengthToPoints(const char *text) {
  const double value = std::strtod(text, nullptr);
  if (EndsWith(text, "mm")) {
    return static_cast<float>(value * 72.0 / 25.4);
  }
  if (EndsWith(text, "in")) {
    return static_cast<float>(value * 72.0);
  }
  return static_cast<float>(value);
}

// Rounds instead of cutting off, so a product just below a whole number does not lose a unit.
// "2.25in" gives 5715, "50mm" 5000 and "72" 2540, the same as "1in", which lets sizes be compared
// as integers.
int SourceLengthToHmm(const char *text) {
  const double value = std::strtod(text, nullptr);
  if (EndsWith(text, "mm")) {
    return static_cast<int>(std::lround(value * 100.0));
  }
  if (EndsWith(text, "in")) {
    return static_cast<int>(std::lround(value * 2540.0));
  }
  return static_cast<int>(std::lround(value * 2540.0 / 72.0));
}

// The list is const and lives until the process ends, so pointers into it stay valid; DriverList
// relies on this when it hands out the c_str() of names and descriptions.
const std::vector<Model> &Models() {
  static const std::vector<Model> models = [] {
    std::vector<Model> list;
    for (const ModelText &text : kModelTexts) {
      list.push_back(MakeModel(text));
    }
    return list;
  }();
  return models;
}

const LabelSize *FindSize(const Model &model, const std::string &name) {
  for (const LabelSize &size : model.sizes) {
    // Presets have an empty legacy_name; without the check for it, an empty name would match the
    // first preset.
    if (size.pwg_name == name || (!size.legacy_name.empty() && size.legacy_name == name)) {
      return &size;
    }
  }
  return nullptr;
}

std::string MediaStrings() {
  std::string strings;
  for (const Model &model : Models()) {
    for (const LabelSize &size : model.sizes) {
      const std::string line = "\"media." + size.pwg_name + "\" = \"" + size.text + " label\";\n";
      // Models share many sizes, so a line is added only the first time it appears. The whole line
      // is compared: the same name with another text would be kept as well.
      if (strings.find(line) == std::string::npos) {
        strings += line;
      }
    }
  }
  return strings;
}

const Model *FindModel(const std::string &driver) {
  for (const Model &model : Models()) {
    if (model.driver == driver) {
      return &model;
    }
  }
  return nullptr;
}

}  // namespace druvapp
