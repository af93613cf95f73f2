#include "devmode.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "common.h"
#include "debug.h"
#include "libloader.h"
#include "rastertodruv.h"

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

// Text from a job, a PPD or a saved setting, made fit for one log line: a
// control character would let it start a line of its own, which the scheduler
// would read with whatever level the text claims.  Long texts are shortened.
std::string LogSafe(std::string_view text) {
  constexpr std::size_t kMaxShown = 80;
  std::string safe;
  for (char c : text.substr(0, kMaxShown)) {
    const auto byte = static_cast<unsigned char>(c);
    safe += (byte < 0x20 || byte == 0x7F) ? '?' : c;
  }
  if (text.size() > kMaxShown) {
    safe += "...";
  }
  return safe;
}

std::string LogSafe(const char *text) { return LogSafe(std::string_view(text ? text : "")); }

std::string OptionName(int id) {
  char name[32] = {};
  get_option_name_byID(name, id);
  return name;
}

// ---- Choice numbers ------------------------------------------------------

struct ChoiceNumber {
  int id;
  const char *choice;
  int number;
};

// clang-format off
constexpr ChoiceNumber kChoiceNumbers[] = {
    {101, "Normal", 0},     {101, "Direct", 1},      {101, "Transfer", 2},
    {102, "LabelGaps", 0},  {102, "LabelMark", 1},   {102, "Continue", 2},
    {105, "None", 0},       {105, "TearOff", 1},     {105, "PeelOff", 2},
    {105, "Cut", 3},        {105, "PartialCut", 4},
    {106, "Every", 0},      {106, "Copies", 1},      {106, "Job", 2},     {106, "Specified", 3},
    {150, "None", 1},       {150, "Halftone", 2},
    {203, "Auto", 0},       {203, "8bit", 1},        {203, "Rel", 2},     {203, "Disable", 3},
    {204, "Auto", 0},       {204, "Pcx", 1},
    {205, "203dpi", 203},   {205, "300dpi", 300},    {205, "600dpi", 600},
};
// clang-format on

constexpr int kPrintSpeedId = 201;
constexpr int kResolutionId = 205;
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
    {101, Reading::Choice,  &DEVMODE::dmMediaMethod,    DM_MEDIAMETHOD,    0},
    {102, Reading::Choice,  &DEVMODE::dmMediaType,      DM_MEDIATYPE,      0},
    {105, Reading::Choice,  &DEVMODE::dmPostAction,     DM_POSTACTION,     0},
    {106, Reading::Choice,  &DEVMODE::dmOccurrence,     DM_OCCURRENCE,     0},
    {107, Reading::Integer, &DEVMODE::dmCutInterval,    DM_CUTINTERVAL,    1},
    {150, Reading::Choice,  &DEVMODE::dmColorOption,    0,                 0},
    {201, Reading::Integer, &DEVMODE::dmPrintSpeed,     DM_PRINTSPEED,     20},
    {202, Reading::Integer, &DEVMODE::dmDarkness,       DM_DARKNESS,       1},
    {203, Reading::Choice,  &DEVMODE::dmDirectBuffer,   DM_DIRECTBUFFER,   0},
    {204, Reading::Choice,  &DEVMODE::dmStoredGriphics, DM_STOREDGRAPHICS, 0},
};
// clang-format on

struct LengthField {
  int id;
  float DEVMODE::*field;
  std::uint32_t bit;
};

// clang-format off
constexpr LengthField kLengthFields[] = {
    {103, &DEVMODE::dmGapHeight,        DM_GAPHEIGHT},
    {104, &DEVMODE::dmGapOffset,        DM_GAPOFFSET},
    {108, &DEVMODE::dmFeedOffset,       DM_FEEDOFFSET},
    {109, &DEVMODE::dmVerticalOffset,   DM_VERTICALOFFSET},
    {301, &DEVMODE::dmAdjustHorizontal, DM_ADJUSTHORIZONTAL},
    {302, &DEVMODE::dmAdjustVertical,   DM_ADJUSTVERTICAL},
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
    {405, &DEVMODE::dmCmdStartJob,   DM_CMDSTARTJOB},
    {407, &DEVMODE::dmCmdStartLabel, DM_CMDSTARTLABEL},
    {409, &DEVMODE::dmCmdEndLabel,   DM_CMDENDLABEL},
    {411, &DEVMODE::dmCmdEndJob,     DM_CMDENDJOB},
    {450, &DEVMODE::dmOriStartJob,   0},
    {451, &DEVMODE::dmOriStartLabel, 0},
    {452, &DEVMODE::dmOriEndLabel,   0},
    {453, &DEVMODE::dmOriEndJob,     0},
};

