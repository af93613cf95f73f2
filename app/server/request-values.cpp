#include "server/request-values.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "druv/debug.h"
#include "printers/saved-sizes.h"
#include "printers/vendor-attributes.h"

namespace druvapp {
namespace {

// One tenth of an inch per second in PAPPL's hundredths of a millimetre.
constexpr int kSpeedStep = 254;
constexpr int kTearOffsetLimit = 2540;

std::string ValueText(ipp_attribute_t *attr) {
  char text[256];
  ippAttributeString(attr, text, sizeof text);
  return Error_Safe_Text(text, 60);
}

bool OneOf(const char *value, std::initializer_list<const char *> keywords) {
  for (const char *keyword : keywords) {
    if (value && std::strcmp(value, keyword) == 0) {
      return true;
    }
  }
  return false;
}

bool IsInteger(ipp_attribute_t *attr, int min, int max) {
  return ippGetCount(attr) == 1 && ippGetValueTag(attr) == IPP_TAG_INTEGER &&
         ippGetInteger(attr, 0) >= min && ippGetInteger(attr, 0) <= max;
}

bool IsKeyword(ipp_attribute_t *attr, std::initializer_list<const char *> keywords) {
  const ipp_tag_t tag = ippGetValueTag(attr);
  return ippGetCount(attr) == 1 && (tag == IPP_TAG_KEYWORD || tag == IPP_TAG_NAME) &&
         OneOf(ippGetString(attr, 0, nullptr), keywords);
}

// What is wrong with one size name, in words a user can act on; empty when
// it is a size of the model or a custom size that fits.
// A printer's request may name a size of the user's own, which is then
// saved; a job one of the saved sizes.
struct SizeContext {
  const std::vector<std::string> &saved;
  bool printer_op;
};

std::string MediaNameProblem(const Model &model, const SizeContext &sizes, const char *name) {
  if (FindSize(model, name)) {
    return {};
  }
  const std::string named = SavedSizeName(name);
  if (!named.empty() && !sizes.printer_op &&
      std::find(sizes.saved.begin(), sizes.saved.end(), named) != sizes.saved.end()) {
    return {};
  }
  const bool parsed = std::strncmp(name, "custom_", 7) == 0 || (sizes.printer_op && !named.empty());
  const pwg_media_t *pwg = parsed ? pwgMediaForPWG(name) : nullptr;
  if (!pwg) {
    return "not a label size of this printer: choose one of its media-supported sizes or a "
           "custom size such as custom_58x40mm_58x40mm";
  }
  return SizeProblem(model, InInches(name), pwg->width, pwg->length);
}

// PAPPL 1.3.1 reads a media-col's members (papplJobCreatePrintOptions,
// _papplMediaColImport) as strings and numbers whatever their syntax: a
// member without a value or an integer for a keyword gives it NULL, which
// it copies, and the server ends.  Such a member is refused wherever it
// appears, in every collection (the Requests tests of bad media members,
// for jobs and for a printer's defaults, end the server without it; no
// upstream fix is known).
enum class Syntax { kKeyword, kText, kUri, kInteger, kDimension, kCollection };

struct MemberRule {
  std::string_view name;
  Syntax syntax;
};

// clang-format off
constexpr MemberRule kMemberRules[] = {
    {"media-col", Syntax::kCollection},       {"media-size", Syntax::kCollection},
    {"x-dimension", Syntax::kDimension},      {"y-dimension", Syntax::kDimension},
    {"media", Syntax::kKeyword},              {"media-size-name", Syntax::kKeyword},
    {"media-type", Syntax::kKeyword},         {"media-source", Syntax::kKeyword},
    {"media-tracking", Syntax::kKeyword},     {"media-color", Syntax::kKeyword},
    {"media-bottom-margin", Syntax::kInteger}, {"media-left-margin", Syntax::kInteger},
    {"media-right-margin", Syntax::kInteger}, {"media-top-margin", Syntax::kInteger},
    {"media-left-offset", Syntax::kInteger},  {"media-top-offset", Syntax::kInteger},
    {"contact-name", Syntax::kText},          {"contact-uri", Syntax::kUri},
    {"contact-vcard", Syntax::kText},
};
// clang-format on

bool TagFits(Syntax syntax, ipp_tag_t tag) {
  switch (syntax) {
    case Syntax::kKeyword:
      return tag == IPP_TAG_KEYWORD || tag == IPP_TAG_NAME;
    case Syntax::kText:
      return tag == IPP_TAG_TEXT || tag == IPP_TAG_NAME || tag == IPP_TAG_TEXTLANG ||
             tag == IPP_TAG_NAMELANG;
    case Syntax::kUri:
      return tag == IPP_TAG_URI;
    case Syntax::kInteger:
      return tag == IPP_TAG_INTEGER;
    case Syntax::kDimension:
      return tag == IPP_TAG_INTEGER || tag == IPP_TAG_RANGE;
    case Syntax::kCollection:
      return tag == IPP_TAG_BEGIN_COLLECTION;
  }
  return false;
}

bool OutOfBand(ipp_tag_t tag) { return tag >= IPP_TAG_UNSUPPORTED_VALUE && tag < IPP_TAG_INTEGER; }

// Values libcups reads and writes alike.  It reads a value of a tag IPP
// does not define (0x40, 0x43, ...) as bytes and writes one of some of them
// as a string, by a NULL text where there were no bytes; and it leaves a
// member's name without its value as a string of no text.  Either ended
// the server as it wrote the answer or the job's saved attributes.
bool StringsPresent(ipp_attribute_t *attr) {
  const ipp_tag_t tag = ippGetValueTag(attr);
  switch (tag) {
    case IPP_TAG_INTEGER:
    case IPP_TAG_BOOLEAN:
    case IPP_TAG_ENUM:
    case IPP_TAG_STRING:
    case IPP_TAG_DATE:
    case IPP_TAG_RESOLUTION:
    case IPP_TAG_RANGE:
    case IPP_TAG_BEGIN_COLLECTION:
      return true;
    case IPP_TAG_TEXTLANG:
    case IPP_TAG_NAMELANG:
    case IPP_TAG_TEXT:
    case IPP_TAG_NAME:
    case IPP_TAG_KEYWORD:
    case IPP_TAG_URI:
    case IPP_TAG_URISCHEME:
    case IPP_TAG_CHARSET:
    case IPP_TAG_LANGUAGE:
    case IPP_TAG_MIMETYPE:
      for (int i = 0; i < ippGetCount(attr); ++i) {
        if (!ippGetString(attr, i, nullptr)) {
          return false;
        }
      }
      return true;
    default:
      return OutOfBand(tag);
  }
}

// Every member of the collection, at every depth: of its syntax where PAPPL
// reads it, and never without a value.  The nesting is bounded where the
// request is read (pappl13/ipp-nesting.h); *why names the first member that is not.
bool MembersFit(ipp_t *col, std::string *why) {
  for (ipp_attribute_t *member = ippFirstAttribute(col); member; member = ippNextAttribute(col)) {
    const char *name = ippGetName(member);
    const ipp_tag_t tag = ippGetValueTag(member);
    const std::string_view named = name ? name : "";
    const MemberRule *rule = nullptr;
    for (const MemberRule &candidate : kMemberRules) {
      if (candidate.name == named) {
        rule = &candidate;
      }
    }
    if (!name || OutOfBand(tag) || !StringsPresent(member) ||
        (rule && (ippGetCount(member) != 1 || !TagFits(rule->syntax, tag)))) {
      *why = std::string("member ") + (name ? name : "without a name");
      return false;
    }
    if (named == "media-size" &&
        (!ippFindAttribute(ippGetCollection(member, 0), "x-dimension", IPP_TAG_ZERO) ||
         !ippFindAttribute(ippGetCollection(member, 0), "y-dimension", IPP_TAG_ZERO))) {
      *why = "member media-size without both dimensions";
      return false;
    }
    for (int i = 0; tag == IPP_TAG_BEGIN_COLLECTION && i < ippGetCount(member); ++i) {
      if (!MembersFit(ippGetCollection(member, i), why)) {
        return false;
      }
    }
  }
  return true;
}

// Each collection value of the attribute.
bool CollectionsFit(ipp_attribute_t *attr, std::string *why) {
  for (int i = 0; ippGetValueTag(attr) == IPP_TAG_BEGIN_COLLECTION && i < ippGetCount(attr); ++i) {
    if (!MembersFit(ippGetCollection(attr, i), why)) {
      return false;
    }
  }
  return true;
}

// A member naming one of the printer's own choices, when present.
bool ChoiceFits(ipp_t *col, const char *name, std::initializer_list<const char *> choices) {
  ipp_attribute_t *member = ippFindAttribute(col, name, IPP_TAG_ZERO);
  return !member || OneOf(ippGetString(member, 0, nullptr), choices);
}

// The same for one media-col value: *shown says what the user gave.
std::string MediaColProblem(const Model &model, const SizeContext &sizes, ipp_t *col,
                            std::string *shown) {
  if (!ChoiceFits(col, "media-type", {"labels", "continuous", "black-mark"})) {
    return "media-type must be labels, continuous or black-mark";
  }
  if (!ChoiceFits(col, "media-tracking", {"gap", "mark", "continuous"})) {
    return "media-tracking must be gap, mark or continuous";
  }
  if (!ChoiceFits(col, "media-source", {"main-roll", "auto"})) {
    return "media-source must be main-roll or auto";
  }
  if (ipp_attribute_t *name = ippFindAttribute(col, "media-size-name", IPP_TAG_ZERO)) {
    const char *text = ippGetString(name, 0, nullptr);
    *shown = "\"" + Error_Safe_Text(text ? text : "", 64) + "\"";
    return text ? MediaNameProblem(model, sizes, text) : "media-size-name takes a size name";
  }
  if (ipp_attribute_t *size = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION)) {
    ipp_t *dims = ippGetCollection(size, 0);
    ipp_attribute_t *x = ippFindAttribute(dims, "x-dimension", IPP_TAG_INTEGER);
    ipp_attribute_t *y = ippFindAttribute(dims, "y-dimension", IPP_TAG_INTEGER);
    if (!x || !y) {
      return "media-size takes an x-dimension and a y-dimension (1/100 mm)";
    }
    return SizeProblem(model, false, ippGetInteger(x, 0), ippGetInteger(y, 0));
  }
  return {};
}

// The label size attributes of a job (media, media-col) or of a printer
// (their defaults, the ready sizes).
bool SizeAttribute(bool job, std::string_view name) {
  return job ? name == "media" || name == "media-col"
             : name == "media-default" || name == "media-col-default" || name == "media-ready" ||
                   name == "media-col-ready";
}

// What is wrong with a label size attribute, or empty.
std::string MediaProblem(const Model &model, const SizeContext &sizes, std::string_view name,
                         ipp_attribute_t *attr) {
  const bool ready = name == "media-ready" || name == "media-col-ready";
  const bool col = name == "media-col" || name == "media-col-default" || name == "media-col-ready";
  const std::string field(name);
  const int count = ippGetCount(attr);
  if (count < 1 || (!ready && count != 1) || count > 1 + kMaxSizesAtHand) {
    return "The " + field + " attribute takes " +
           (ready ? "from 1 to " + std::to_string(1 + kMaxSizesAtHand) + " sizes" : "one size");
  }
  const ipp_tag_t tag = ippGetValueTag(attr);
  if (tag != (col ? IPP_TAG_BEGIN_COLLECTION : IPP_TAG_KEYWORD) && (col || tag != IPP_TAG_NAME)) {
    return "The " + field + " attribute takes " + (col ? "a collection" : "a size name");
  }
  for (int i = 0; i < count; ++i) {
    std::string shown;
    std::string problem;
    if (col) {
      problem = MediaColProblem(model, sizes, ippGetCollection(attr, i), &shown);
    } else {
      const char *value = ippGetString(attr, i, nullptr);
      shown = "\"" + Error_Safe_Text(value ? value : "", 64) + "\"";
      problem = MediaNameProblem(model, sizes, value ? value : "");
    }
    if (!problem.empty()) {
      return "Unsupported " + field + (shown.empty() ? "" : " value " + shown) + ": " + problem;
    }
  }
  return {};
}

// A media-col that names its size, by name or by its dimensions.
bool NamesSize(ipp_attribute_t *attr) {
  ipp_t *col = ippGetCollection(attr, 0);
  return col && (ippFindAttribute(col, "media-size-name", IPP_TAG_ZERO) ||
                 ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION));
}

