// The dispatch table against the wire catalogue, id by id.
#include "rpmsg.h"

#include "wire/catalogue.h"

#include <cstring>
#include <gtest/gtest.h>

// Walks the ids from 0 to the end of the table and sorts each by its catalogue entry. An id the
// catalogue lacks must be zero and null throughout, one sent to the firmware carries a name but no
// handler, and the rest need a handler and matching sizes. The second test pins some sizes as
// plain numbers, so a change made to table and catalogue alike still shows.
TEST(RpmsgCmdTable, EveryIdMatchesTheCatalogue)
{
    int dispatched = 0;
    for (uint16_t id = 0; id < RPMSG_CMD_TABLE_SIZE; ++id) {
        SCOPED_TRACE(id);
        const rpmsg_cmd_entry& entry = rpmsg_cmd_table[id];
        const wire::catalogue_entry* e = wire::find_entry(id);
        if (e == nullptr) {
            EXPECT_EQ(0, entry.size);
            EXPECT_EQ(0, entry.request);
            EXPECT_EQ(nullptr, entry.name);
            EXPECT_EQ(nullptr, entry.handler);
            continue;
        }
        ASSERT_NE(nullptr, entry.name);
        EXPECT_STREQ(e->name, entry.name);
        if (e->dir == wire::direction::to_firmware) {
            // Linux's own messages are never dispatched.
            EXPECT_EQ(0, entry.request);
            EXPECT_EQ(nullptr, entry.handler);
            continue;
        }
        ++dispatched;
        EXPECT_EQ(1, entry.request);
        EXPECT_NE(nullptr, entry.handler);
        // A size of -1 marks a message of variable length, for which only min_size holds: id 67
        // has -1 and 8.
        EXPECT_EQ(e->exact ? e->min_size : -1, entry.size);
        EXPECT_EQ(e->min_size, entry.min_size);
    }
    EXPECT_EQ(43, dispatched);
}

TEST(RpmsgCmdTable, SizesTheRecorderHasAlwaysUsed)
{
    struct Case {
        uint16_t id;
        int32_t size;
    } cases[] = {{1, 26}, {2, 8}, {16, 24}, {32, 20}, {35, 32}, {48, 12}, {64, -1}, {67, -1},
                 {80, 8}, {84, 413}, {86, 10}, {88, -1}, {93, 9}, {100, 112}, {102, 8}};
    for (const Case& c : cases)
        EXPECT_EQ(c.size, rpmsg_cmd_table[c.id].size) << c.id;
    EXPECT_EQ(handle_ping, rpmsg_cmd_table[80].handler);
    EXPECT_EQ(8, rpmsg_cmd_table[67].min_size);
}
