/*
 * Checks the maths functions against tables of expected words, one function at a time.
 * table_files() lists the tables named in the index, load_table() parses those belonging to the
 * wanted function, and check_tables() looks the function up in golden_funcs, runs its set-up once
 * per table and its run hook once per row. check_fir_tables() handles the FIR filter on its own
 * path, feeding a whole table through one call. Both return a Result whose report holds text for
 * mismatches and for read errors, so a clean run needs tables found, no mismatches and an empty
 * report.
 */
#pragma once
// Golden-table comparison shared by the gtest suite (native and qemu-arm)
// and the semihosted bare-metal run: reads the tables that
// gen_maths_tables.py wrote, recomputes every entry with the firmware's maths
// and compares exactly (floats by bit pattern). Include from one file per
// binary only.

#include "maths/maths.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef MATHS_TABLE_DIR
#error "MATHS_TABLE_DIR must name the generated table directory"
#endif

namespace maths_golden {
namespace {


// One parsed file. The rows lie flat in `words`, each with its inputs first and expected outputs
// after them: with 2 inputs and 1 output, row r starts at word 3 * r and its expected value is
// word 3 * r + 2. `args` holds the parameters shared by every row, in 64 bits so that both signed
// integers and full 32-bit patterns fit.
struct Table {
    std::string name;
    std::string func;
    std::vector<int64_t> args; // decimal integers, or float bit patterns
    std::vector<uint32_t> words;
    size_t rows = 0;
};

// Copies the bytes because reading a uint32_t through a float pointer breaks the aliasing rules; a
// numeric cast would convert the value instead of keeping the bits.
float as_float(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// The inverse of as_float(). Comparing these words tells +0 from -0, which a float comparison
// would not.
uint32_t as_bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

std::string table_path(const std::string &file)
{
    return std::string(MATHS_TABLE_DIR) + "/" + file;
}

// Returns the non-empty lines of index.txt in file order. A missing index gives an empty list,
// which the callers then report as having found no table.
std::vector<std::string> table_files()
{
    std::vector<std::string> files;
    FILE *f = std::fopen(table_path("index.txt").c_str(), "r");
    if (!f)
        return files;
    char line[256];
    while (std::fgets(line, sizeof(line), f)) {
        // strcspn stops at the first CR or LF, or at the terminator if there is neither, so both
        // line endings and a last line without one work.
        line[std::strcspn(line, "\r\n")] = '\0';
        if (line[0])
            files.emplace_back(line);
    }
    std::fclose(f);
    return files;
}

// Reads the header; the data only when the table is for `func`.
bool load_table(const std::string &file, const char *func, unsigned words_per_row, Table &t,
                       std::string &errors)
{
    FILE *f = std::fopen(table_path(file).c_str(), "r");
    if (!f) {
        errors += "cannot open " + table_path(file) + "\n";
        return false;
    }
    // Drops whatever the caller's table held, so a reused Table cannot mix old arguments with new
    // rows.
    t = Table{};
    t.name = file;
    // Static storage keeps 16 KB off the stack, which matters on the bare-metal target, but it
    // means two calls must not run at the same time.
    static char line[16384];
    bool ok = false;
    size_t short_rows = 0;
    while (std::fgets(line, sizeof(line), f)) {
        if (line[0] == '#')
            continue;
        if (std::strncmp(line, "func ", 5) == 0) {
            line[std::strcspn(line, "\r\n")] = '\0';
            t.func = line + 5;
            // A table for another function is no error: reading stops before its data and false is
            // returned with nothing added to `errors`. This relies on the func line coming before
            // the data line.
            if (t.func != func)
                break;
        } else if (std::strncmp(line, "args", 4) == 0) {
            char *p = line + 4;
            // Reads numbers until strtoll consumes nothing, which happens at the line end. "args
            // 18 4500" gives {18, 4500}. Base 0 also accepts a 0x prefix.
            for (;;) {
                char *end;
                const long long v = std::strtoll(p, &end, 0);
                if (end == p)
                    break;
                t.args.push_back(v);
                p = end;
            }
        } else if (std::strncmp(line, "data ", 5) == 0) {
            // The count on the data line decides how much is read. The loop below tests that count
            // before calling fgets, so it takes no line beyond the last row.
            t.rows = std::strtoul(line + 5, nullptr, 10);
            t.words.reserve(t.rows * words_per_row);
            while (t.words.size() < t.rows * words_per_row && std::fgets(line, sizeof(line), f)) {
                char *p = line;
                // Takes exactly words_per_row hex words from each line. Where one is missing
                // strtoul returns 0 and leaves `end` at `p`; the 0 is still stored so that later
                // rows keep their place, and the count makes the table fail.
                for (unsigned k = 0; k < words_per_row; k++) {
                    char *end;
                    t.words.push_back(static_cast<uint32_t>(std::strtoul(p, &end, 16)));
                    if (end == p)
                        short_rows++;
                    p = end;
                }
            }
            // Two separate failures: the file ended before the promised number of rows, or some
            // row had too few words.
            ok = t.words.size() == t.rows * words_per_row && short_rows == 0;
            if (!ok)
                errors += file + ": truncated table or short rows\n";
            break;
        }
    }
    std::fclose(f);
    // Success needs a complete data section as well as a matching func line.
    return ok && t.func == func;
}

// What one table needs between rows: the spline with its borrowed arrays,
// the knee record.
struct Context {
    sm_cubic_spline spline;
    // The spline works on these arrays in place, so a Context must stay where it is from set-up
    // until the last row has run.
    uint16_t x[SM_SPLINE_MAX_SAMPLES];
    uint16_t y[SM_SPLINE_MAX_SAMPLES];
    sm_knee_param knee;
};

// Describes how to replay one function. A table row has n_in + n_out words; `setup` runs once per
// table and may refuse it, `run` is called for each row and fills n_out words. `float_out` marks
// outputs that are float bit patterns, which allows differing NaNs and prints the values as
// floats.
struct GoldenFunc {
    const char *name;
    unsigned n_in;
    unsigned n_out;
    bool float_out;
    bool (*setup)(const Table &, Context &);
    void (*run)(const Table &, Context &, const uint32_t *in, uint32_t *out);
};

// A missing argument reads as 0, so a short args line shows up as wrong results, not as a read
// past the end.
int64_t arg(const Table &t, size_t i)
{
    return i < t.args.size() ? t.args[i] : 0;
}

// Keeps the low 8 bits, as the bit-width parameters are uint8_t.
uint8_t u8arg(const Table &t, size_t i)
{
    return static_cast<uint8_t>(arg(t, i));
}

int iarg(const Table &t, size_t i)
{
    return static_cast<int>(arg(t, i));
}

// Here the argument is a bit pattern written as an integer, not a number to convert: 1065353216 is
// 0x3F800000, which is 1.0f.
float farg(const Table &t, size_t i)
{
    return as_float(static_cast<uint32_t>(arg(t, i)));
}

// For functions that keep nothing between rows.
bool no_setup(const Table &, Context &)
{
    return true;
}

// The arguments are the sample count n, then n x values, then n y values. For n = 3 there must be
// 7 arguments, with x in places 1 to 3 and y in 4 to 6.
bool spline_setup(const Table &t, Context &c)
{
    const size_t n = static_cast<size_t>(arg(t, 0));
    // The upper bound comes first: it protects the fixed arrays, catches a negative count, which
    // turns into a huge size_t, and keeps 1 + 2 * n from wrapping.
    if (n > SM_SPLINE_MAX_SAMPLES || t.args.size() != 1 + 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        c.x[i] = static_cast<uint16_t>(t.args[1 + i]);
        c.y[i] = static_cast<uint16_t>(t.args[1 + n + i]);
    }
    // The order is fixed: reset the record, attach the samples, then compute the coefficients. &&
    // stops at the first step that fails, so no step runs on a half-prepared spline.
    return sm_cubic_spline_interpolation_reset(&c.spline) == 0 &&
           sm_cubic_spline_interpolation_set_samples(&c.spline, c.x, c.y,
                                                     static_cast<unsigned>(n)) == 0 &&
           sm_cubic_spline_interpolation_calc_init(&c.spline) == 0;
}

// The first two arguments are the knee point and slope; the run hook takes the bit widths from the
// two after them.
bool knee_setup(const Table &t, Context &c)
{
    return sm_init_knee_function(&c.knee, static_cast<unsigned>(arg(t, 0)),
                                 static_cast<unsigned>(arg(t, 1))) == 0;
}

using F1 = float (*)(float);

// The function is a template argument, so each instance is a plain function that fits the `run`
// pointer. Input and output travel as bit patterns, which keeps the comparison exact.
template <F1 fn>
void run_float1(const Table &, Context &, const uint32_t *in, uint32_t *out)
{
    out[0] = as_bits(fn(as_float(in[0])));
}

using F2 = float (*)(float, float);

// The two-argument form of run_float1().
template <F2 fn>
void run_float2(const Table &, Context &, const uint32_t *in, uint32_t *out)
{
    out[0] = as_bits(fn(as_float(in[0]), as_float(in[1])));
}

// The name is matched against the func line of a table and need not be a real function: "spline"
// covers the set-up and evaluation calls together, and "sm_pq_by_brightness" is sm_pq with the
// brightness varying by row. The lambdas capture nothing, so they convert to plain function
// pointers.
const GoldenFunc golden_funcs[] = {
    {"fastlog2", 1, 1, true, no_setup, run_float1<fastlog2>},
    {"fastlog", 1, 1, true, no_setup, run_float1<fastlog>},
    {"fastln", 1, 1, true, no_setup, run_float1<fastln>},
    {"fastpow2", 1, 1, true, no_setup, run_float1<fastpow2>},
    {"fastpow", 2, 1, true, no_setup, run_float2<fastpow>},
    {"sin_f", 1, 1, true, no_setup, run_float1<sin_f>},
    {"cos_f", 1, 1, true, no_setup, run_float1<cos_f>},
    {"tan_f", 1, 1, true, no_setup, run_float1<tan_f>},
    {"min_f", 2, 1, true, no_setup, run_float2<min_f>},
    {"max_f", 2, 1, true, no_setup, run_float2<max_f>},
    {"sm_gamma", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_gamma(in[0], iarg(t, 0), iarg(t, 1), iarg(t, 2), iarg(t, 3), iarg(t, 4),
                           iarg(t, 5), iarg(t, 6), u8arg(t, 7), u8arg(t, 8));
     }},
    {"sm_degamma", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_degamma(in[0], iarg(t, 0), iarg(t, 1), iarg(t, 2), iarg(t, 3), iarg(t, 4),
                             iarg(t, 5), iarg(t, 6), u8arg(t, 7), u8arg(t, 8));
     }},
    {"sm_gamma_float", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_gamma_float(in[0], u8arg(t, 0), u8arg(t, 1), farg(t, 2), farg(t, 3),
                                 farg(t, 4), farg(t, 5), farg(t, 6), farg(t, 7));
     }},
    {"sm_pq", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_pq(in[0], u8arg(t, 0), u8arg(t, 1), iarg(t, 2));
     }},
    {"sm_pq_by_brightness", 2, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         // The brightness is the second input word of the row; the cast turns a word such as
         // 0xFFFFFFFB back into -5.
         out[0] = sm_pq(in[0], u8arg(t, 0), u8arg(t, 1), static_cast<int32_t>(in[1]));
     }},
    {"sm_hlg", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_hlg(in[0], u8arg(t, 0), u8arg(t, 1));
     }},
    {"sm_slog3", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_slog3(in[0], u8arg(t, 0), u8arg(t, 1), iarg(t, 2));
     }},
    {"sm_init_knee_function", 2, 6, false, no_setup,
     [](const Table &, Context &, const uint32_t *in, uint32_t *out) {
         // Zeroed first, so a refused call that leaves the record alone gives zeros in the
         // remaining columns, not stack contents. The return code is compared as the first output.
         sm_knee_param k{};
         out[0] = static_cast<uint32_t>(sm_init_knee_function(&k, in[0], in[1]));
         out[1] = as_bits(k.a);
         out[2] = as_bits(k.b);
         out[3] = as_bits(k.c);
         out[4] = as_bits(k.point);
         out[5] = k.slope;
     }},
    {"sm_knee_gain_function", 1, 1, false, knee_setup,
     [](const Table &t, Context &c, const uint32_t *in, uint32_t *out) {
         // A recognisable filler: if the call returns 0 without writing, this value ends up in the
         // mismatch report.
         uint32_t v = 0xDEADBEEF;
         const int rc = sm_knee_gain_function(&c.knee, in[0], &v, u8arg(t, 2), u8arg(t, 3));
         out[0] = rc == 0 ? v : static_cast<uint32_t>(rc);
     }},
    {"spline", 1, 1, false, spline_setup,
     [](const Table &, Context &c, const uint32_t *in, uint32_t *out) {
         uint16_t v = 0xBEEF;
         // A 16-bit result leaves the upper half of the word clear, so a negative error code,
         // widened to 32 bits, cannot pass for a valid one.
         const int rc = sm_cubic_spline_interpolation_calc(&c.spline, in[0], &v);
         out[0] = rc == 0 ? v : static_cast<uint32_t>(rc);
     }},
    {"sm_linear", 1, 1, false, no_setup,
     [](const Table &t, Context &, const uint32_t *in, uint32_t *out) {
         out[0] = sm_linear(in[0], iarg(t, 0), iarg(t, 1), iarg(t, 2), u8arg(t, 3), u8arg(t, 4));
     }},
    {"sqrt_u32", 1, 1, false, no_setup,
     [](const Table &, Context &, const uint32_t *in, uint32_t *out) { out[0] = sqrt_u32(in[0]); }},
    {"sqrt_u16", 1, 1, false, no_setup,
     [](const Table &, Context &, const uint32_t *in, uint32_t *out) { out[0] = sqrt_u16(in[0]); }},
};