bool VendorFits(const VendorAttribute &vendor, ipp_attribute_t *attr) {
  const ipp_tag_t tag = ippGetValueTag(attr);
  const bool typed = (vendor.kind == VendorAttribute::kKeyword &&
                      (tag == IPP_TAG_KEYWORD || tag == IPP_TAG_NAME)) ||
                     (vendor.kind == VendorAttribute::kInteger && tag == IPP_TAG_INTEGER) ||
                     (vendor.kind == VendorAttribute::kBoolean && tag == IPP_TAG_BOOLEAN);
  return ippGetCount(attr) == 1 && typed && VendorValueValid(vendor, ValueText(attr));
}

bool ResolutionFits(const Model &model, ipp_attribute_t *attr) {
  if (ippGetCount(attr) != 1 || ippGetValueTag(attr) != IPP_TAG_RESOLUTION) {
    return false;
  }
  // The units are the client's byte: read as a number, never as the enum
  // (a value outside it, 203 say, is undefined as ipp_res_t).
  ipp_res_t units_as_read{};
  int y = 0;
  const int x = ippGetResolution(attr, 0, &y, &units_as_read);
  int units = 0;
  static_assert(sizeof units == sizeof units_as_read);
  std::memcpy(&units, &units_as_read, sizeof units);
  return units == IPP_RES_PER_INCH && x == model.dpi && y == model.dpi;
}

