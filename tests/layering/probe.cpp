// Compiled with a deliverable's own include folders to show what its sources can reach: the headers
// named by PROBE_HEADERS are included in turn. The layering tests expect the Windows-spelled headers to
// compile and a platform-internal header to be missing.
#define PROBE_STRINGIFY_(x) #x
#define PROBE_STRINGIFY(x) PROBE_STRINGIFY_(x)
#include PROBE_STRINGIFY(PROBE_HEADER)
