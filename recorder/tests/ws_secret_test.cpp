// The network console serves plain websocket only: the program carries no
// TLS key names and no pass phrase.

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

TEST(WsProgram, CarriesNoTlsKeyNamesOrPassPhrase)
{
    std::ifstream in(DKX_VIDEOBUF_APP, std::ios::binary);
    ASSERT_TRUE(in.good());
    std::string binary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(binary.size(), 10000u);
    for (const char* text : {"key.pem", "cert.pem", "5807", "passphrase"})
        EXPECT_EQ(std::string::npos, binary.find(text)) << text;
}
