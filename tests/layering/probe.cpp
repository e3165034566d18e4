// A module's file for the layering check (tests/CMakeLists.txt, check.cmake). Built as a
// module on q_base, q_json and q_spool it finds their headers; built as one on q_base and
// q_json only, with QUILLO_PROBE_UNDECLARED, it must not find a header of the HTTP client.

#include "base/error.h"
#include "json/value.h"

#ifdef QUILLO_PROBE_UNDECLARED
#include "client/http/url.h"  // q_http, which this module does not declare
#else
#include "spool/entry.h"
#endif

namespace quillo::probe {

bool reached() { return true; }

}  // namespace quillo::probe