struct BlockLengthField {
  int id;
  std::uint16_t DEVMODE::*field;
};

constexpr BlockLengthField kBlockLengthFields[] = {
    {404, &DEVMODE::dmCmdStartJobLength},
    {406, &DEVMODE::dmCmdStartLabelLength},
    {408, &DEVMODE::dmCmdEndLabelLength},
    {410, &DEVMODE::dmCmdEndJobLength},
};
// clang-format on

// The command keywords whose saved values come in numbered pieces.
constexpr int kCommandIds[] = {405, 407, 409, 411, 450, 451, 452, 453};

template <typename Row, std::size_t N>
const Row *FindRow(const Row (&rows)[N], int id) {
  for (const Row &row : rows) {
    if (row.id == id) {
      return &row;
    }
  }
  return nullptr;
}

// A block length outside its block would make the writer send bytes from
// beyond it: held at the nearer bound, with a line saying so.
std::uint16_t BlockLength(int id, const char *value) {
  const int length = ReadInt(value);
  const int kept = std::clamp(length, 0, static_cast<int>(DM_CMD_SIZE));
  if (kept != length) {
    Error_Log(kLogWarning, "%s \"%s\" is outside 0..%zu, %d is used\n", OptionName(id).c_str(),
              LogSafe(value).c_str(), DM_CMD_SIZE, kept);
  }
  return Low16(kept);
}

