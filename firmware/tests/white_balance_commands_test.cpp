// The hidden white-balance queries on a console.
#include "console_fixture.h"

#include "chain/chain.h"
#include "settings/settings.h"

namespace {

// The commands read global chain and settings records, so the fixture clears the raw means and the
// colour space before each test and again afterwards. TearDown also puts the chain selection back
// to 0, since one test moves it.
class XyzCommands : public ConsoleFixture {
protected:
    void SetUp() override
    {
        ConsoleFixture::SetUp();
        attach(0);
        g_system_settings.color_space = 0;
        for (chain_ctx& c : g_chain)
            c.raw_red = c.raw_green = c.raw_blue = 0;
    }
    void TearDown() override
    {
        for (chain_ctx& c : g_chain)
            c.raw_red = c.raw_green = c.raw_blue = 0;
        g_system_settings.color_space = 0;
        g_chain_index = 0;
        ConsoleFixture::TearDown();
    }
};

TEST_F(XyzCommands, StatXyzPrintsTheSelectedChainsWhite)
{
    EXPECT_EQ(run("stat_xyz"), "\r\nstat_xyz 0 0 0\r\nOK\r\n");
    g_chain[0].raw_red = 1000;
    g_chain[0].raw_green = 2000;
    g_chain[0].raw_blue = 500;
    // (34936 x 1000 + 127847 x 2000 - 87349 x 500) / 65536, and so on
    EXPECT_EQ(run("stat_xyz"), "\r\nstat_xyz 3768 5169 -1261\r\nOK\r\n");
    g_chain_index = 1;
    // Chain 1 still has zero means, so zeros here show that the selected chain is read and not
    // chain 0.
    EXPECT_EQ(run("stat_xyz ?"), "\r\nstat_xyz 0 0 0\r\nOK\r\n");
    // the largest means past 32 bits in the products
    g_chain[1].raw_red = g_chain[1].raw_green = g_chain[1].raw_blue = 65535;
    g_system_settings.color_space = 1;
    EXPECT_EQ(run("stat_xyz"), "\r\nstat_xyz 75432 34845 111550\r\nOK\r\n");
}

// The nine numbers are the matrix row by row, in units of 1/65536; stat_xyz multiplies the means
// by these same rows.
TEST_F(XyzCommands, ColorXyzPrintsTheMatrixOfTheColourSpace)
{
    EXPECT_EQ(run("color_xyz"),
              "\r\ncolor_xyz 34936 127847 -87349 -80383 241030 -125801 -34413 -80822 226787\r\nOK\r\n");
    g_system_settings.color_space = 1;
    EXPECT_EQ(run("color_xyz"),
              "\r\ncolor_xyz 42849 129040 -96455 -154871 320535 -130818 -47429 -88673 247654\r\nOK\r\n");
}

TEST_F(XyzCommands, QueriesAreHiddenFromTheListing)
{
    const std::string listing = run("help");
    EXPECT_EQ(listing.find("stat_xyz"), std::string::npos);
    EXPECT_EQ(listing.find("color_xyz"), std::string::npos);
    // any argument makes it the query as well
    EXPECT_EQ(run("color_xyz 1 2").substr(0, 12), "\r\ncolor_xyz ");
}

}  // namespace