// An unknown name is a mistake in the calling program, not in a table, so it stops the run at
// once.
const GoldenFunc &golden_func(const char *name)
{
    for (const auto &g : golden_funcs) {
        if (std::strcmp(g.name, name) == 0)
            return g;
    }
    std::abort();
}

std::string words_text(const uint32_t *w, unsigned n, bool show_float)
{
    std::string s;
    char buf[64];
    for (unsigned k = 0; k < n; k++) {
        // Nine significant digits identify a float uniquely. Other words are shown as signed
        // decimals, so 0xffffffff also reads as -1.
        if (show_float)
            std::snprintf(buf, sizeof(buf), "%s0x%08" PRIx32 " (%.9g)", k ? " " : "", w[k],
                          static_cast<double>(as_float(w[k])));
        else
            std::snprintf(buf, sizeof(buf), "%s0x%" PRIx32 " (%" PRId32 ")", k ? " " : "", w[k],
                          static_cast<int32_t>(w[k]));
        s += buf;
    }
    return s;
}

bool same_output(const GoldenFunc &g, uint32_t want, uint32_t got)
{
    // Equal words settle it, equal NaNs included. Only a float output gets a second chance, so
    // integer results whose bits look like a NaN still have to match exactly.
    if (want == got)
        return true;
    // Which NaN an invalid operation makes differs between x86 and ARM.
    return g.float_out && std::isnan(as_float(want)) && std::isnan(as_float(got));
}