// The holds PAPPL advertises in job-hold-until-supported.  PAPPL 1.3.1
// checks a job's against a list it never finds (it looks for
// "job-hold-until" among the printer's attributes), so another keyword was
// taken and the job held for ever, a hold nothing releases; refused here
// as every other value (UserTest.BadJobValuesAreRefusedBeforeAJobIsMade
// fails without it; no upstream fix known).
constexpr const char *kHoldsUntil[] = {"day-time", "evening",      "indefinite",  "night",
                                       "no-hold",  "second-shift", "third-shift", "weekend"};

bool IsHoldUntil(ipp_attribute_t *attr) {
  return ippGetCount(attr) == 1 && ippGetValueTag(attr) == IPP_TAG_KEYWORD &&
         std::any_of(std::begin(kHoldsUntil), std::end(kHoldsUntil), [&](const char *keyword) {
           return std::strcmp(ippGetString(attr, 0, nullptr), keyword) == 0;
         });
}

bool IsEnum(ipp_attribute_t *attr, int min, int max) {
  return ippGetCount(attr) == 1 && ippGetValueTag(attr) == IPP_TAG_ENUM &&
         ippGetInteger(attr, 0) >= min && ippGetInteger(attr, 0) <= max;
}

// What a job value or a default (its name without "-default") must be;
// true when the value is fine or the attribute is none of these.
bool CommonValueFits(const Model &model, std::string_view name, ipp_attribute_t *attr) {
  if (name.substr(0, 5) == "druv-") {
    const VendorAttribute *vendor = FindVendorAttribute(std::string(name));
    return vendor && VendorFits(*vendor, attr);
  }
  if (name == "print-speed") {
    return IsInteger(attr, model.speeds.front() * kSpeedStep, model.speeds.back() * kSpeedStep);
  }
  if (name == "printer-resolution") {
    return ResolutionFits(model, attr);
  }
  if (name == "print-color-mode") {
    return IsKeyword(attr, {"auto", "auto-monochrome", "bi-level", "monochrome"});
  }
  if (name == "sides") {
    // PAPPL 1.3 refuses another side at Validate-Job but takes the job at
    // Print-Job, printing it one-sided: both refuse it here.
    return IsKeyword(attr, {"one-sided"});
  }
  if (name == "print-scaling") {
    return IsKeyword(attr, {"auto", "auto-fit", "fill", "fit", "none"});
  }
  if (name == "print-darkness") {
    return IsInteger(attr, -100, 100);
  }
  if (name == "orientation-requested") {
    return IsEnum(attr, IPP_ORIENT_PORTRAIT, IPP_ORIENT_NONE);
  }
  if (name == "print-quality") {
    return IsEnum(attr, IPP_QUALITY_DRAFT, IPP_QUALITY_HIGH);
  }
  if (name == "job-hold-until") {
    return IsHoldUntil(attr);
  }
  return true;
}

