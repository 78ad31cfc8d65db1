// The golden comparison as a bare-metal Cortex-R5 program under
// qemu-system-arm: the same tables, read over semihosting from the build
// tree, recomputed by the maths compiled for the core.

#include "maths_golden.h"

#include <cstddef>
#include <cstdio>

// libstdc++'s string code drags in random_device, which wants an entropy
// source; there is none here and nothing in this program draws from it.
extern "C" int getentropy(void *, size_t)
{
    return -1;
}

namespace {

unsigned long report(const char *name, const maths_golden::Result &r)
{
    const bool ok = r.tables > 0 && r.mismatches == 0 && r.report.empty();
    std::printf("%-24s %3lu tables  %s\n", name, static_cast<unsigned long>(r.tables),
                ok ? "ok" : "MISMATCH");
    if (!r.report.empty())
        std::fputs(r.report.c_str(), stdout);
    return ok ? 0 : 1;
}

} // namespace

int main()
{
    unsigned long bad = 0;
    for (const char *name : maths_golden::golden_names)
        bad += report(name, maths_golden::check_tables(name));
    bad += report("sm_fir_filter", maths_golden::check_fir_tables());
    std::printf("maths golden: %s\n", bad ? "FAIL" : "PASS");
    return bad ? 1 : 0;
}