void DecodeBlock(int id, const char *value, unsigned char *block) {
  const std::size_t length = GetDecodedLength(value);
  if (length > DM_CMD_SIZE - 1) {
    Error_Log(kLogWarning, "%s decodes to %zu bytes, only the first %zu are kept\n", OptionName(id).c_str(),
              length, DM_CMD_SIZE - 1);
  }
  Decode(value, block);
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

void ApplyResolution(CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm, const char *value) {
  if (!value) {
    dm->dmPrintQuality = 0;
    return;
  }
  dm->dmPrintQuality = Low16(GetItemIndexByValue(kResolutionId, value));
  char code[256] = {};
  int x = 0;
  int y = 0;
  if (GetOptionCodeByChoice(cups, ppd, kResolutionId, value, code) &&
      ReadHWResolution(code, &x, &y)) {
    dm->dmPrintQuality = Low16(x);
    dm->dmYResolution = Low16(y);
    dm->dmFields |= DM_PRINTQUALITY | DM_YRESOLUTION;
  }
}

// ---- PPD handles ---------------------------------------------------------

// Fetches a fresh temporary copy of the queue's PPD, opens it and removes the
// copy at once, so that no copy outlives the opening.
ppd_file_t *OpenPpdCopy(CupsLibrary *cups, const char *printer) {
  const char *fetched = cups->cupsGetPPD(printer);
  if (!fetched) {
    return nullptr;
  }
  const std::string path = fetched;
  ppd_file_t *ppd = cups->ppdOpenFile(path.c_str());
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

struct FreeDeleter {
  void operator()(void *memory) const { std::free(memory); }
};

// ---- Printer-saved settings ----------------------------------------------

constexpr const char *kSavedAttr = "MivoAttrData";
constexpr std::size_t kMaxAttrValue = 80;
constexpr std::size_t kMaxJoined = 8191;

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
const char *SavedValue(const ppd_attr_t *attr) {
  const char *value = attr->value;
  if (!value) {
    return nullptr;
  }
  const std::size_t length = std::strlen(value);
  if (length > kMaxAttrValue) {
    const char *equals = std::strchr(value, '=');
    const std::string_view name(value, equals ? static_cast<std::size_t>(equals - value) : 0);
    Error_Log(kLogWarning, "%s %s \"%s\" has %zu characters, over %zu: passed over\n", kSavedAttr,
              LogSafe(attr->spec).c_str(), LogSafe(name).c_str(), length, kMaxAttrValue);
    return nullptr;
  }
  return value;
}

std::string PieceSpec(const char *keyword, int piece) {
  return std::string(keyword) + std::to_string(piece);
}

}  // namespace

// ---- Option catalogue ----------------------------------------------------

// clang-format off
constexpr MivoOption g_mivo_options[] = {
    {1,   "PageSize"},
    {6,   "MirrorImage"},
    {7,   "NegativeImage"},
    {8,   "Orientation"},
    {101, "MediaMethod"},
    {102, "PaperType"},
    {103, "MarkHeight"},
    {104, "MarkOffset"},
    {105, "PostAction"},
    {106, "Occurrence"},
    {107, "Interval"},
    {108, "FeedOffset"},
    {109, "VerticalOffset"},
    {150, "ColorOption"},
    {201, "PrintSpeed"},
    {202, "Darkness"},
    {203, "DirectBuffer"},
    {204, "StoredGraphics"},
    {205, "Resolution"},
    {206, "XResolution"},
    {207, "YResolution"},
    {301, "AdjustHoriaontal"},
    {302, "AdjustVertical"},
    {403, "FunctionCharacter"},
    {405, "StartJob"},
    {407, "StartLabel"},
    {409, "EndLabel"},
    {411, "EndJob"},
    {404, "LenStartJob"},
    {406, "LenStartLabel"},
    {408, "LenEndLabel"},
    {410, "LenEndJob"},
    {450, "OriStartJob"},
    {451, "OriStartLabel"},
    {452, "OriEndLabel"},
    {453, "OriEndJob"},
    {601, "OptionDisplayUnit"},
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
  if (id == kPrintSpeedId) {
    return ReadInt(value);
  }
  for (const ChoiceNumber &row : kChoiceNumbers) {
    if (row.id == id && Equal(row.choice, value)) {
      return row.number;
    }
  }
  return id == kResolutionId ? kOtherResolution : 0;
}

// ---- Applying options ----------------------------------------------------

thread_local float g_fCurPaperSizeWidth = 0.0f;
thread_local float g_fCurPaperSizeHeight = 0.0f;

void ResetCurrentPaperSize() {
  g_fCurPaperSizeWidth = 0.0f;
  g_fCurPaperSizeHeight = 0.0f;
}

short SetDevmodeFromOptions(CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm, int num_options,
                            cups_option_t *options) {
  if (!cups || !dm) {
    return 0;
  }
  short result = -1;

  // The job's choices are marked over the PPD defaults, so a choice the PPD
  // does not offer leaves the default marked.
  cups->ppdMarkDefaults(ppd);
  cups->cupsMarkOptions(ppd, num_options, options);

  dm->dmGapHeight = 8.64f;

  ppd_option_t **gathered = nullptr;
  const int count = GetPpdOptions(ppd, &gathered);
  const std::unique_ptr<ppd_option_t *, FreeDeleter> owned(gathered);
  for (int i = 0; i < count; ++i) {
    const ppd_choice_t *marked = cups->ppdFindMarkedChoice(ppd, gathered[i]->keyword);
    const int id = GetOptionIDByName(gathered[i]->keyword);
    if (marked && id != 0) {
      result = static_cast<short>(result & SetDevmodeFromOption(cups, ppd, dm, id, marked->choice));
    }
  }

  // Job options that are no PPD option (or one without a marked choice).
  for (int i = 0; i < num_options; ++i) {
    if (cups->ppdFindMarkedChoice(ppd, options[i].name)) {
      continue;
    }
    if (const MivoOption *row = GetOptionTypeByName(options[i].name)) {
      result = static_cast<short>(result &
                                  SetDevmodeFromOption(cups, ppd, dm, row->id, options[i].value));
    }
  }

  ApplyDevmodeLimits(dm);
  return result;
}

void ApplyDevmodeLimits(DEVMODE *dm) {
  // The limits follow the chosen page size.  0 - H rather than -H, so that no
  // page size gives +0 and never a "-0.000" in a command.
  const float width = g_fCurPaperSizeWidth;
  const float height = g_fCurPaperSizeHeight;
  dm->dmGapHeight = OnValidValue(dm->dmGapHeight, 0.0f, 72.0f);
  if (dm->dmMediaType == 0) {
    dm->dmGapOffset = OnValidValue(dm->dmGapOffset, 0.0f - height, height);
  } else if (dm->dmMediaType == 1) {
    dm->dmGapOffset = OnValidValue(dm->dmGapOffset, 0.0f, height);
  }
  dm->dmFeedOffset = OnValidValue(dm->dmFeedOffset, -72.0f, 72.0f);
  dm->dmVerticalOffset = OnValidValue(dm->dmVerticalOffset, -72.0f, 72.0f);
  dm->dmAdjustHorizontal = OnValidValue(dm->dmAdjustHorizontal, 0.0f, width);
  dm->dmAdjustVertical = OnValidValue(dm->dmAdjustVertical, 0.0f, height);
}

short SetDevmodeFromOption(CupsLibrary *cups, ppd_file_t *ppd, DEVMODE *dm, int id,
                           const char *value) {
  if (!dm) {
    return 0;
  }
  if (const NumberField *row = FindRow(kNumberFields, id)) {
    std::uint16_t number = row->absent;
    if (value) {
      number =
          Low16(row->reading == Reading::Choice ? GetItemIndexByValue(id, value) : ReadInt(value));
    }
    dm->*row->field = number;
    dm->dmFields |= row->bit;
    return -1;
  }
  if (const LengthField *row = FindRow(kLengthFields, id)) {
    dm->*row->field = ReadFloat(value);
    dm->dmFields |= row->bit;
    return -1;
  }
  if (const BlockField *row = FindRow(kBlockFields, id)) {
    if (value) {
      DecodeBlock(id, value, dm->*row->field);
    }
    dm->dmFields |= row->bit;
    return -1;
  }
  if (const BlockLengthField *row = FindRow(kBlockLengthFields, id)) {
    dm->*row->field = BlockLength(id, value);
    return -1;
  }

  switch (id) {
    case 1:
      dm->dmPaperSize =
          static_cast<std::int16_t>(value ? GetOptionIndexByChoice(cups, ppd, id, value) : -1);
      break;
    case 6:
      dm->dmMirrorImage = (value && !Equal(value, "False")) ? 1 : 0;
      dm->dmFields |= DM_MIRRORIMAGE;
      break;
    case 7:
      dm->dmNegativeImage = (value && !Equal(value, "False")) ? 1 : 0;
      dm->dmFields |= DM_NEGATIVEIMAGE;
      break;
    case 8: {
      const int orientation = ReadInt(value);
      dm->dmOrientation = Low16(orientation >= 1 && orientation <= 4 ? orientation : 1);
      dm->dmFields |= DM_ORIENTATION;
      break;
    }
    case kResolutionId:
      ApplyResolution(cups, ppd, dm, value);
      break;
    case 403:
      dm->dmFunctionCharacter = value ? value[0] : ' ';
      dm->dmFields |= DM_FUNCTIONCHARACTER;
      break;
    case 601:
      if (Equal(value, "AUTO")) {
        char language[128] = {};
        dm->dmMetric = Low16(SetMetricString(language, cups));
      } else if (value) {
        dm->dmMetric = Equal(value, "MM") ? 1 : 0;
      }
      break;
    default:
      // 206, 207 and anything outside the catalogue carry nothing.
      break;
  }
  return -1;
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

int GetOptionIndexByChoice(CupsLibrary *cups, ppd_file_t *ppd, int id, const char *choice) {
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

  if (id != 1) {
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
      g_fCurPaperSizeWidth = size->width;
      g_fCurPaperSizeHeight = size->length;
    }
  }
  return found;
}

short GetOptionCodeByChoice(CupsLibrary *cups, ppd_file_t *ppd, int id, const char *choice,
                            char *code) {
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
      Error_Log(kLogWarning, "%s \"%s\" has a code of %zu characters, only the first %zu are read\n", keyword,
                LogSafe(choice).c_str(), length, kMaxCode);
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

short bInitCupsOptions(PDEV *pdev, char **argv) {
  if (!pdev || !pdev->printer) {
    return 0;
  }
  CupsLibrary *cups = &pdev->cups;
  const char *copies = argv ? argv[4] : nullptr;
  const char *job_options = argv ? argv[5] : nullptr;

  // The job's own options, then the copy count of the command line over any
  // "copies" among them.
  pdev->num_options = 0;
  pdev->options = nullptr;
  pdev->num_options = cups->cupsParseOptions(job_options, pdev->num_options, &pdev->options);
  pdev->num_options = cups->cupsAddOption("copies", copies, pdev->num_options, &pdev->options);
  if (!cups->cupsGetOption("Collate", pdev->num_options, pdev->options)) {
    pdev->num_options = cups->cupsAddOption("Collate", "false", pdev->num_options, &pdev->options);
  }

  // Saved settings fill only what the job left open.
  {
    OptionList saved(cups);
    saved.count = GetPrinterOptions(pdev->printer, &saved.options, cups);
    for (int i = 0; i < saved.count; ++i) {
      const cups_option_t &setting = saved.options[i];
      if (IsUnsavedName(setting.name) ||
          cups->cupsGetOption(setting.name, pdev->num_options, pdev->options)) {
        continue;
      }
      pdev->num_options =
          cups->cupsAddOption(setting.name, setting.value, pdev->num_options, &pdev->options);
    }
  }

  short result = 0;
  DEVMODE &dm = pdev->dm;
  pdev->ppd = OpenPpdCopy(cups, pdev->printer);
  if (pdev->ppd) {
    result = SetDevmodeFromOptions(cups, pdev->ppd, &dm, pdev->num_options, pdev->options);
    dm.dmFields |= DM_FROMPPD;
    dm.dmCopies = Low16(ReadInt(copies));
  }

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
  return result;
}

int GetPrinterOptions(const char *printer, cups_option_t **options, CupsLibrary *cups) {
  if (!options || !cups) {
    return 0;
  }
  *options = nullptr;
  int count = 0;

  const PpdHandle ppd(cups, OpenPpdCopy(cups, printer));
  if (!ppd.get()) {
    return 0;
  }
  cups->ppdLocalize(ppd.get());
  cups->ppdMarkDefaults(ppd.get());

  // One "name=value" setting per attribute; a later one of the same name
  // replaces the earlier.
  for (ppd_attr_t *attr = cups->ppdFindAttr(ppd.get(), kSavedAttr, "Options"); attr;
       attr = cups->ppdFindNextAttr(ppd.get(), kSavedAttr, "Options")) {
    const char *value = SavedValue(attr);
    const char *equals = value ? std::strchr(value, '=') : nullptr;
    if (!equals) {
      continue;
    }
    const std::string name(value, static_cast<std::size_t>(equals - value));
    count = cups->cupsAddOption(name.c_str(), equals + 1, count, options);
  }

  for (const MivoOption &row : g_mivo_options) {
    if (std::find(std::begin(kCommandIds), std::end(kCommandIds), row.id) !=
        std::end(kCommandIds)) {
      GetPrinterOptionsCommand(options, cups, ppd.get(), row.name, &count);
    }
  }
  return count;
}

int GetPrinterOptionsCommand(cups_option_t **options, CupsLibrary *cups, ppd_file_t *ppd,
                             const char *keyword, int *num_options) {
  int count = num_options ? *num_options : 0;
  if (!ppd || !cups || !options || !keyword) {
    return count;
  }

  // Pieces 0, 1, 2 ... each searched for after the one before; the chain ends
  // at the first number not found.
  std::string joined;
  int piece = 0;
  for (ppd_attr_t *attr = cups->ppdFindAttr(ppd, kSavedAttr, PieceSpec(keyword, piece).c_str());
       attr; attr = cups->ppdFindNextAttr(ppd, kSavedAttr, PieceSpec(keyword, ++piece).c_str())) {
    const char *value = SavedValue(attr);
    const char *equals = value ? std::strchr(value, '=') : nullptr;
    if (!equals) {
      continue;
    }
    joined += equals + 1;
    if (joined.size() > kMaxJoined) {
      Error_Log(kLogWarning, "%s %s: the joined command is longer than %zu characters and is cut there\n",
                kSavedAttr, keyword, kMaxJoined);
      joined.resize(kMaxJoined);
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