bool PrinterValueFits(const Model &model, std::string_view name, ipp_attribute_t *attr) {
  if (name == "label-mode-configured") {
    return IsKeyword(attr, {"tear-off", "peel-off", "cutter", "rewind"});
  }
  if (name == "label-tear-offset-configured") {
    return IsInteger(attr, -kTearOffsetLimit, kTearOffsetLimit);
  }
  if (name == "printer-darkness-configured") {
    return IsInteger(attr, 0, 100);
  }
  for (const std::string_view suffix : {std::string_view("-default"), std::string_view("-ready")}) {
    if (const std::string_view base = WithoutSuffix(name, suffix); base.size() != name.size()) {
      return CommonValueFits(model, base, attr);
    }
  }
  return true;
}

std::string Millimetres(double hmm) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", hmm / 100.0);
  std::string value = text;
  value.erase(value.find_last_not_of('0') + 1);
  if (value.back() == '.') {
    value.pop_back();
  }
  return value;
}

// What a refused value should have been, in the user's units as well as
// IPP's: ": it must be -2540 to 2540 (-25.4 to 25.4 mm)".
std::string Allowed(const Model &model, std::string_view name, ipp_attribute_t *attr) {
  const bool integer = ippGetValueTag(attr) == IPP_TAG_INTEGER && ippGetCount(attr) == 1;
  return AllowedValues(model, name,
                       integer ? std::optional<int>(ippGetInteger(attr, 0)) : std::nullopt);
}

}  // namespace

