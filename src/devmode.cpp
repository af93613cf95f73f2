#include "devmode.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "druv/common.h"
#include "druv/core.h"
#include "druv/debug.h"
#include "druv/raii.h"
#include "libloader.h"
#include "pdev.h"

static_assert(DM_CMD_SIZE == DECODE_BLOCK_SIZE, "command blocks are decoded in place");

namespace {

// ---- Reading values ------------------------------------------------------

constexpr std::string_view kBlanks = " \t\n\v\f\r";

bool IsBlank(char c) { return c != '\0' && kBlanks.find(c) != std::string_view::npos; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a number the way atoi does (leading blanks, a sign, the leading
// digits; 0 when there are none), but a number past the range of int is held
// at INT_MIN or INT_MAX instead of being undefined.
int ReadInt(const char *text) {
  if (!text) {
    return 0;
  }
  const char *p = text;
  while (IsBlank(*p)) {
    ++p;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  constexpr long long limit = static_cast<long long>(INT_MAX) + 1;
  long long value = 0;
  for (; IsDigit(*p); ++p) {
    value = value * 10 + (*p - '0');
    if (value > limit) {
      value = limit;
    }
  }
  if (negative) {
    return static_cast<int>(-value);
  }
  return static_cast<int>(value < limit ? value : INT_MAX);
}

// Reads a number the way atof does, as a 32-bit float.  A magnitude beyond the
// float range becomes an infinity (which the limits then hold), and "nan"
// becomes 0, since no limit could hold it and no command could print it.
float ReadFloat(const char *text) {
  if (!text) {
    return 0.0f;
  }
  const double value = std::strtod(text, nullptr);
  if (std::isnan(value)) {
    return 0.0f;
  }
  if (value > FLT_MAX) {
    return HUGE_VALF;
  }
  if (value < -FLT_MAX) {
    return -HUGE_VALF;
  }
  return static_cast<float>(value);
}

std::uint16_t Low16(int value) { return static_cast<std::uint16_t>(value); }

bool Equal(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

// ---- Log lines -----------------------------------------------------------

// Outside text in a log line is made safe and, past 80 characters, cut.
constexpr std::size_t kMaxShown = 80;

std::string Shown(std::string_view text) { return Error_Safe_Text(text, kMaxShown); }

std::string Shown(const char *text) { return Shown(std::string_view(text ? text : "")); }

std::string OptionName(int id) {
  char name[32] = {};
  get_option_name_byID(name, id);
  return name;
}

// A number for a message: "%g", with no minus sign on a zero.
std::string Number(double value) {
  if (value == 0) {
    return "0";
  }
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// ---- Choice numbers ------------------------------------------------------

struct ChoiceNumber {
  int id;
  const char *choice;
  int number;
};

// clang-format off
constexpr ChoiceNumber kChoiceNumbers[] = {
    {kOptMediaMethod, "Normal", 0},     {kOptMediaMethod, "Direct", 1},
    {kOptMediaMethod, "Transfer", 2},
    {kOptPaperType, "LabelGaps", 0},    {kOptPaperType, "LabelMark", 1},
    {kOptPaperType, "Continue", 2},
    {kOptPostAction, "None", 0},        {kOptPostAction, "TearOff", 1},
    {kOptPostAction, "PeelOff", 2},     {kOptPostAction, "Cut", 3},
    {kOptPostAction, "PartialCut", 4},
    {kOptOccurrence, "Every", 0},       {kOptOccurrence, "Copies", 1},
    {kOptOccurrence, "Job", 2},         {kOptOccurrence, "Specified", 3},
    {kOptColorOption, "None", 1},       {kOptColorOption, "Halftone", 2},
    {kOptColorOption, "Mono", 0},
    {kOptDirectBuffer, "Auto", 0},      {kOptDirectBuffer, "8bit", 1},
    {kOptDirectBuffer, "Rel", 2},       {kOptDirectBuffer, "Disable", 3},
    {kOptStoredGraphics, "Auto", 0},    {kOptStoredGraphics, "Pcx", 1},
    {kOptResolution, "203dpi", 203},    {kOptResolution, "300dpi", 300},
    {kOptResolution, "600dpi", 600},
};

// Choice names of the options whose value is no choice number, for judging
// a value and naming what it counts as.
constexpr ChoiceNumber kOtherChoices[] = {
    {kOptMirrorImage, "True", 1},       {kOptMirrorImage, "False", 0},
    {kOptNegativeImage, "True", 1},     {kOptNegativeImage, "False", 0},
    {kOptDisplayUnit, "AUTO", -1},      {kOptDisplayUnit, "MM", 1},
    {kOptDisplayUnit, "INCH", 0},
};
// clang-format on

constexpr int kOtherResolution = 203;

// ---- What each identifier fills ------------------------------------------

enum class Reading {
  Choice,   // the choice number of the catalogue
  Integer,  // atoi
};

struct NumberField {
  int id;
  Reading reading;
  std::uint16_t DEVMODE::*field;
  std::uint32_t bit;
  std::uint16_t absent;
};

// clang-format off
constexpr NumberField kNumberFields[] = {
    {kOptMediaMethod,    Reading::Choice,  &DEVMODE::dmMediaMethod,    DM_MEDIAMETHOD,    0},
    {kOptPaperType,      Reading::Choice,  &DEVMODE::dmMediaType,      DM_MEDIATYPE,      0},
    {kOptPostAction,     Reading::Choice,  &DEVMODE::dmPostAction,     DM_POSTACTION,     0},
    {kOptOccurrence,     Reading::Choice,  &DEVMODE::dmOccurrence,     DM_OCCURRENCE,     0},
    {kOptInterval,       Reading::Integer, &DEVMODE::dmCutInterval,    DM_CUTINTERVAL,    1},
    {kOptColorOption,    Reading::Choice,  &DEVMODE::dmColorOption,    0,                 0},
    {kOptPrintSpeed,     Reading::Integer, &DEVMODE::dmPrintSpeed,     DM_PRINTSPEED,     20},
    {kOptDarkness,       Reading::Integer, &DEVMODE::dmDarkness,       DM_DARKNESS,       1},
    {kOptDirectBuffer,   Reading::Choice,  &DEVMODE::dmDirectBuffer,   DM_DIRECTBUFFER,   0},
    {kOptStoredGraphics, Reading::Choice,  &DEVMODE::dmStoredGriphics, DM_STOREDGRAPHICS, 0},
};
// clang-format on

struct LengthField {
  int id;
  float DEVMODE::*field;
  std::uint32_t bit;
};

// clang-format off
constexpr LengthField kLengthFields[] = {
    {kOptMarkHeight,       &DEVMODE::dmGapHeight,        DM_GAPHEIGHT},
    {kOptMarkOffset,       &DEVMODE::dmGapOffset,        DM_GAPOFFSET},
    {kOptFeedOffset,       &DEVMODE::dmFeedOffset,       DM_FEEDOFFSET},
    {kOptVerticalOffset,   &DEVMODE::dmVerticalOffset,   DM_VERTICALOFFSET},
    {kOptAdjustHorizontal, &DEVMODE::dmAdjustHorizontal, DM_ADJUSTHORIZONTAL},
    {kOptAdjustVertical,   &DEVMODE::dmAdjustVertical,   DM_ADJUSTVERTICAL},
};
// clang-format on

using Block = unsigned char[DM_CMD_SIZE];

struct BlockField {
  int id;
  Block DEVMODE::*field;
  std::uint32_t bit;  // 0: the kept texts carry no bit and need a value
};

// clang-format off
constexpr BlockField kBlockFields[] = {
    {kOptStartJob,      &DEVMODE::dmCmdStartJob,   DM_CMDSTARTJOB},
    {kOptStartLabel,    &DEVMODE::dmCmdStartLabel, DM_CMDSTARTLABEL},
    {kOptEndLabel,      &DEVMODE::dmCmdEndLabel,   DM_CMDENDLABEL},
    {kOptEndJob,        &DEVMODE::dmCmdEndJob,     DM_CMDENDJOB},
    {kOptOriStartJob,   &DEVMODE::dmOriStartJob,   0},
    {kOptOriStartLabel, &DEVMODE::dmOriStartLabel, 0},
    {kOptOriEndLabel,   &DEVMODE::dmOriEndLabel,   0},
    {kOptOriEndJob,     &DEVMODE::dmOriEndJob,     0},
};

struct BlockLengthField {
  int id;
  std::uint16_t DEVMODE::*field;
};

constexpr BlockLengthField kBlockLengthFields[] = {
    {kOptLenStartJob,   &DEVMODE::dmCmdStartJobLength},
    {kOptLenStartLabel, &DEVMODE::dmCmdStartLabelLength},
    {kOptLenEndLabel,   &DEVMODE::dmCmdEndLabelLength},
    {kOptLenEndJob,     &DEVMODE::dmCmdEndJobLength},
};
// clang-format on

template <typename Row, std::size_t N>
const Row *FindRow(const Row (&rows)[N], int id) {
  for (const Row &row : rows) {
    if (row.id == id) {
      return &row;
    }
  }
  return nullptr;
}

// ---- Judging values ------------------------------------------------------

// The fixed ranges of the whole-number options; a number outside is still
// stored as read, with a warning.
struct IntegerRange {
  int id;
  int minimum;
  int maximum;
};

// clang-format off
constexpr IntegerRange kIntegerRanges[] = {
    {kOptOrientation,   1, 4},
    {kOptInterval,      1, 65535},
    {kOptPrintSpeed,    INT_MIN, INT_MAX},  // the model's PPD lists its speeds
    {kOptDarkness,      0, 15},
    {kOptLenStartJob,   0, static_cast<int>(DM_CMD_SIZE)},
    {kOptLenStartLabel, 0, static_cast<int>(DM_CMD_SIZE)},
    {kOptLenEndLabel,   0, static_cast<int>(DM_CMD_SIZE)},
    {kOptLenEndJob,     0, static_cast<int>(DM_CMD_SIZE)},
};
// clang-format on

constexpr std::span<const ChoiceNumber> kChoiceTables[] = {kChoiceNumbers, kOtherChoices};

bool HasCatalogueChoices(int id) {
  for (const auto rows : kChoiceTables) {
    const auto same = [id](const ChoiceNumber &row) { return row.id == id; };
    if (std::any_of(rows.begin(), rows.end(), same)) {
      return true;
    }
  }
  return false;
}

// The catalogue's choice names of an option, in table order.
std::vector<std::string> CatalogueChoices(int id) {
  std::vector<std::string> names;
  for (const auto rows : kChoiceTables) {
    for (const ChoiceNumber &row : rows) {
      if (row.id == id) {
        names.emplace_back(row.choice);
      }
    }
  }
  return names;
}

// The name a stored number stands for, for saying what a refused value
// counts as.
std::string ChoiceOfNumber(int id, int number) {
  for (const auto rows : kChoiceTables) {
    for (const ChoiceNumber &row : rows) {
      if (row.id == id && row.number == number) {
        return row.choice;
      }
    }
  }
  return std::to_string(number);
}

std::string JoinNames(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return text;
}

bool OffersChoice(const ppd_option_t *option, const char *value) {
  for (int i = 0; i < option->num_choices; ++i) {
    const char *choice = option->choices[i].choice;
    if (strcasecmp(choice, value) == 0 ||
        (Equal(choice, "Custom") && strncasecmp(value, "Custom.", 7) == 0)) {
      return true;
    }
  }
  return false;
}

std::string NotAChoice(int id, const char *value, const std::vector<std::string> &choices) {
  // A PPD may list many page sizes: the list is shortened like any text.
  return OptionName(id) + " \"" + Shown(value) + "\" is not one of " +
         Error_Safe_Text(JoinNames(choices), 2 * kMaxShown);
}

std::string PpdChoiceProblem(int id, const char *value, const ppd_option_t *option) {
  if (OffersChoice(option, value)) {
    return {};
  }
  std::vector<std::string> names;
  for (int i = 0; i < option->num_choices; ++i) {
    names.emplace_back(option->choices[i].choice);
  }
  return NotAChoice(id, value, names);
}

std::string CatalogueChoiceProblem(int id, const char *value) {
  const std::vector<std::string> names = CatalogueChoices(id);
  if (std::find(names.begin(), names.end(), value) != names.end()) {
    return {};
  }
  return NotAChoice(id, value, names);
}

// Whether text begins, after blanks and a sign, with a digit (atoi) or with
// anything strtod reads as a number other than "nan" (atof).
bool HasInteger(const char *text) {
  while (IsBlank(*text)) {
    ++text;
  }
  if (*text == '+' || *text == '-') {
    ++text;
  }
  return IsDigit(*text);
}

bool HasFloat(const char *text) {
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  return end != text && !std::isnan(value);
}

std::string NoNumber(int id, const char *value) {
  return OptionName(id) + " \"" + Shown(value) + "\" has no number in it";
}

std::string Outside(int id, const std::string &shown, double minimum, double maximum,
                    const char *unit) {
  return OptionName(id) + " \"" + shown + "\" is outside " + Number(minimum) + ".." +
         Number(maximum) + unit;
}

struct Limits {
  float minimum;
  float maximum;
};

// The range a length is held to, for a label of width x height, or none
// (a gap offset on continuous media stays as given).
std::optional<Limits> LengthLimits(int id, float width, float height, int media_type) {
  switch (id) {
    case kOptMarkHeight:
      return Limits{0.0f, 72.0f};
    case kOptMarkOffset:
      if (media_type == 0) {
        return Limits{-height, height};
      }
      return media_type == 1 ? std::optional<Limits>(Limits{0.0f, height}) : std::nullopt;
    case kOptFeedOffset:
    case kOptVerticalOffset:
      return Limits{-72.0f, 72.0f};
    case kOptAdjustHorizontal:
      return Limits{0.0f, width};
    case kOptAdjustVertical:
      return Limits{0.0f, height};
    default:
      return std::nullopt;
  }
}

// The problem of a value before any limit that depends on the label:
// choices, whole-number ranges, lengths without a number.
std::string ValueProblem(int id, const char *value, const ppd_option_t *choices) {
  if (!value) {
    return {};
  }
  if (choices) {
    return PpdChoiceProblem(id, value, choices);
  }
  if (HasCatalogueChoices(id)) {
    return CatalogueChoiceProblem(id, value);
  }
  if (const IntegerRange *range = FindRow(kIntegerRanges, id)) {
    if (!HasInteger(value)) {
      return NoNumber(id, value);
    }
    const int number = ReadInt(value);
    if (number < range->minimum || number > range->maximum) {
      return Outside(id, Shown(value), range->minimum, range->maximum, "");
    }
    return {};
  }
  if (FindRow(kLengthFields, id) && !HasFloat(value)) {
    return NoNumber(id, value);
  }
  return {};
}

// The PPD option that judges a value of the identifier, when there is one.
const ppd_option_t *PpdChoices(CupsLibrary *cups, ppd_file_t *ppd, int id) {
  if (!cups || !ppd) {
    return nullptr;
  }
  return cups->ppdFindOption(ppd, OptionName(id).c_str());
}

// True when the value was named.
bool WarnValue(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, int id, const char *value,
               const std::string &used, const char *after = "") {
  const std::string problem = ValueProblem(id, value, PpdChoices(cups, ppd, id));
  if (!problem.empty()) {
    Error_Log_Job(job.log, kLogWarning, "%s; %s is used%s\n", problem.c_str(), used.c_str(), after);
  }
  return !problem.empty();
}

// The texts the lengths were given as, so that the limits step can name a
// held value as the job wrote it.
static_assert(std::size(kLengthFields) == druv::kGivenLengths);
druv::GivenLength &Given(druv::JobContext &job, std::size_t index) { return job.given[index]; }

void ForgetGivenLengths(druv::JobContext &job) {
  for (druv::GivenLength &given : job.given) {
    given = druv::GivenLength{};
  }
}

// The same float to the bit: -0 and 0 differ, as they do in a printed command.
bool SameBits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Whether the field still holds what the option gave it.
bool StillGiven(druv::JobContext &job, std::size_t index, float value) {
  const druv::GivenLength &given = Given(job, index);
  return given.given && SameBits(given.read, value);
}

// ---- Storing one option --------------------------------------------------

// A block length outside its block would make the writer send bytes from
// beyond it: held at the nearer bound, with a line saying so.
std::uint16_t BlockLength(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, int id,
                          const char *value) {
  const int kept = std::clamp(ReadInt(value), 0, static_cast<int>(DM_CMD_SIZE));
  WarnValue(job, cups, ppd, id, value, std::to_string(kept));
  return Low16(kept);
}

void DecodeBlock(druv::JobContext &job, int id, const char *value, unsigned char *block) {
  const std::size_t length = GetDecodedLength(value);
  if (length > DM_CMD_SIZE - 1) {
    Error_Log_Job(job.log, kLogWarning, "%s decodes to %zu bytes, only the first %zu are kept\n",
                  OptionName(id).c_str(), length, DM_CMD_SIZE - 1);
  }
  Decode(value, block);
}

void StoreNumber(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm,
                 const NumberField &row, const char *value) {
  std::uint16_t number = row.absent;
  if (value) {
    number =
        Low16(row.reading == Reading::Choice ? GetItemIndexByValue(row.id, value) : ReadInt(value));
  }
  dm->*row.field = number;
  dm->dmFields |= row.bit;
  const std::string used =
      row.reading == Reading::Choice ? ChoiceOfNumber(row.id, number) : std::to_string(number);
  WarnValue(job, cups, ppd, row.id, value, used);
}

void StoreLength(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm,
                 const LengthField &row, const char *value) {
  const float length = ReadFloat(value);
  dm->*row.field = length;
  dm->dmFields |= row.bit;
  druv::GivenLength &given = Given(job, static_cast<std::size_t>(&row - std::begin(kLengthFields)));
  given = druv::GivenLength{value ? value : "", length, value != nullptr, false};
  // Against a PPD's choices the number may still be held later, when the
  // label is known; the line names it once, so it says so now.
  const bool choices = PpdChoices(cups, ppd, row.id) != nullptr;
  given.named = WarnValue(job, cups, ppd, row.id, value, Number(length),
                          choices ? " within the label's limits" : "");
}

// "False" turns a flag off; any other value, or none, follows the table.
void StoreFlag(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm, int id,
               const char *value) {
  const std::uint16_t on = (value && !Equal(value, "False")) ? 1 : 0;
  if (id == kOptMirrorImage) {
    dm->dmMirrorImage = on;
    dm->dmFields |= DM_MIRRORIMAGE;
  } else {
    dm->dmNegativeImage = on;
    dm->dmFields |= DM_NEGATIVEIMAGE;
  }
  WarnValue(job, cups, ppd, id, value, on ? "True" : "False");
}

void StoreOrientation(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm,
                      const char *value) {
  const int orientation = ReadInt(value);
  dm->dmOrientation = Low16(orientation >= 1 && orientation <= 4 ? orientation : 1);
  dm->dmFields |= DM_ORIENTATION;
  WarnValue(job, cups, ppd, kOptOrientation, value, std::to_string(dm->dmOrientation));
}

void StoreDisplayUnit(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm,
                      const char *value) {
  if (Equal(value, "AUTO")) {
    char language[128] = {};
    dm->dmMetric = Low16(SetMetricString(language, cups));
  } else if (value) {
    dm->dmMetric = Equal(value, "MM") ? 1 : 0;
    WarnValue(job, cups, ppd, kOptDisplayUnit, value, dm->dmMetric ? "MM" : "INCH");
  }
}

// "<</HWResolution[%d %d]" as sscanf reads it: the exact opening, then two
// integers, each after optional blanks; what follows is not looked at.
bool ReadHWResolution(const char *code, int *x, int *y) {
  constexpr std::string_view opening = "<</HWResolution[";
  if (std::strncmp(code, opening.data(), opening.size()) != 0) {
    return false;
  }
  const char *p = code + opening.size();
  for (int *target : {x, y}) {
    while (IsBlank(*p)) {
      ++p;
    }
    const char *digits = (*p == '+' || *p == '-') ? p + 1 : p;
    if (!IsDigit(*digits)) {
      return false;
    }
    *target = ReadInt(p);
    for (p = digits; IsDigit(*p); ++p) {
    }
  }
  return true;
}

void ApplyResolution(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm,
                     const char *value) {
  if (!value) {
    dm->dmPrintQuality = 0;
    return;
  }
  dm->dmPrintQuality = Low16(GetItemIndexByValue(kOptResolution, value));
  char code[256] = {};
  int x = 0;
  int y = 0;
  if (GetOptionCodeByChoice(job, cups, ppd, kOptResolution, value, code) &&
      ReadHWResolution(code, &x, &y)) {
    dm->dmPrintQuality = Low16(x);
    dm->dmYResolution = Low16(y);
    dm->dmFields |= DM_PRINTQUALITY | DM_YRESOLUTION;
    return;
  }
  WarnValue(job, cups, ppd, kOptResolution, value, std::to_string(dm->dmPrintQuality) + " dpi");
}

// The rows that are no table: each has a rule of its own.
void StoreOther(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm, int id,
                const char *value) {
  switch (id) {
    case kOptPageSize:
      dm->dmPaperSize =
          static_cast<std::int16_t>(value ? GetOptionIndexByChoice(job, cups, ppd, id, value) : -1);
      break;
    case kOptMirrorImage:
    case kOptNegativeImage:
      StoreFlag(job, cups, ppd, dm, id, value);
      break;
    case kOptOrientation:
      StoreOrientation(job, cups, ppd, dm, value);
      break;
    case kOptResolution:
      ApplyResolution(job, cups, ppd, dm, value);
      break;
    case kOptFunctionCharacter:
      dm->dmFunctionCharacter = value ? value[0] : ' ';
      dm->dmFields |= DM_FUNCTIONCHARACTER;
      break;
    case kOptDisplayUnit:
      StoreDisplayUnit(job, cups, ppd, dm, value);
      break;
    default:
      // XResolution, YResolution and anything outside the catalogue carry
      // nothing.
      break;
  }
}

// Holds one length to its limits, saying so when that changes it.
void HoldLength(druv::JobContext &job, DEVMODE *dm, std::size_t index, const Limits &limits) {
  const LengthField &row = kLengthFields[index];
  const float before = dm->*row.field;
  const float held = OnValidValue(before, limits.minimum, limits.maximum);
  dm->*row.field = held;
  const bool given = StillGiven(job, index, before);
  if (!SameBits(held, before) && !(given && Given(job, index).named)) {
    const std::string shown = given ? Shown(Given(job, index).text) : Number(before);
    const std::string problem = Outside(row.id, shown, limits.minimum, limits.maximum, " points");
    Error_Log_Job(job.log, kLogWarning, "%s; %s is used\n", problem.c_str(), Number(held).c_str());
  }
}

// ---- PPD handles ---------------------------------------------------------

// Why no PPD came: libcups keeps its reason to itself, so the common cause
// is looked at here, a temporary directory where its copy cannot be made.
std::string FetchFailure() {
  const char *dir = std::getenv("TMPDIR");
  if (!dir || !*dir) {
    dir = "/tmp";
  }
  if (access(dir, W_OK | X_OK) != 0) {
    return "the temporary directory \"" + Shown(dir) + "\" is not writable (" +
           Error_Safe_Text(std::strerror(errno)) + ")";
  }
  return "the scheduler has none for it or cannot be reached";
}

std::string OpenFailure(const std::string &path) {
  if (access(path.c_str(), R_OK) != 0) {
    return "its copy cannot be read (" + Error_Safe_Text(std::strerror(errno)) + ")";
  }
  return "it is no PPD file that libcups can read";
}

// Fetches a fresh temporary copy of the queue's PPD, opens it and removes the
// copy at once, so that no copy outlives the opening.  With `report` a
// failure is logged with the queue and its reason.
ppd_file_t *OpenPpdCopy(druv::JobContext &job, CupsLibrary *cups, const char *printer,
                        bool report = false) {
  const char *fetched = cups->cupsGetPPD(printer);
  if (!fetched) {
    if (report) {
      Error_Log_Job(job.log, kLogError, "Cannot fetch the PPD of queue \"%s\": %s\n",
                    Shown(printer).c_str(), FetchFailure().c_str());
    }
    return nullptr;
  }
  const std::string path = fetched;
  ppd_file_t *ppd = cups->ppdOpenFile(path.c_str());
  if (!ppd && report) {
    Error_Log_Job(job.log, kLogError, "Cannot open the PPD of queue \"%s\": %s\n",
                  Shown(printer).c_str(), OpenFailure(path).c_str());
  }
  unlink(path.c_str());
  return ppd;
}

class PpdHandle {
 public:
  PpdHandle(CupsLibrary *cups, ppd_file_t *ppd) : cups_(cups), ppd_(ppd) {}
  ~PpdHandle() {
    if (ppd_) {
      cups_->ppdClose(ppd_);
    }
  }
  PpdHandle(const PpdHandle &) = delete;
  PpdHandle &operator=(const PpdHandle &) = delete;
  ppd_file_t *get() const { return ppd_; }

 private:
  CupsLibrary *cups_;
  ppd_file_t *ppd_;
};

class OptionList {
 public:
  explicit OptionList(CupsLibrary *cups) : cups_(cups) {}
  ~OptionList() {
    if (options) {
      cups_->cupsFreeOptions(count, options);
    }
  }
  OptionList(const OptionList &) = delete;
  OptionList &operator=(const OptionList &) = delete;

  int count = 0;
  cups_option_t *options = nullptr;

 private:
  CupsLibrary *cups_;
};

// ---- Printer-saved settings ----------------------------------------------

// Settings that the scheduler decides from the job itself.
constexpr const char *kUnsavedNames[] = {"orientation-requested", "landscape", "sides"};

bool IsUnsavedName(const char *name) {
  for (const char *unsaved : kUnsavedNames) {
    if (Equal(name, unsaved)) {
      return true;
    }
  }
  return false;
}

// The value of a saved setting attribute, or null when it is too long to be
// one: a longer value is not what the printer's settings tool writes, and a
// part of it would be a wrong setting or a broken command.
const char *SavedValue(druv::JobContext &job, const ppd_attr_t *attr) {
  const char *value = attr->value;
  if (!value) {
    return nullptr;
  }
  const std::size_t length = std::strlen(value);
  if (length > kMaxSavedValue) {
    const char *equals = std::strchr(value, '=');
    const std::string_view name(value, equals ? static_cast<std::size_t>(equals - value) : 0);
    Error_Log_Job(job.log, kLogWarning, "%s %s \"%s\" has %zu characters, over %zu: passed over\n",
                  kSavedSettingsKeyword, Shown(attr->spec).c_str(), Shown(name).c_str(), length,
                  kMaxSavedValue);
    return nullptr;
  }
  return value;
}

std::string PieceSpec(const char *keyword, int piece) {
  return std::string(keyword) + std::to_string(piece);
}

// The saved settings of the queue, and whether its PPD lets jobs carry
// printer commands (false when there is no PPD).
int ReadSavedSettings(druv::JobContext &job, const char *printer, CupsLibrary *cups,
                      cups_option_t **options, bool *job_commands) {
  *options = nullptr;
  *job_commands = false;
  const PpdHandle ppd(cups, OpenPpdCopy(job, cups, printer));
  if (!ppd.get()) {
    return 0;
  }
  cups->ppdLocalize(ppd.get());
  cups->ppdMarkDefaults(ppd.get());
  *job_commands = JobCommandsAllowed(cups, ppd.get());
  return CollectSavedSettings(job, cups, ppd.get(), options);
}

// ---- Job options ---------------------------------------------------------

// Compared without regard to case, as the option list finds names: a job
// option "startjob" would otherwise hide the saved "StartJob".
bool IsCommandName(const char *name) {
  const auto named = [name](int id) {
    return name && strcasecmp(name, OptionName(id).c_str()) == 0;
  };
  return std::any_of(std::begin(kBlockFields), std::end(kBlockFields),
                     [&](const BlockField &row) { return named(row.id); }) ||
         std::any_of(std::begin(kBlockLengthFields), std::end(kBlockLengthFields),
                     [&](const BlockLengthField &row) { return named(row.id); });
}

// The job's own options; printer commands among them only where the queue
// takes them, so that a job cannot send the printer what the scheduler
// would refuse as a raw job.
void AddJobOptions(PDEV *pdev, const char *job_options, bool job_commands) {
  druv::JobContext &job = *pdev->job;
  CupsLibrary *cups = &pdev->cups;
  OptionList parsed(cups);
  parsed.count = cups->cupsParseOptions(job_options, 0, &parsed.options);
  std::string refused;
  for (int i = 0; i < parsed.count; ++i) {
    const cups_option_t &option = parsed.options[i];
    if (!job_commands && IsCommandName(option.name)) {
      refused += (refused.empty() ? "" : ", ") + Shown(option.name);
      continue;
    }
    pdev->num_options =
        cups->cupsAddOption(option.name, option.value, pdev->num_options, &pdev->options);
  }
  if (!refused.empty()) {
    Error_Log_Job(job.log, kLogWarning,
                  "Job options %s ignored: this queue takes printer commands only from its PPD "
                  "(*%s: True lets jobs send them)\n",
                  refused.c_str(), kJobCommandsAttr);
  }
}

// A job option naming a choice that its PPD option does not offer leaves the
// marked default in force: named here, since nothing else would say so.
void WarnUnmarkedChoices(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, int num_options,
                         cups_option_t *options) {
  for (int i = 0; i < num_options; ++i) {
    const MivoOption *row = GetOptionTypeByName(options[i].name);
    const ppd_choice_t *marked = cups->ppdFindMarkedChoice(ppd, options[i].name);
    if (!row || !marked || !options[i].value) {
      continue;
    }
    const std::string problem = ValueProblem(row->id, options[i].value, marked->option);
    if (!problem.empty()) {
      Error_Log_Job(job.log, kLogWarning, "%s; %s is used\n", problem.c_str(),
                    Shown(marked->choice).c_str());
    }
  }
}

// The copy and resolution defaults of start-up, also when no PPD opened.
void SetStartDefaults(DEVMODE &dm) {
  if (dm.dmCopies == 0) {
    dm.dmCopies = 1;
  }
  if (dm.dmPrintQuality == 0) {
    dm.dmPrintQuality = 300;
  }
  if (dm.dmFields & DM_YRESOLUTION) {
    if (dm.dmYResolution == 0) {
      dm.dmYResolution = 300;
    }
  } else {
    dm.dmYResolution = dm.dmPrintQuality;
  }
}

}  // namespace

// ---- Option catalogue ----------------------------------------------------

// clang-format off
constexpr MivoOption g_mivo_options[] = {
    {kOptPageSize,          "PageSize"},
    {kOptMirrorImage,       "MirrorImage"},
    {kOptNegativeImage,     "NegativeImage"},
    {kOptOrientation,       "Orientation"},
    {kOptMediaMethod,       "MediaMethod"},
    {kOptPaperType,         "PaperType"},
    {kOptMarkHeight,        "MarkHeight"},
    {kOptMarkOffset,        "MarkOffset"},
    {kOptPostAction,        "PostAction"},
    {kOptOccurrence,        "Occurrence"},
    {kOptInterval,          "Interval"},
    {kOptFeedOffset,        "FeedOffset"},
    {kOptVerticalOffset,    "VerticalOffset"},
    {kOptColorOption,       "ColorOption"},
    {kOptPrintSpeed,        "PrintSpeed"},
    {kOptDarkness,          "Darkness"},
    {kOptDirectBuffer,      "DirectBuffer"},
    {kOptStoredGraphics,    "StoredGraphics"},
    {kOptResolution,        "Resolution"},
    {kOptXResolution,       "XResolution"},
    {kOptYResolution,       "YResolution"},
    {kOptAdjustHorizontal,  "AdjustHoriaontal"},
    {kOptAdjustVertical,    "AdjustVertical"},
    {kOptFunctionCharacter, "FunctionCharacter"},
    {kOptStartJob,          "StartJob"},
    {kOptStartLabel,        "StartLabel"},
    {kOptEndLabel,          "EndLabel"},
    {kOptEndJob,            "EndJob"},
    {kOptLenStartJob,       "LenStartJob"},
    {kOptLenStartLabel,     "LenStartLabel"},
    {kOptLenEndLabel,       "LenEndLabel"},
    {kOptLenEndJob,         "LenEndJob"},
    {kOptOriStartJob,       "OriStartJob"},
    {kOptOriStartLabel,     "OriStartLabel"},
    {kOptOriEndLabel,       "OriEndLabel"},
    {kOptOriEndJob,         "OriEndJob"},
    {kOptDisplayUnit,       "OptionDisplayUnit"},
};
// clang-format on

const int g_mivo_options_num = static_cast<int>(std::size(g_mivo_options));
static_assert(std::size(g_mivo_options) == 37);

const MivoOption *GetOptionTypeByName(const char *name) {
  for (const MivoOption &row : g_mivo_options) {
    if (Equal(row.name, name)) {
      return &row;
    }
  }
  for (const auto &[spelling, id] : kSecondSpellings) {
    if (Equal(spelling, name)) {
      return FindRow(g_mivo_options, id);
    }
  }
  return nullptr;
}

int GetOptionIDByName(const char *name) {
  const MivoOption *row = GetOptionTypeByName(name);
  return row ? row->id : 0;
}

short get_option_name_byID(char *buffer, int id) {
  if (!buffer) {
    return 0;
  }
  for (const MivoOption &row : g_mivo_options) {
    if (row.id == id) {
      std::strcpy(buffer, row.name);
      return -1;
    }
  }
  return 0;
}

int GetItemIndexByValue(int id, const char *value) {
  if (!value) {
    return 0;
  }
  if (id == kOptPrintSpeed) {
    return ReadInt(value);
  }
  for (const ChoiceNumber &row : kChoiceNumbers) {
    if (row.id == id && Equal(row.choice, value)) {
      return row.number;
    }
  }
  return id == kOptResolution ? kOtherResolution : 0;
}

bool IsCommandOptionId(int id) {
  return FindRow(kBlockFields, id) || FindRow(kBlockLengthFields, id);
}

std::string JudgeOptionValue(int id, const char *value, const ValueContext &context) {
  std::string problem = ValueProblem(id, value, context.choices);
  if (!problem.empty() || !value || context.choices) {
    return problem;
  }
  if (const auto limits = LengthLimits(id, context.width, context.height, context.media_type)) {
    const float length = ReadFloat(value);
    if (OnValidValue(length, limits->minimum, limits->maximum) != length) {
      return Outside(id, Shown(value), limits->minimum, limits->maximum, " points");
    }
  }
  return {};
}

// ---- Applying options ----------------------------------------------------

void ResetCurrentPaperSize(druv::JobContext &job) {
  job.paper_width = 0.0f;
  job.paper_length = 0.0f;
  ForgetGivenLengths(job);
}

void SetDevmodeDefaults(druv::JobContext &job, DEVMODE *dm) {
  ForgetGivenLengths(job);
  dm->dmGapHeight = druv::kDefaultGapHeight;
}

short SetDevmodeFromOptions(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm,
                            int num_options, cups_option_t *options) {
  if (!cups || !dm) {
    return 0;
  }
  short result = -1;

  // The job's choices are marked over the PPD defaults, so a choice the PPD
  // does not offer leaves the default marked.
  cups->ppdMarkDefaults(ppd);
  cups->cupsMarkOptions(ppd, num_options, options);
  WarnUnmarkedChoices(job, cups, ppd, num_options, options);

  SetDevmodeDefaults(job, dm);

  ppd_option_t **gathered = nullptr;
  const int count = GetPpdOptions(ppd, &gathered);
  const std::unique_ptr<ppd_option_t *, FreeDeleter> owned(gathered);
  for (int i = 0; i < count; ++i) {
    const ppd_choice_t *marked = cups->ppdFindMarkedChoice(ppd, gathered[i]->keyword);
    const int id = GetOptionIDByName(gathered[i]->keyword);
    if (marked && id != 0) {
      result =
          static_cast<short>(result & SetDevmodeFromOption(job, cups, ppd, dm, id, marked->choice));
    }
  }

  // Job options that are no PPD option (or one without a marked choice).
  for (int i = 0; i < num_options; ++i) {
    if (cups->ppdFindMarkedChoice(ppd, options[i].name)) {
      continue;
    }
    if (const MivoOption *row = GetOptionTypeByName(options[i].name)) {
      result = static_cast<short>(
          result & SetDevmodeFromOption(job, cups, ppd, dm, row->id, options[i].value));
    }
  }

  ApplyDevmodeLimits(job, dm);
  return result;
}

void ApplyDevmodeLimits(druv::JobContext &job, DEVMODE *dm) {
  // The limits follow the chosen page size.  With none chosen H is 0 and
  // the lower gap-offset limit is -0: a negative offset keeps its sign.
  for (std::size_t i = 0; i < std::size(kLengthFields); ++i) {
    const auto limits =
        LengthLimits(kLengthFields[i].id, job.paper_width, job.paper_length, dm->dmMediaType);
    if (limits) {
      HoldLength(job, dm, i, *limits);
    }
  }
}

short SetDevmodeFromOption(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm,
                           int id, const char *value) {
  if (!dm) {
    return 0;
  }
  if (const NumberField *row = FindRow(kNumberFields, id)) {
    StoreNumber(job, cups, ppd, dm, *row, value);
  } else if (const LengthField *length = FindRow(kLengthFields, id)) {
    StoreLength(job, cups, ppd, dm, *length, value);
  } else if (const BlockField *block = FindRow(kBlockFields, id)) {
    if (value) {
      DecodeBlock(job, id, value, dm->*block->field);
    }
    dm->dmFields |= block->bit;
  } else if (const BlockLengthField *block_length = FindRow(kBlockLengthFields, id)) {
    dm->*block_length->field = BlockLength(job, cups, ppd, id, value);
  } else {
    StoreOther(job, cups, ppd, dm, id, value);
  }
  return -1;
}

void SetDevmodeNumber(druv::JobContext &job, DEVMODE *dm, int id, int value) {
  const NumberField *row = FindRow(kNumberFields, id);
  if (!dm || !row || row->reading != Reading::Integer) {
    return;
  }
  const std::uint16_t number = Low16(value);
  dm->*row->field = number;
  dm->dmFields |= row->bit;
  const IntegerRange *range = FindRow(kIntegerRanges, id);
  if (range && (value < range->minimum || value > range->maximum)) {
    const std::string problem =
        Outside(id, std::to_string(value), range->minimum, range->maximum, "");
    Error_Log_Job(job.log, kLogWarning, "%s; %s is used\n", problem.c_str(),
                  std::to_string(number).c_str());
  }
}

void SetDevmodeLength(druv::JobContext &job, DEVMODE *dm, int id, float points,
                      const std::string &shown) {
  const LengthField *row = FindRow(kLengthFields, id);
  if (!dm || !row) {
    return;
  }
  dm->*row->field = points;
  dm->dmFields |= row->bit;
  Given(job, static_cast<std::size_t>(row - std::begin(kLengthFields))) =
      druv::GivenLength{shown, points, true, false};
}

float OnValidValue(float value, float minimum, float maximum) {
  if (value > maximum) {
    return maximum;
  }
  if (value < minimum) {
    return minimum;
  }
  return value;
}

int GetOptionIndexByChoice(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, int id,
                           const char *choice) {
  if (!choice || !cups) {
    return -1;
  }
  char keyword[32] = {};
  if (!get_option_name_byID(keyword, id)) {
    return -1;
  }
  const ppd_option_t *option = cups->ppdFindOption(ppd, keyword);
  if (!option) {
    return -1;
  }

  if (id != kOptPageSize) {
    for (int i = 0; i < option->num_choices; ++i) {
      if (Equal(option->choices[i].choice, choice)) {
        return i;
      }
    }
    return -1;
  }

  // Page sizes count without the custom size, which has no fixed position.
  int found = -1;
  int position = 0;
  for (int i = 0; i < option->num_choices; ++i) {
    if (Equal(option->choices[i].choice, "Custom")) {
      continue;
    }
    if (Equal(option->choices[i].choice, choice)) {
      found = position;
    }
    ++position;
  }
  if (position > 0) {
    if (const ppd_size_t *size = cups->ppdPageSize(ppd, choice)) {
      job.paper_width = size->width;
      job.paper_length = size->length;
    }
  }
  return found;
}

short GetOptionCodeByChoice(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd, int id,
                            const char *choice, char *code) {
  constexpr std::size_t kMaxCode = 255;
  if (!choice || !cups || !code) {
    return 0;
  }
  char keyword[32] = {};
  if (!get_option_name_byID(keyword, id)) {
    return 0;
  }
  const ppd_option_t *option = cups->ppdFindOption(ppd, keyword);
  if (!option) {
    return 0;
  }
  for (int i = 0; i < option->num_choices; ++i) {
    const ppd_choice_t &candidate = option->choices[i];
    if (!Equal(candidate.choice, choice)) {
      continue;
    }
    const char *text = candidate.code ? candidate.code : "";
    std::size_t length = std::strlen(text);
    if (length > kMaxCode) {
      Error_Log_Job(job.log, kLogWarning,
                    "%s \"%s\" has a code of %zu characters, only the first %zu are read\n",
                    keyword, Shown(choice).c_str(), length, kMaxCode);
      length = kMaxCode;
    }
    std::memcpy(code, text, length);
    code[length] = '\0';
    return -1;
  }
  return 0;
}

int SetMetricString(char *buffer, CupsLibrary *cups) {
  constexpr std::size_t kBufferSize = 128;
  if (!buffer || !cups) {
    return 0;
  }
  cups_lang_t *language = cups->cupsLangDefault();
  int metric = 0;
  if (language) {
    const std::size_t length =
        std::min(strnlen(language->language, sizeof language->language), kBufferSize - 1);
    std::memcpy(buffer, language->language, length);
    buffer[length] = '\0';
    metric = (strncasecmp(buffer, "zh_CN", 5) == 0 || strncasecmp(buffer, "zh_TW", 5) == 0) ? 1 : 0;
  }
  cups->cupsLangFree(language);
  return metric;
}

int GetPpdOptions(ppd_file_t *ppd, ppd_option_t ***list) {
  if (!ppd || !list) {
    return 0;
  }
  *list = nullptr;
  int count = 0;
  for (int i = 0; i < ppd->num_groups; ++i) {
    count = bGetPpdGroupOptions(&ppd->groups[i], count, list);
  }
  return count;
}

int bGetPpdGroupOptions(ppd_group_t *group, int count, ppd_option_t ***list) {
  if (!group || !list) {
    return count;
  }
  // "PageRegion" follows "PageSize" in the PPD itself and is never applied.
  int own = 0;
  for (int i = 0; i < group->num_options; ++i) {
    if (!Equal(group->options[i].keyword, "PageRegion")) {
      ++own;
    }
  }
  if (own > 0) {
    const std::size_t size = static_cast<std::size_t>(count + own) * sizeof(ppd_option_t *);
    if (auto *grown = static_cast<ppd_option_t **>(std::realloc(*list, size))) {
      *list = grown;
      for (int i = 0; i < group->num_options; ++i) {
        if (!Equal(group->options[i].keyword, "PageRegion")) {
          grown[count++] = &group->options[i];
        }
      }
    }
  }
  for (int i = 0; i < group->num_subgroups; ++i) {
    count = bGetPpdGroupOptions(&group->subgroups[i], count, list);
  }
  return count;
}

// ---- Option collection ---------------------------------------------------

namespace {

// Whether the job list already sets a saved setting's option, under its
// name or under another spelling of the same catalogue keyword.
bool JobSets(CupsLibrary *cups, const PDEV *pdev, const char *name) {
  if (cups->cupsGetOption(name, pdev->num_options, pdev->options)) {
    return true;
  }
  const int id = GetOptionIDByName(name);
  for (int i = 0; id != 0 && i < pdev->num_options; ++i) {
    if (GetOptionIDByName(pdev->options[i].name) == id) {
      return true;
    }
  }
  return false;
}

// Saved settings fill only what the job left open.
void MergeSavedSettings(PDEV *pdev, const OptionList &saved) {
  CupsLibrary *cups = &pdev->cups;
  for (int i = 0; i < saved.count; ++i) {
    const cups_option_t &setting = saved.options[i];
    if (IsUnsavedName(setting.name) || JobSets(cups, pdev, setting.name)) {
      continue;
    }
    pdev->num_options =
        cups->cupsAddOption(setting.name, setting.value, pdev->num_options, &pdev->options);
  }
}

}  // namespace

short bInitCupsOptions(PDEV *pdev, char **argv) {
  if (!pdev || !pdev->printer || !pdev->job) {
    return 0;
  }
  druv::JobContext &job = *pdev->job;
  CupsLibrary *cups = &pdev->cups;
  const char *copies = argv ? argv[4] : nullptr;
  const char *job_options = argv ? argv[5] : nullptr;

  // The saved settings are read first: their PPD also says whether the job
  // may carry printer commands.
  OptionList saved(cups);
  bool job_commands = false;
  saved.count = ReadSavedSettings(job, pdev->printer, cups, &saved.options, &job_commands);

  // The job's own options, then the copy count of the command line over any
  // "copies" among them.
  pdev->num_options = 0;
  pdev->options = nullptr;
  AddJobOptions(pdev, job_options, job_commands);
  pdev->num_options = cups->cupsAddOption("copies", copies, pdev->num_options, &pdev->options);
  if (!cups->cupsGetOption("Collate", pdev->num_options, pdev->options)) {
    pdev->num_options = cups->cupsAddOption("Collate", "false", pdev->num_options, &pdev->options);
  }
  MergeSavedSettings(pdev, saved);

  short result = 0;
  DEVMODE &dm = pdev->dm;
  pdev->ppd = OpenPpdCopy(job, cups, pdev->printer, true);
  if (pdev->ppd) {
    result = SetDevmodeFromOptions(job, cups, pdev->ppd, &dm, pdev->num_options, pdev->options);
    dm.dmFields |= DM_FROMPPD;
    dm.dmCopies = Low16(ReadInt(copies));
  }
  SetStartDefaults(dm);
  return result;
}

int GetPrinterOptions(druv::JobContext &job, const char *printer, cups_option_t **options,
                      CupsLibrary *cups) {
  if (!options || !cups) {
    return 0;
  }
  bool job_commands = false;
  return ReadSavedSettings(job, printer, cups, options, &job_commands);
}

int CollectSavedSettings(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd,
                         cups_option_t **options, std::vector<std::string> *passed_over) {
  *options = nullptr;
  int count = 0;
  // One "name=value" setting per attribute; a later one of the same name
  // replaces the earlier.
  for (ppd_attr_t *attr = cups->ppdFindAttr(ppd, kSavedSettingsKeyword, kSavedOptionsSpec); attr;
       attr = cups->ppdFindNextAttr(ppd, kSavedSettingsKeyword, kSavedOptionsSpec)) {
    const char *value = SavedValue(job, attr);
    if (!value && attr->value && passed_over) {
      passed_over->emplace_back(attr->value);
    }
    const char *equals = value ? std::strchr(value, '=') : nullptr;
    if (!equals) {
      continue;
    }
    const std::string name(value, static_cast<std::size_t>(equals - value));
    count = cups->cupsAddOption(name.c_str(), equals + 1, count, options);
  }

  for (const MivoOption &row : g_mivo_options) {
    if (std::find(std::begin(kPiecedOptionIds), std::end(kPiecedOptionIds), row.id) !=
        std::end(kPiecedOptionIds)) {
      GetPrinterOptionsCommand(job, options, cups, ppd, row.name, &count);
    }
  }
  return count;
}

bool JobCommandsAllowed(CupsLibrary *cups, ppd_file_t *ppd) {
  const ppd_attr_t *attr = cups->ppdFindAttr(ppd, kJobCommandsAttr, nullptr);
  return attr && Equal(attr->value, "True");
}

int GetPrinterOptionsCommand(druv::JobContext &job, cups_option_t **options, CupsLibrary *cups,
                             ppd_file_t *ppd, const char *keyword, int *num_options) {
  int count = num_options ? *num_options : 0;
  if (!ppd || !cups || !options || !keyword) {
    return count;
  }

  // Pieces 0, 1, 2 ... each searched for after the one before; the chain ends
  // at the first number not found.
  std::string joined;
  int piece = 0;
  const char *main = kSavedSettingsKeyword;
  for (ppd_attr_t *attr = cups->ppdFindAttr(ppd, main, PieceSpec(keyword, piece).c_str()); attr;
       attr = cups->ppdFindNextAttr(ppd, main, PieceSpec(keyword, ++piece).c_str())) {
    const char *value = SavedValue(job, attr);
    const char *equals = value ? std::strchr(value, '=') : nullptr;
    if (!equals) {
      continue;
    }
    joined += equals + 1;
    if (joined.size() > kMaxJoinedCommand) {
      Error_Log_Job(job.log, kLogWarning,
                    "%s %s: the joined command is longer than %zu characters and is cut there\n",
                    kSavedSettingsKeyword, keyword, kMaxJoinedCommand);
      joined.resize(kMaxJoinedCommand);
      break;
    }
  }

  if (!joined.empty()) {
    count = cups->cupsAddOption(keyword, joined.c_str(), count, options);
    if (num_options) {
      *num_options = count;
    }
  }
  return count;
}
