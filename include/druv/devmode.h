// The job settings record, the option catalogue, the judging of option
// values and the printer-saved settings of a PPD: what the printer
// application and the tools share with the filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <cups/cups.h>
#include <cups/ppd.h>

struct CupsLibrary;
namespace druv {
struct JobContext;
}

// Which settings were supplied.  Some writers emit a command only when the
// matching bit is set, so these are part of the output contract.
inline constexpr std::uint32_t DM_ORIENTATION = 0x1;
inline constexpr std::uint32_t DM_PAPERWIDTH = 0x2;
inline constexpr std::uint32_t DM_PAPERLENGTH = 0x4;
inline constexpr std::uint32_t DM_MIRRORIMAGE = 0x8;
inline constexpr std::uint32_t DM_NEGATIVEIMAGE = 0x10;
inline constexpr std::uint32_t DM_MEDIAMETHOD = 0x20;
inline constexpr std::uint32_t DM_MEDIATYPE = 0x40;
inline constexpr std::uint32_t DM_GAPHEIGHT = 0x80;
inline constexpr std::uint32_t DM_GAPOFFSET = 0x100;
inline constexpr std::uint32_t DM_POSTACTION = 0x200;
inline constexpr std::uint32_t DM_OCCURRENCE = 0x400;
inline constexpr std::uint32_t DM_CUTINTERVAL = 0x800;
inline constexpr std::uint32_t DM_FEEDOFFSET = 0x1000;
inline constexpr std::uint32_t DM_VERTICALOFFSET = 0x2000;
inline constexpr std::uint32_t DM_PRINTSPEED = 0x4000;
inline constexpr std::uint32_t DM_DARKNESS = 0x8000;
inline constexpr std::uint32_t DM_DIRECTBUFFER = 0x10000;
inline constexpr std::uint32_t DM_STOREDGRAPHICS = 0x20000;
inline constexpr std::uint32_t DM_ADJUSTHORIZONTAL = 0x40000;
inline constexpr std::uint32_t DM_ADJUSTVERTICAL = 0x80000;
inline constexpr std::uint32_t DM_CMDSTARTJOB = 0x100000;
inline constexpr std::uint32_t DM_CMDSTARTLABEL = 0x200000;
inline constexpr std::uint32_t DM_CMDENDLABEL = 0x400000;
inline constexpr std::uint32_t DM_CMDENDJOB = 0x800000;
inline constexpr std::uint32_t DM_FUNCTIONCHARACTER = 0x1000000;
inline constexpr std::uint32_t DM_PRINTQUALITY = 0x4000000;
inline constexpr std::uint32_t DM_YRESOLUTION = 0x8000000;
inline constexpr std::uint32_t DM_FROMPPD = 0x10000000;

// Size of every user command block and kept text, terminator included.
inline constexpr std::size_t DM_CMD_SIZE = 1024;

// Lengths are points (1/72 inch) as 32-bit floats; resolutions are dpi.
struct DEVMODE {
  std::uint32_t dmFields;
  std::uint16_t dmOrientation;
  std::int16_t dmPaperSize;
  float dmPaperLength;
  float dmPaperWidth;
  std::uint16_t dmMirrorImage;
  std::uint16_t dmNegativeImage;
  std::uint16_t dmMediaMethod;
  std::uint16_t dmMediaType;
  float dmGapHeight;
  float dmGapOffset;
  std::uint16_t dmPostAction;
  std::uint16_t dmOccurrence;
  std::uint16_t dmCutInterval;
  float dmFeedOffset;
  float dmVerticalOffset;
  std::uint16_t dmColorOption;
  std::uint16_t dmPrintSpeed;
  std::uint16_t dmDarkness;
  std::uint16_t dmDirectBuffer;
  std::uint16_t dmStoredGriphics;
  float dmAdjustHorizontal;
  float dmAdjustVertical;
  std::uint16_t dmCmdStartJobLength;
  std::uint16_t dmCmdStartLabelLength;
  std::uint16_t dmCmdEndLabelLength;
  std::uint16_t dmCmdEndJobLength;
  unsigned char dmCmdStartJob[DM_CMD_SIZE];
  unsigned char dmCmdStartLabel[DM_CMD_SIZE];
  unsigned char dmCmdEndLabel[DM_CMD_SIZE];
  unsigned char dmCmdEndJob[DM_CMD_SIZE];
  char dmFunctionCharacter;
  unsigned char dmOriStartJob[DM_CMD_SIZE];
  unsigned char dmOriStartLabel[DM_CMD_SIZE];
  unsigned char dmOriEndLabel[DM_CMD_SIZE];
  unsigned char dmOriEndJob[DM_CMD_SIZE];
  std::uint16_t dmMetric;
  std::uint16_t dmPrintQuality;
  std::uint16_t dmYResolution;
  std::uint16_t dmCopies;
  std::uint16_t dmDocPages;
  std::uint16_t dmCollate;
};

