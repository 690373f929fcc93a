// Compiled by the include-view checks with one library's include view and the
// variant's flags; OSTREL_PROBE_HEADER names the header it tries to reach.
#include OSTREL_PROBE_HEADER

int OstrelIncludeProbe()
{
    return 0;
}
