// Chain-linked rows, found in the linked command table: with linked chains a
// row marked chain-linked acts on the selected chain and then on the other,
// exactly as two runs without linking would, leaves the selection as it was
// and answers FAIL when the second run fails; every other row acts once.
#include "camera_fixture.h"

#include <map>
#include <set>

namespace camera_test {
namespace {

// Lines for chain-linked rows that have no query form to take a line from
// (actions such as resets), or whose query line does not set anything.
const std::map<std::string, std::vector<std::string>> ACTION_LINES = {
    {"wb_preset", {"wb_preset 4"}},   // its query lists the profiles
    {"lut_sample", {"lut_sample 500 600"}},
    {"lut_interpolate", {"lut_interpolate"}},
    {"lut_interpolate_red", {"lut_interpolate_red"}},
    {"lut_interpolate_green", {"lut_interpolate_green"}},
    {"lut_interpolate_blue", {"lut_interpolate_blue"}},
    {"lut_reset", {"lut_reset"}},
    {"lut_reset_red", {"lut_reset_red"}},
    {"lut_reset_green", {"lut_reset_green"}},
    {"lut_reset_blue", {"lut_reset_blue"}},
    {"lut_reset_master", {"lut_reset_master"}},
    {"lut_fun_rec709", {"lut_fun_rec709 18 4500 0 1099 2222 -99"}},
};

// Chain-linked rows that act on both chains by themselves, chain 0 first,
// whichever is selected: their runs on either chain are alike.
const std::set<std::string> BOTH_CHAINS = {"log_mode", "pq_max_brightness", "slog3_master_gain"};

// Rows whose replayed query line is not the same from one run to the next,
// with the reason; they are left out of the comparison.
const std::map<std::string, std::string> NOT_REPEATABLE = {
    {"genlock", "reconfigures the chains, and the timecode it writes runs on with the clock"},
};

class ChainLinkedRows : public CameraTest {
protected:
    void SetUp() override
    {
        CameraTest::SetUp();
        // Frames would put their register accesses between a line's own.
        frame_clock(false);
    }

    // What one set of lines does: the replies and each line's register
    // accesses.
    struct effect {
        std::string replies;
        std::vector<accesses> logs;
        bool ok = true;
        accesses all() const
        {
            accesses out;
            for (const accesses& l : logs)
                out.insert(out.end(), l.begin(), l.end());
            return out;
        }
    };
    effect apply(const std::vector<std::string>& lines)
    {
        effect e;
        for (const std::string& line : lines) {
            clear_log();
            int result = 0;
            e.replies += run(line, &result);
            e.ok = e.ok && result == 0;
            e.logs.push_back(logged());
        }
        return e;
    }

    // The lines that set a row to what it holds now.
    std::vector<std::string> lines_of(const cmd_entry* e)
    {
        auto it = ACTION_LINES.find(e->name);
        if (it != ACTION_LINES.end())
            return it->second;
        if (!(e->flags & CMD_FLAG_QUERY) || e->dump == nullptr)
            return {};
        // A query that prints the lines that set the row (with the name
        // itself, or from the dump, such as a listing per segment).
        const std::vector<std::string> lines = query_lines(e->name);
        for (const std::string& l : lines)
            if (l.compare(0, strlen(e->name) + 1, std::string(e->name) + " ") != 0)
                return {};
        return lines;
    }