// ---- Option catalogue ----------------------------------------------------

// The identifiers of the catalogue keywords.
enum OptionId : int {
  kOptPageSize = 1,
  kOptMirrorImage = 6,
  kOptNegativeImage = 7,
  kOptOrientation = 8,
  kOptMediaMethod = 101,
  kOptPaperType = 102,
  kOptMarkHeight = 103,
  kOptMarkOffset = 104,
  kOptPostAction = 105,
  kOptOccurrence = 106,
  kOptInterval = 107,
  kOptFeedOffset = 108,
  kOptVerticalOffset = 109,
  kOptColorOption = 150,
  kOptPrintSpeed = 201,
  kOptDarkness = 202,
  kOptDirectBuffer = 203,
  kOptStoredGraphics = 204,
  kOptResolution = 205,
  kOptXResolution = 206,
  kOptYResolution = 207,
  kOptAdjustHorizontal = 301,
  kOptAdjustVertical = 302,
  kOptFunctionCharacter = 403,
  kOptLenStartJob = 404,
  kOptStartJob = 405,
  kOptLenStartLabel = 406,
  kOptStartLabel = 407,
  kOptLenEndLabel = 408,
  kOptEndLabel = 409,
  kOptLenEndJob = 410,
  kOptEndJob = 411,
  kOptOriStartJob = 450,
  kOptOriStartLabel = 451,
  kOptOriEndLabel = 452,
  kOptOriEndJob = 453,
  kOptDisplayUnit = 601,
};

struct MivoOption {
  int id;
  const char *name;
};

extern const MivoOption g_mivo_options[];
extern const int g_mivo_options_num;

// Other spellings that name a catalogue row: the keyword's own misspelling
// is kept, and the word as written is taken too.
struct SecondSpelling {
  const char *name;
  OptionId id;
};
inline constexpr SecondSpelling kSecondSpellings[] = {
    {"AdjustHorizontal", kOptAdjustHorizontal},
};

// The row of a keyword or of its second spelling.
const MivoOption *GetOptionTypeByName(const char *name);
int GetOptionIDByName(const char *name);
short get_option_name_byID(char *buffer, int id);
int GetItemIndexByValue(int id, const char *value);

// The printer commands a job can carry: the four blocks, their lengths and
// the kept texts.  A job's own are taken only on a queue whose PPD says
// "*DRUVJobCommands: True".
bool IsCommandOptionId(int id);
inline constexpr const char *kJobCommandsAttr = "DRUVJobCommands";

// ---- Judging values ------------------------------------------------------

// What a value is judged against: the choices of the PPD option of that
// keyword (null: the catalogue's own choice names and ranges), and the label
// that the page-dependent lengths must fit.
struct ValueContext {
  const ppd_option_t *choices = nullptr;
  float width = 0.0f;
  float height = 0.0f;
  int media_type = 0;
};

// What is wrong with a value of an option, in the words the filter's
// warnings and druv-settings use ("Darkness \"99\" is outside 0..15"), or
// empty when nothing is.  The value is shown made safe for a log line.
std::string JudgeOptionValue(int id, const char *value, const ValueContext &context = {});

// ---- Printer-saved settings ----------------------------------------------

inline constexpr const char *kSavedSettingsKeyword = "MivoAttrData";
inline constexpr const char *kSavedOptionsSpec = "Options";
// The longest attribute value that is taken; a longer one is passed over.
inline constexpr std::size_t kMaxSavedValue = 80;
// A joined command text is cut at this many characters.
inline constexpr std::size_t kMaxJoinedCommand = 8191;
// The options whose saved values come in numbered pieces, in catalogue order.
inline constexpr OptionId kPiecedOptionIds[] = {kOptStartJob,    kOptStartLabel,  kOptEndLabel,
                                                kOptEndJob,      kOptOriStartJob, kOptOriStartLabel,
                                                kOptOriEndLabel, kOptOriEndJob};

// The saved settings of an open PPD as one option list: every "Options"
// attribute in file order (a later name replacing an earlier one), then the
// joined pieces of each command keyword.  Values over kMaxSavedValue are
// passed over with a warning in the job's log and, when passed_over is
// given, listed there.  Returns the count; the list is the caller's
// (cupsFreeOptions).
int CollectSavedSettings(druv::JobContext &job, CupsLibrary *cups, ppd_file_t *ppd,
                         cups_option_t **options, std::vector<std::string> *passed_over = nullptr);
// Whether the PPD lets jobs carry their own printer commands.
bool JobCommandsAllowed(CupsLibrary *cups, ppd_file_t *ppd);