// A read error adds text to `report` without raising `mismatches`, so a caller has to look at the
// report as well as the two counts.
struct Result {
    size_t tables = 0;     // tables found for the function
    size_t mismatches = 0; // entries that differ
    std::string report;    // first mismatches and any read errors
};

// Compares every table of one function.
Result check_tables(const char *func)
{
    Result res;
    const GoldenFunc &g = golden_func(func);
    const unsigned width = g.n_in + g.n_out;
    for (const auto &file : table_files()) {
        Table t;
        // False covers two cases: the table belongs to another function, or it could not be read.
        // In the second case load_table() has already put the reason into the report.
        if (!load_table(file, func, width, t, res.report))
            continue;
        res.tables++;
        // Built afresh for each table, so no spline or knee carries over to the next.
        Context ctx{};
        // A refused set-up counts as one mismatch, since none of the rows can be run.
        if (!g.setup(t, ctx)) {
            res.report += t.name + ": set-up failed\n";
            res.mismatches++;
            continue;
        }
        size_t mismatches = 0;
        // Must hold the largest n_out in golden_funcs, which is 6 for the knee set-up.
        uint32_t got[8];
        for (size_t r = 0; r < t.rows; r++) {
            const uint32_t *in = &t.words[r * width];
            const uint32_t *want = in + g.n_in;
            g.run(t, ctx, in, got);
            bool same = true;
            for (unsigned k = 0; k < g.n_out; k++)
                same = same && same_output(g, want[k], got[k]);
            if (same)
                continue;
            // The detail is limited to five rows per table; the rest are only counted, and the
            // total follows after the loop.
            if (++mismatches <= 5) {
                res.report += t.name + ": in " + words_text(in, g.n_in, g.float_out && g.n_in < 3) +
                              "\n    want " + words_text(want, g.n_out, g.float_out) +
                              "\n    got  " + words_text(got, g.n_out, g.float_out) + "\n";
            }
        }
        if (mismatches)
            res.report += t.name + ": " + std::to_string(mismatches) + " of " +
                          std::to_string(t.rows) + " entries differ\n";
        res.mismatches += mismatches;
    }
    // Without this line a function with no tables would have an empty report and no mismatches.
    if (res.tables == 0)
        res.report += std::string("no table for ") + func + " in " + MATHS_TABLE_DIR + "\n";
    return res;
}

