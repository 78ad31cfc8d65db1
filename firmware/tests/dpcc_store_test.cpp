// Defect-pixel tables over the real request facade with linkpeer's
// directory store: the bytes of a saved file, and the start-up loading the
// flip's table into the defect block.

#include "link_fixture.h"

#include <fstream>
#include <iterator>

#include "board/board_standins.h"
#include "board/xil_hal.h"
#include "chain/chain.h"
#include "host/clock_models.h"
#include "chain/dpcc_tables.h"
#include "host/isp_block_models.h"
#include "isp/isp.h"
#include "sensor/imx421.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"

namespace {

constexpr uint32_t DPC = 0x80520000u;

class DpccStoreTest : public LinkTest {
protected:
    void SetUp() override
    {
        LinkTest::SetUp();
        isp_reset_state();
        ASSERT_EQ(init_fpga_device(), 0);
        bring_up();
    }
    void TearDown() override
    {
        isi_access_forget_device();
        sensor_model_detach();
        isp_reset_state();
        LinkTest::TearDown();
    }

    std::string persistent(const std::string& name) const { return dir_ + "/store/persistent/config_" + name; }

    std::vector<uint8_t> read_file(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

    void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::system(("mkdir -p '" + dir_ + "/store/persistent'").c_str());
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
};

TEST_F(DpccStoreTest, ASavedTableIsItsBytesInThePersistentDirectory)
{
    ASSERT_EQ(isp_init(0, 0x80400000u, 0x80500000u, DPC, &g_chain[0].isp), 0);
    defect_model_set_entry(0, 0x00120345u);
    defect_model_set_entry(1, 0x07FF1FFFu);
    ASSERT_EQ(chain_dpcc_save(3, 2), 0);
    const std::vector<uint8_t> want = {0x02, 0x00, 0xFE, 0xAF, 0x45, 0x03, 0x12, 0x00, 0xFF, 0x1F, 0xFF, 0x07};
    EXPECT_EQ(read_file(persistent("dpc_table_3")), want);
    g_chain[0] = chain_ctx{};
}

// The reconfiguration that start-up (and every mode change) runs, on the
// sensor and ISP models, with the table in Linux's store.
TEST_F(DpccStoreTest, TheReconfigurationLoadsTheFlipsTableWithTheCorrectionOn)
{
    // Flip 1: two pixels and the end mark.
    write_file(persistent("dpc_table_1"), {0x03, 0x00, 0xFE, 0xAF, 0x45, 0x03, 0x12, 0x00, 0x01, 0x01, 0x00, 0x07,
                                           0xFF, 0x1F, 0xFF, 0x07});
    ASSERT_EQ(xil_spi_init(1, 13500000), 0);
    video_pll_model_attach(); // the pixel clock locks
    ASSERT_EQ(init_vid_clk_device(), 0);
    sensor_model_attach();
    isi_access_forget_device();
    ASSERT_EQ(imx_setup_device(), 0);
    ASSERT_EQ(xil_i2c_ps_init(0, 400000), 0);
    codec_model_attach(); // the audio set-up programs it
    ASSERT_EQ(chain_init(), 0);
    g_system_settings = system_settings{};
    g_system_settings.flip = 1;
    g_system_settings.dpc_enable = 1;
    g_system_settings.gain = 1000;
    g_system_settings.exposure = 10000;
    for (chain_settings& c : g_chain_settings) {
        c = chain_settings{};
        c.ccm[0] = c.ccm[4] = c.ccm[8] = 4096;
    }
    ASSERT_EQ(chain_set_vmode_fps(8, 37, 0), 0) << traces();
    EXPECT_EQ(defect_model_entry(0), 0x00120345u);
    EXPECT_EQ(defect_model_entry(1), 0x07000101u);
    EXPECT_EQ(defect_model_entry(2), 0x07FF1FFFu);
    EXPECT_EQ(fpga_model_peek(DPC + 0x2900) & 1, 1u) << "correction on as the settings say";
    EXPECT_EQ(fpga_model_peek(DPC + 0x295c) & 2, 2u);
    const auto names = firmware_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "RPMSG_CONFIG_INFO"), names.end());
}

} // namespace