    static std::vector<const cmd_entry*> rows(bool linked)
    {
        std::vector<const cmd_entry*> out;
        for (const cmd_entry* e = cmd_table_begin(); e != cmd_table_end(); ++e)
            if (((e->flags & CMD_FLAG_CHAIN_LINKED) != 0) == linked && e->level == 0 && e->handler != nullptr)
                out.push_back(e);
        return out;
    }
};

// Two runs, one per chain, then the same lines with linked chains from
// either chain: the accesses of both runs in order, both replies, the
// selection kept.
TEST_F(ChainLinkedRows, EveryLinkedRowActsOnTheSelectedChainThenTheOther)
{
    std::vector<std::string> missing;
    size_t checked = 0;
    for (const cmd_entry* e : rows(true)) {
        SCOPED_TRACE(e->name);
        if (NOT_REPEATABLE.count(e->name))
            continue;
        link_chains(false);
        select_chain(0);
        const std::vector<std::string> lines = lines_of(e);
        if (lines.empty()) {
            missing.push_back(e->name);
            continue;
        }
        // Both chains to the line's value first, so that every later run
        // starts from the same state.
        for (uint32_t chain : {0u, 1u, 0u, 1u}) {
            select_chain(chain);
            ASSERT_TRUE(apply(lines).ok) << ::testing::PrintToString(lines);
        }
        effect once[2];
        for (uint32_t chain : {0u, 1u}) {
            select_chain(chain);
            once[chain] = apply(lines);
        }
        // Each run acts on the chain selected for it.
        if (!BOTH_CHAINS.count(e->name) && (!once[0].all().empty() || !once[1].all().empty())) {
            EXPECT_FALSE(once[0].all() == once[1].all()) << "both chains' runs made the same accesses";
        }
        link_chains(true);
        const settings_bytes unlinked = settings();
        for (uint32_t chain : {0u, 1u}) {
            SCOPED_TRACE(chain);
            select_chain(chain);
            const effect both = apply(lines);
            EXPECT_EQ(g_chain_index, chain);
            // Line by line: the selected chain's run, then the other's.
            for (size_t i = 0; i < lines.size(); ++i) {
                accesses expected = once[chain].logs[i];
                expected.insert(expected.end(), once[1 - chain].logs[i].begin(), once[1 - chain].logs[i].end());
                EXPECT_EQ(describe(both.logs[i]), describe(expected)) << lines[i];
            }
            EXPECT_TRUE(both.ok) << both.replies;
            EXPECT_EQ(settings(), unlinked) << settings_difference(unlinked, settings());
        }
        ++checked;
    }
    EXPECT_TRUE(missing.empty()) << "chain-linked rows with neither a query line nor an entry in ACTION_LINES: "
                                 << ::testing::PrintToString(missing);
    RecordProperty("linked_rows_checked", static_cast<int>(checked));
}

// The second run fails when the other chain's first register write fails:
// FAIL, the selection kept, the first chain's writes made.
TEST_F(ChainLinkedRows, AFailingSecondRunAnswersFail)
{
    for (const cmd_entry* e : rows(true)) {
        SCOPED_TRACE(e->name);
        if (NOT_REPEATABLE.count(e->name))
            continue;
        for (uint32_t selected : {0u, 1u}) {
            SCOPED_TRACE(selected);
            const uint32_t other = 1 - selected;
            link_chains(false);
            select_chain(0);
            std::vector<std::string> lines = lines_of(e);
            if (lines.empty())
                break;
            lines.resize(1);
            effect once[2];
            for (uint32_t chain : {0u, 1u, 0u, 1u}) {
                select_chain(chain);
                once[chain] = apply(lines);
            }
            // The other chain's first write, counted after the selected
            // chain's writes to the same register.
            const reg_access* target = nullptr;
            size_t nth = 0;
            for (const reg_access& a : once[other].logs[0]) {
                if (a.op != 'w')
                    continue;
                size_t before = 0;
                for (const reg_access& b : once[selected].logs[0])
                    before += b.op == 'w' && b.address == a.address;
                target = &a;
                nth = before + 1;
                break;
            }
            if (target == nullptr)
                break;
            isp_test::fault_device fault;
            fault.install();
            fault.fail('w', target->address, static_cast<uint32_t>(nth));
            link_chains(true);
            select_chain(selected);
            int result = 0;
            const std::string reply = run(lines[0], &result);
            EXPECT_EQ(fault.failures, 1u);
            EXPECT_EQ(result, -14);
            EXPECT_EQ(reply.substr(reply.size() < 6 ? 0 : reply.size() - 6), "FAIL\r\n");
            EXPECT_EQ(g_chain_index, selected);
            hw_access_unregister_device(0);
            ASSERT_EQ(hw_access_register_device(0, board_fpga_device()), 0);
        }
    }
}

// Rows without the mark act once whether or not the chains are linked.
TEST_F(ChainLinkedRows, OtherRowsActOnceWithLinkedChains)
{
    for (const cmd_entry* e : rows(false)) {
        if ((e->flags & (CMD_FLAG_SETTING | CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME)) !=
                (CMD_FLAG_SETTING | CMD_FLAG_QUERY | CMD_FLAG_QUERY_NAME) ||
            e->dump == nullptr || NOT_REPEATABLE.count(e->name))
            continue;
        SCOPED_TRACE(e->name);
        link_chains(false);
        select_chain(0);
        const std::vector<std::string> lines = query_lines(e->name);
        apply(lines);
        const effect once = apply(lines);
        link_chains(true);
        const settings_bytes unlinked = settings();
        const effect linked = apply(lines);
        EXPECT_EQ(linked.replies, once.replies);
        EXPECT_EQ(describe(linked.all()), describe(once.all()));
        // Unlinking is this very row's business.
        if (std::string(e->name) == "link_settings")
            continue;
        EXPECT_EQ(settings(), unlinked) << settings_difference(unlinked, settings());
    }
}

} // namespace
} // namespace camera_test