// The FIR runs each table as one sequence: its output depends on the history.
Result check_fir_tables()
{
    Result res;
    for (const auto &file : table_files()) {
        Table t;
        if (!load_table(file, "sm_fir_filter", 2, t, res.report))
            continue;
        res.tables++;
        const int taps = static_cast<int>(arg(t, 0));
        // The arguments are the tap count and then the coefficients, so a 3-tap table needs 4.
        // This has to hold before the filter reads `taps` values from the vector built below.
        if (t.args.size() != static_cast<size_t>(taps) + 1) {
            res.report += t.name + ": bad coefficient list\n";
            res.mismatches++;
            continue;
        }
        std::vector<int32_t> coeff(t.args.begin() + 1, t.args.end());
        std::vector<int32_t> in(t.rows);
        // Filled with a pattern so that a sample the filter fails to write does not look like a
        // plausible 0.
        std::vector<int32_t> out(t.rows, 0x5A5A5A5A);
        for (size_t r = 0; r < t.rows; r++)
            in[r] = static_cast<int32_t>(t.words[2 * r]);
        // One call for the whole table, so each output sees the real samples before it; a call per
        // row would lose that history.
        if (sm_fir_filter(coeff.data(), taps, in.data(), static_cast<int>(t.rows), out.data()) != 0) {
            res.report += t.name + ": refused\n";
            res.mismatches++;
            continue;
        }
        for (size_t r = 0; r < t.rows; r++) {
            if (static_cast<uint32_t>(out[r]) == t.words[2 * r + 1])
                continue;
            // This counts across the tables, so at most five samples are described in the whole
            // result, whereas check_tables() allows five for each table.
            if (++res.mismatches <= 5)
                res.report += t.name + " sample " + std::to_string(r) + ": in " +
                              std::to_string(in[r]) + " want " +
                              std::to_string(static_cast<int32_t>(t.words[2 * r + 1])) +
                              " got " + std::to_string(out[r]) + "\n";
        }
    }
    if (res.tables == 0)
        res.report += std::string("no FIR table in ") + MATHS_TABLE_DIR + "\n";
    return res;
}

// Every function with golden tables (the FIR apart).
const char *const golden_names[] = {
    "fastlog2", "fastlog", "fastln", "fastpow2", "fastpow", "sin_f", "cos_f", "tan_f",
    "min_f", "max_f", "sm_gamma", "sm_degamma", "sm_gamma_float", "sm_pq",
    "sm_pq_by_brightness", "sm_hlg", "sm_slog3", "sm_init_knee_function",
    "sm_knee_gain_function", "spline", "sm_linear", "sqrt_u32", "sqrt_u16",
};

} // namespace
} // namespace maths_golden