std::string AllowedValues(const Model &model, std::string_view name, std::optional<int> given) {
  name = WithoutSuffix(name);
  const auto range = [](int min, int max) {
    return ": it must be " + std::to_string(min) + " to " + std::to_string(max);
  };
  const auto lengths = [&](int min, int max) {
    return (given ? " (" + Millimetres(*given) + " mm)" : std::string()) + range(min, max) +
           " hundredths of a millimetre (" + Millimetres(min) + " to " + Millimetres(max) + " mm)";
  };
  if (name == "label-tear-offset-configured") {
    return lengths(-kTearOffsetLimit, kTearOffsetLimit);
  }
  if (name == "print-speed") {
    const int min = model.speeds.front() * kSpeedStep;
    const int max = model.speeds.back() * kSpeedStep;
    char text[96];
    std::snprintf(text, sizeof text, " hundredths of a millimetre per second (%g to %g in/s)",
                  min / 2540.0, max / 2540.0);
    return range(min, max) + text;
  }
  if (name == "printer-darkness-configured") {
    return range(0, 100) + " %";
  }
  if (name == "print-darkness") {
    return range(-100, 100);
  }
  if (name == "job-hold-until") {
    std::string list;
    for (const char *keyword : kHoldsUntil) {
      list += (list.empty() ? "" : ", ") + std::string(keyword);
    }
    return ": it must be one of " + list;
  }
  const VendorAttribute *vendor =
      name.substr(0, 5) == "druv-" ? FindVendorAttribute(std::string(name)) : nullptr;
  if (!vendor) {
    return {};
  }
  switch (vendor->kind) {
    case VendorAttribute::kInteger:
      return name == "druv-cut-interval" ? range(vendor->min, vendor->max)
                                         : lengths(vendor->min, vendor->max);
    case VendorAttribute::kBoolean:
      return ": it must be true or false";
    case VendorAttribute::kKeyword: {
      std::string list;
      for (const auto &[keyword, choice] : vendor->keywords) {
        list += (list.empty() ? "" : ", ") + std::string(keyword);
      }
      return ": it must be one of " + list;
    }
  }
  return {};
}

