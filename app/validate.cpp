#include "validate.h"

#include <cstring>
#include <string_view>

#include "druv/debug.h"
#include "vendor.h"

namespace druvapp {
namespace {

// One tenth of an inch per second in PAPPL's hundredths of a millimetre.
constexpr int kSpeedStep = 254;
// One inch either way: 2540 hundredths of a millimetre are 25.4 mm.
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

// Exactly one value is wanted: a list of integers is refused even when its first lies in the
// range. Both bounds count as inside.
bool IsInteger(ipp_attribute_t *attr, int min, int max) {
  return ippGetCount(attr) == 1 && ippGetValueTag(attr) == IPP_TAG_INTEGER &&
         ippGetInteger(attr, 0) >= min && ippGetInteger(attr, 0) <= max;
}

bool IsKeyword(ipp_attribute_t *attr, std::initializer_list<const char *> keywords) {
  const ipp_tag_t tag = ippGetValueTag(attr);
  return ippGetCount(attr) == 1 && (tag == IPP_TAG_KEYWORD || tag == IPP_TAG_NAME) &&
         OneOf(ippGetString(attr, 0, nullptr), keywords);
}

bool SizeFits(const Model &model, int width, int length) {
  return width >= model.min_width && width <= model.max_width && length >= model.min_length &&
         length <= model.max_length;
}

// A size name of the model's list, or a custom size within its range.
bool MediaNameFits(const Model &model, const char *name) {
  if (!name) {
    return false;
  }
  if (FindSize(model, name)) {
    return true;
  }
  // pwgMediaForPWG also knows standard names such as iso_a4_210x297mm. Without this test one of
  // those could pass on its measurements alone, although the model's list lacks it.
  if (std::strncmp(name, "custom_", 7) != 0) {
    return false;
  }
  const pwg_media_t *pwg = pwgMediaForPWG(name);
  // custom_3x1.5in_3x1.5in gives 7620 by 3810, compared with the model's limits in the same unit.
  return pwg && SizeFits(model, pwg->width, pwg->length);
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
// request is read (ippwire.h); *why names the first member that is not.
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

bool MediaColFits(const Model &model, ipp_attribute_t *attr) {
  std::string why;
  if (ippGetCount(attr) != 1 || ippGetValueTag(attr) != IPP_TAG_BEGIN_COLLECTION ||
      !CollectionsFit(attr, &why)) {
    return false;
  }
  ipp_t *col = ippGetCollection(attr, 0);
  if (!ChoiceFits(col, "media-type", {"labels", "continuous", "black-mark"}) ||
      !ChoiceFits(col, "media-tracking", {"gap", "mark", "continuous"}) ||
      !ChoiceFits(col, "media-source", {"main-roll", "auto"})) {
    return false;
  }
  if (ipp_attribute_t *name = ippFindAttribute(col, "media-size-name", IPP_TAG_ZERO)) {
    return MediaNameFits(model, ippGetString(name, 0, nullptr));
  }
  if (ipp_attribute_t *size = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION)) {
    ipp_t *dims = ippGetCollection(size, 0);
    ipp_attribute_t *x = ippFindAttribute(dims, "x-dimension", IPP_TAG_INTEGER);
    ipp_attribute_t *y = ippFindAttribute(dims, "y-dimension", IPP_TAG_INTEGER);
    return x && y && SizeFits(model, ippGetInteger(x, 0), ippGetInteger(y, 0));
  }
  return true;
}

// The tag is tested besides the text because ValueText loses the type: a keyword "true" would
// otherwise pass for a boolean.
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
  if (name == "media") {
    return ippGetCount(attr) == 1 && MediaNameFits(model, ippGetString(attr, 0, nullptr));
  }
  if (name == "media-col") {
    return MediaColFits(model, attr);
  }
  if (name == "orientation-requested") {
    return IsEnum(attr, IPP_ORIENT_PORTRAIT, IPP_ORIENT_NONE);
  }
  if (name == "print-quality") {
    return IsEnum(attr, IPP_QUALITY_DRAFT, IPP_QUALITY_HIGH);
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
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      return CommonValueFits(model, name.substr(0, name.size() - suffix.size()), attr);
    }
  }
  return true;
}

// A job's name and user go into the saved state one line each: a line
// feed in them would start lines of the client's own there (a printer's
// device, say) that the next start reads back.
bool HoldsControl(ipp_attribute_t *attr) {
  for (int i = 0; i < ippGetCount(attr); ++i) {
    for (const char *c = ippGetString(attr, i, nullptr); c && *c; ++c) {
      // Where plain char is signed, UTF-8 bytes from 0x80 up are negative; without the cast,
      // accented letters would count as below 0x20.
      const auto byte = static_cast<unsigned char>(*c);
      if (byte < 0x20 || byte == 0x7f) {
        return true;
      }
    }
  }
  return false;
}

bool IsJobOperation(int op) {
  return op == IPP_OP_PRINT_JOB || op == IPP_OP_VALIDATE_JOB || op == IPP_OP_CREATE_JOB ||
         op == IPP_OP_SEND_DOCUMENT;
}

}  // namespace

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

std::vector<Refusal> RefusedValues(ipp_t *request, const Model &model) {
  const bool job = IsJobOperation(OperationOf(request));
  std::vector<Refusal> refused;
  for (ipp_attribute_t *attr = ippFirstAttribute(request); attr; attr = ippNextAttribute(request)) {
    const char *name = ippGetName(attr);
    if (std::string why; !CollectionsFit(attr, &why)) {
      refused.push_back(
          {attr, std::string("Unsupported ") + (name ? name : "collection") + " value: " + why});
      continue;
    }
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
    const bool fits =
        job ? CommonValueFits(model, name, attr) : PrinterValueFits(model, name, attr);
    if (!fits) {
      refused.push_back(
          {attr, std::string("Unsupported ") + name + " value \"" + ValueText(attr) + "\""});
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
  // The new attribute goes into the group that media came from, so media is deleted last. CUPS
  // counts references to collections: the ippDelete calls below drop only this function's own.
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

// This has to run after RefusedValues, because once the attribute is deleted the range check no
// longer sees it. *hmm is left untouched when the result is false.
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

}  // namespace druvapp
