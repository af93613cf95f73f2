// The fault: PAPPL 1.3.1's Set-Printer-Attributes and Create-Printer (the
// command line's "modify" and "add" too) pass printer-location,
// printer-organization and printer-organizational-unit to
// papplPrinterSetGeoLocation, which refuses anything but a "geo:" URI: the
// request is answered successful-ok and the value stored nowhere, so the
// printer's DNS-SD note never changes either.
//
// The fix: the values' strings are noted as the request is read
// (pappl13/request-read.cpp's ippRead), and PAPPL's call with one of them,
// made only once the request was allowed, goes to the setter it was meant
// for.
//
// The test: Advertised.APrinterAddedIsFoundAtOnceAndGoneOnDelete
// (tests/app/dnssd_test.cpp), its location step.
//
// Upstream: no upstream fix known.
#include <dlfcn.h>

#include <cstring>

#include "pappl13/pappl13.h"
#include "server/request-values.h"

namespace druvapp {
namespace {

// The strings of the request this client thread read last.  Only their
// addresses are compared, never read: a thread's next request may have
// freed them.
struct Noted {
  const char *location = nullptr;
  const char *organization = nullptr;
  const char *unit = nullptr;
};
thread_local Noted t_noted;

const char *ValueOf(ipp_t *request, const char *name) {
  ipp_attribute_t *attr = ippFindAttribute(request, name, IPP_TAG_ZERO);
  return attr ? ippGetString(attr, 0, nullptr) : nullptr;
}

}  // namespace

void NoteDescriptionValues(ipp_t *request) {
  // A number: a client's code outside ipp_op_t is undefined as the enum.
  const int op = OperationOf(request);
  if (op != IPP_OP_SET_PRINTER_ATTRIBUTES && op != IPP_OP_CREATE_PRINTER) {
    t_noted = Noted{};
    return;
  }
  t_noted.location = ValueOf(request, "printer-location");
  t_noted.organization = ValueOf(request, "printer-organization");
  t_noted.unit = ValueOf(request, "printer-organizational-unit");
}

}  // namespace druvapp

extern "C" void papplPrinterSetGeoLocation(pappl_printer_t *printer, const char *value) {
  using SetFunction = void (*)(pappl_printer_t *, const char *);
  static const auto real =
      reinterpret_cast<SetFunction>(dlsym(RTLD_NEXT, "papplPrinterSetGeoLocation"));
  const druvapp::Noted &noted = druvapp::t_noted;
  if (value && std::strncmp(value, "geo:", 4) != 0) {
    if (value == noted.location) {
      papplPrinterSetLocation(printer, value);
      return;
    }
    if (value == noted.organization) {
      papplPrinterSetOrganization(printer, value);
      return;
    }
    if (value == noted.unit) {
      papplPrinterSetOrganizationalUnit(printer, value);
      return;
    }
  }
  real(printer, value);
}