namespace {

// A job's name and user go into the saved state one line each: a line
// feed in them would start lines of the client's own there (a printer's
// device, say) that the next start reads back.
bool HoldsControl(ipp_attribute_t *attr) {
  for (int i = 0; i < ippGetCount(attr); ++i) {
    for (const char *c = ippGetString(attr, i, nullptr); c && *c; ++c) {
      const auto byte = static_cast<unsigned char>(*c);
      if (byte < 0x20 || byte == 0x7f) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool IsJobOperation(int op) {
  return op == IPP_OP_PRINT_JOB || op == IPP_OP_VALIDATE_JOB || op == IPP_OP_CREATE_JOB ||
         op == IPP_OP_SEND_DOCUMENT;
}

int OperationOf(ipp_t *request) { return static_cast<int>(ippGetOperation(request)); }

bool EchoedAsItCame(ipp_attribute_t *attr) {
  return ippGetName(attr) && ippGetValueTag(attr) != IPP_TAG_BEGIN_COLLECTION &&
         StringsPresent(attr);
}

std::vector<Refusal> RefusedCollections(ipp_t *request) {
  std::vector<Refusal> refused;
  for (ipp_attribute_t *attr = ippFirstAttribute(request); attr; attr = ippNextAttribute(request)) {
    const char *name = ippGetName(attr);
    if (!StringsPresent(attr)) {
      refused.push_back({attr, std::string("Unsupported ") + (name ? name : "attribute") +
                                   " value: of no syntax IPP has"});
    } else if (std::string why; !CollectionsFit(attr, &why)) {
      refused.push_back(
          {attr, std::string("Unsupported ") + (name ? name : "collection") + " value: " + why});
    }
  }
  return refused;
}

std::vector<Refusal> RefusedValues(ipp_t *request, const Model &model,
                                   const std::vector<std::string> &saved) {
  const bool job = IsJobOperation(OperationOf(request));
  const SizeContext sizes{saved, !job};
  std::vector<Refusal> refused;
  for (ipp_attribute_t *attr = ippFirstAttribute(request); attr; attr = ippNextAttribute(request)) {
    const char *name = ippGetName(attr);
    if (job && name && ippGetGroupTag(attr) == IPP_TAG_OPERATION && HoldsControl(attr) &&
        (std::strcmp(name, "job-name") == 0 || std::strcmp(name, "requesting-user-name") == 0 ||
         std::strcmp(name, "document-name") == 0)) {
      refused.push_back({attr, std::string("The ") + name + " value holds control characters"});
      continue;
    }
    // A format of another syntax: Print-Job judged the document by its
    // bytes, Validate-Job (without one) refused the value; both refuse it.
    if (job && name && ippGetGroupTag(attr) == IPP_TAG_OPERATION &&
        std::strcmp(name, "document-format") == 0 &&
        (ippGetCount(attr) != 1 || ippGetValueTag(attr) != IPP_TAG_MIMETYPE)) {
      refused.push_back({attr, "Unsupported document-format value \"" + ValueText(attr) + "\""});
      continue;
    }
    // PAPPL's own "modify" sends media-default in the job group.
    const ipp_tag_t group = ippGetGroupTag(attr);
    if (!name || (group != IPP_TAG_JOB && (job || group != IPP_TAG_PRINTER))) {
      continue;
    }
    if (SizeAttribute(job, name)) {
      if (std::string problem = MediaProblem(model, sizes, name, attr); !problem.empty()) {
        refused.push_back({attr, std::move(problem)});
      }
      continue;
    }
    const bool fits =
        job ? CommonValueFits(model, name, attr) : PrinterValueFits(model, name, attr);
    if (!fits) {
      refused.push_back({attr, std::string("Unsupported ") + name + " value \"" + ValueText(attr) +
                                   "\"" + Allowed(model, name, attr)});
    }
  }
  return refused;
}

void CustomMediaToMediaCol(ipp_t *request) {
  ipp_attribute_t *media = ippFindAttribute(request, "media", IPP_TAG_ZERO);
  const char *name = media ? ippGetString(media, 0, nullptr) : nullptr;
  if (!name || std::strncmp(name, "custom_", 7) != 0 ||
      ippFindAttribute(request, "media-col", IPP_TAG_ZERO)) {
    return;
  }
  const pwg_media_t *pwg = pwgMediaForPWG(name);
  if (!pwg) {
    return;
  }
  ipp_t *size = ippNew();
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", pwg->width);
  ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension", pwg->length);
  ipp_t *col = ippNew();
  ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
  ippAddCollection(request, ippGetGroupTag(media), "media-col", col);
  ippDelete(size);
  ippDelete(col);
  ippDeleteAttribute(request, media);
}

// A size name, the earlier one put right; false when it is not one.
bool RenameSize(const Model &model, ipp_t *holder, ipp_attribute_t *attr) {
  const char *name = attr && ippGetCount(attr) == 1 ? ippGetString(attr, 0, nullptr) : nullptr;
  const LabelSize *size = name ? FindSize(model, name) : nullptr;
  if (!size || size->pwg_name == name) {
    return false;
  }
  ippSetString(holder, &attr, 0, size->pwg_name.c_str());
  return true;
}

void MediaAliasesToNames(ipp_t *request, const Model &model) {
  for (const char *name : {"media", "media-default"}) {
    RenameSize(model, request, ippFindAttribute(request, name, IPP_TAG_ZERO));
  }
  for (const char *name : {"media-col", "media-col-default"}) {
    ipp_attribute_t *col = ippFindAttribute(request, name, IPP_TAG_BEGIN_COLLECTION);
    if (ipp_t *media = col ? ippGetCollection(col, 0) : nullptr) {
      RenameSize(model, media, ippFindAttribute(media, "media-size-name", IPP_TAG_ZERO));
    }
  }
}

bool TakeTearOffset(ipp_t *request, int *hmm) {
  ipp_attribute_t *attr =
      ippFindAttribute(request, "label-tear-offset-configured", IPP_TAG_INTEGER);
  if (!attr || ippGetGroupTag(attr) != IPP_TAG_PRINTER) {
    return false;
  }
  *hmm = ippGetInteger(attr, 0);
  ippDeleteAttribute(request, attr);
  return true;
}

std::string OverrideMediaProblem(const Model &model, ipp_attribute_t *attr,
                                 const std::vector<std::string> &saved) {
  const std::string name = ippGetName(attr) ? ippGetName(attr) : "";
  if (name == "media-col" && ippGetValueTag(attr) == IPP_TAG_BEGIN_COLLECTION && !NamesSize(attr)) {
    return "Unsupported overrides media-col: it names its size (media-size-name or media-size)";
  }
  const std::string problem = MediaProblem(model, SizeContext{saved, false}, name, attr);
  return problem.empty() ? problem : "In overrides: " + problem;
}

}  // namespace druvapp
