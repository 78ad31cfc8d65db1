// The settings file store as the firmware's reader and writer use it.
#include "hostsvc_fixture.h"

#include "config_store.h"
#include "lumivant.h"
#include "lumivant_priv.h"

#include "wire/rpmsg.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace hostsvc_testing;
using sim::LinkMessage;

namespace {

// Bit 0 of the flags byte that opens a name or value payload. Files sent with it set land in the
// persistent directory, the others in the product directory.
constexpr uint8_t kPersistent = 1;

// Payload of INFO: the flags byte, three zero bytes, then the name from offset 4 with its NUL.
std::vector<uint8_t> nameForm(const std::string& name, uint8_t flags = 0)
{
    std::vector<uint8_t> p{flags, 0, 0, 0};
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    return p;
}

// Payload of OPEN and LOAD. The value sits between the flags word and the name, so the name starts
// at offset 8, not at 4 as in nameForm. OPEN reads the value as the total size of the file, LOAD
// as the byte offset to read from. For example, ("runtime", 10, 1) gives 01 00 00 00, 0a 00 00 00,
// the seven letters and a NUL: 16 bytes.
std::vector<uint8_t> valueForm(const std::string& name, uint32_t value, uint8_t flags = 0)
{
    std::vector<uint8_t> p{flags, 0, 0, 0};
    putU32(p, value);
    p.insert(p.end(), name.begin(), name.end());
    p.push_back(0);
    return p;
}

// Content that shows misplaced data. Bytes advance by 7, so the sequence repeats after 256
// positions, and a chunk 488 bytes further on starts 88 higher (488 * 7 mod 256). Chunks swapped
// or read from a wrong offset therefore compare unequal. Two seeds below 256 differ at every
// position, which tells old content from new.
std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return s;
}

// Drops the 8 header bytes. The message must hold at least those 8, as the iterator would
// otherwise start past the end.
std::string payloadOf(const LinkMessage& m)
{
    return std::string(m.bytes.begin() + 8, m.bytes.end());
}

// lstat looks at the name itself, so a symbolic link counts as present whatever it points to, and
// a FIFO is not opened.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class ConfigStoreTest : public HostServiceTest {
protected:
    // The firmware's writer: OPEN, chunks of 488, ACTIVATE. The statuses of
    // every step, ACTIVATE's last; `chunks` limits the chunks sent.
    std::vector<int32_t> writeFile(const std::string& name, const std::string& content, uint8_t flags = 0,
                                   size_t chunks = SIZE_MAX, bool activate = true)
    {
        // The steps go on after a failing status, so a test sees what the store answers to a chunk
        // or an ACTIVATE that follows a failure. The vector holds one entry for OPEN, one for each
        // chunk sent and one for ACTIVATE if that is requested.
        std::vector<int32_t> statuses;
        // The announced size is that of the whole content even when `chunks` cuts the transfer
        // short; that mismatch is what ACTIVATE has to notice.
        statuses.push_back(exchange(wire::RPMSG_CONFIG_OPEN, valueForm(name, content.size(), flags)).status);
        // Empty content sends no SAVE at all; the last chunk is whatever remains, as substr stops
        // at the end of the string.
        for (size_t at = 0, n = 0; at < content.size() && n < chunks; at += 488, ++n) {
            std::string part = content.substr(at, 488);
            statuses.push_back(
                exchange(wire::RPMSG_CONFIG_SAVE, std::vector<uint8_t>(part.begin(), part.end())).status);
        }
        if (activate)
            statuses.push_back(exchange(wire::RPMSG_CONFIG_ACTIVATE).status);
        return statuses;
    }

    // The firmware's reader: INFO, then LOADs until the size is in.
    std::string readFile(const std::string& name, uint8_t flags = 0)
    {
        LinkMessage info = exchange(wire::RPMSG_CONFIG_INFO, nameForm(name, flags));
        EXPECT_EQ(0, info.status);
        // 8 header bytes and the 4-byte size. getU32 below throws if the answer is shorter than
        // that.
        EXPECT_EQ(12u, info.bytes.size());
        const uint32_t size = getU32(info.bytes, 8);
        std::string out;
        // The offset asked for is the number of bytes already received, so a short chunk is
        // continued where it ended. A file of size 0 is read without a LOAD.
        while (out.size() < size) {
            LinkMessage chunk = exchange(wire::RPMSG_CONFIG_LOAD, valueForm(name, out.size(), flags));
            EXPECT_EQ(0, chunk.status);
            // An error or an answer without data would leave `out` as it was and repeat the same
            // request without end.
            if (chunk.status != 0 || chunk.bytes.size() <= 8)
                break;
            // 8 header bytes and at most 488 of data, the same chunk size as the writer's.
            EXPECT_LE(chunk.bytes.size(), 496u);
            out += payloadOf(chunk);
        }
        return out;
    }
};

} // namespace

TEST_F(ConfigStoreTest, ChainSettingsAreReplacedOnlyAtActivation)
{
    // The two contents differ in length and seed, so neither can pass for the other, even in part.
    const std::string old_content = pattern(100, 1);
    const std::string content = pattern(4640, 2);
    root_.writeFile(productFile("config_chain_settings"), old_content);

    // ACTIVATE is held back to look at the disk between the last chunk and the activation: the
    // full new content must sit in the ".tmp" while the finished name still shows the old one.
    std::vector<int32_t> statuses = writeFile("chain_settings", content, 0, SIZE_MAX, false);
    // OPEN and ten chunks: nine of 488 bytes and one of 248.
    EXPECT_EQ(std::vector<int32_t>(11, 0), statuses);
    EXPECT_EQ(old_content, root_.readFile(productFile("config_chain_settings")));
    EXPECT_EQ(content, root_.readFile(productFile("config_chain_settings.tmp")));

    EXPECT_EQ(0, exchange(wire::RPMSG_CONFIG_ACTIVATE).status);
    EXPECT_EQ(content, root_.readFile(productFile("config_chain_settings")));
    // Activation moves the ".tmp" to the finished name rather than copying it, so nothing is left
    // under the temporary name.
    EXPECT_FALSE(exists(root_.file(productFile("config_chain_settings.tmp"))));
    EXPECT_TRUE(link_testing::hasLine(log_.texts(),
                                      "config_close " + root_.file(productFile("config_chain_settings"))));

    // Read back in chunks by offset, to the end and one past it.
    EXPECT_EQ(content, readFile("chain_settings"));
    // 4392 is 9 * 488, the start of the tenth chunk; 4640 - 4392 leaves 248 bytes.
    LinkMessage last = exchange(wire::RPMSG_CONFIG_LOAD, valueForm("chain_settings", 4392));
    EXPECT_EQ(0, last.status);
    EXPECT_EQ(8u + 248u, last.bytes.size());
    // An offset equal to the size is refused with EINVAL (22) instead of answered with an empty
    // success. A reader has to stop by the size from INFO, as readFile does.
    LinkMessage end = exchange(wire::RPMSG_CONFIG_LOAD, valueForm("chain_settings", 4640));
    EXPECT_EQ(22, end.status);
    EXPECT_EQ(8u, end.bytes.size());
    EXPECT_TRUE(firmware_.problems().empty());
}

TEST_F(ConfigStoreTest, ThePersistentFlagSelectsTheDirectory)
{
    // The mixed flag values set or clear bit 0 against the other seven: 0xff is persistent and
    // 0xfe is not, so comparing the whole byte with 1 or with 0 would fail here. The names differ
    // between cases, which keeps a file left by one case from satisfying or spoiling the checks of
    // another.
    struct Case {
        const char* name;
        uint8_t flags;
        bool persistent;
    } cases[] = {
        {"runtime", kPersistent, true},
        {"rbuf_count", 0xff, true},       // only bit 0 counts
        {"core_settings", 0, false},
        {"lens_settings", 0xfe, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = pattern(10, 3);
        // Ten bytes fit one chunk: OPEN, SAVE, ACTIVATE.
        EXPECT_EQ(std::vector<int32_t>({0, 0, 0}), writeFile(c.name, content, c.flags));
        const std::string file = std::string("config_") + c.name;
        const std::string here = c.persistent ? persistentFile(file) : productFile(file);
        const std::string there = c.persistent ? productFile(file) : persistentFile(file);
        EXPECT_EQ(content, root_.readFile(here));
        // Checking the other directory too catches a store that writes to both or ignores the
        // flag.
        EXPECT_FALSE(exists(root_.file(there)));
        // INFO and LOAD must pick the directory from the same bit as OPEN, or a file just written
        // could not be read back.
        EXPECT_EQ(content, readFile(c.name, c.flags));
    }
}

TEST_F(ConfigStoreTest, RefusalsAndMissingFiles)
{
    const std::string old_content = pattern(64, 4);
    root_.writeFile(productFile("config_chain_settings"), old_content);

    // Status 2 is ENOENT: a missing file is told apart from a refused request, which gets 22.
    LinkMessage info = exchange(wire::RPMSG_CONFIG_INFO, nameForm("lens_settings"));
    EXPECT_EQ(2, info.status);
    // The size field is there, 0, on a failure too.
    EXPECT_EQ(std::vector<uint8_t>({0, 0, 0, 0}), std::vector<uint8_t>(info.bytes.begin() + 8, info.bytes.end()));

    LinkMessage load = exchange(wire::RPMSG_CONFIG_LOAD, valueForm("lens_settings", 0));
    EXPECT_EQ(2, load.status);
    // Unlike INFO, a failed LOAD answers with the bare header and no zeroed field.
    EXPECT_EQ(8u, load.bytes.size());

    log_.fresh();
    // With no OPEN before it, there is no transfer to finish. ACTIVATE and SAVE both answer
    // EINVAL, and neither creates a file.
    EXPECT_EQ(22, exchange(wire::RPMSG_CONFIG_ACTIVATE).status);
    EXPECT_TRUE(link_testing::hasLine(log_.fresh(), "Lumivant configuration file not open for writing."));
    EXPECT_EQ(22, exchange(wire::RPMSG_CONFIG_SAVE, {1, 2, 3}).status);

    // Only one chunk of 4640 bytes: ACTIVATE refuses; the old file and the
    // ".tmp" stay.
    const std::string content = pattern(4640, 5);
    // OPEN announces 4640 bytes and one chunk brings 488, so the count received does not match the
    // size announced. The three statuses are those of OPEN, the chunk and ACTIVATE.
    EXPECT_EQ(std::vector<int32_t>({0, 0, 22}), writeFile("chain_settings", content, 0, 1));
    EXPECT_TRUE(link_testing::hasLine(
        log_.fresh(), "Lumivant configuration file incompletely transferred: 488 instead of 4640 bytes."));
    EXPECT_EQ(old_content, root_.readFile(productFile("config_chain_settings")));
    // The partial file holds just the first chunk, which shows that the refusal neither renamed
    // nor emptied it.
    EXPECT_EQ(content.substr(0, 488), root_.readFile(productFile("config_chain_settings.tmp")));

    // The descriptor stayed open: the next OPEN closes it and removes the
    // ".tmp" of the name it remembered... which ACTIVATE forgot, so the
    // abandoned file stays until a transfer of its name truncates it.
    EXPECT_EQ(std::vector<int32_t>({0, 0, 0}), writeFile("core_settings", pattern(72, 6)));
    EXPECT_EQ(pattern(72, 6), root_.readFile(productFile("config_core_settings")));
    // Twelve statuses: OPEN, ten chunks and ACTIVATE. The ".tmp" left by the refused transfer must
    // not stop a new one of the same name.
    EXPECT_EQ(std::vector<int32_t>(12, 0), writeFile("chain_settings", content));
    EXPECT_EQ(content, root_.readFile(productFile("config_chain_settings")));
    EXPECT_FALSE(exists(root_.file(productFile("config_chain_settings.tmp"))));
}

TEST_F(ConfigStoreTest, AnOpenAbandonsTheTransferInProgress)
{
    const std::string old_content = pattern(20, 7);
    root_.writeFile(productFile("config_system_settings"), old_content);
    // The 180 bytes fit one chunk, so the transfer is complete except for ACTIVATE. Even complete
    // data counts for nothing until it is activated.
    EXPECT_EQ(std::vector<int32_t>({0, 0}), writeFile("system_settings", pattern(180, 8), 0, 1, false));
    // Without the ".tmp" here first, its absence further down would prove nothing.
    ASSERT_TRUE(exists(root_.file(productFile("config_system_settings.tmp"))));

    // The new transfer has another name and goes to the other directory. The store must therefore
    // remove the earlier ".tmp" by the path it was opened under, not by one built from the new
    // request.
    EXPECT_EQ(std::vector<int32_t>({0, 0, 0}), writeFile("runtime", pattern(10, 9), kPersistent));
    EXPECT_FALSE(exists(root_.file(productFile("config_system_settings.tmp"))));
    EXPECT_EQ(old_content, root_.readFile(productFile("config_system_settings")));
    EXPECT_EQ(pattern(10, 9), root_.readFile(persistentFile("config_runtime")));
}

TEST_F(ConfigStoreTest, ANameRunningToTheMessageEndIsTakenWhole)
{
    root_.writeFile(productFile("config_abcdef"), "xyz");
    std::vector<uint8_t> message = sim::link_message(wire::RPMSG_CONFIG_INFO, true, 77);
    // The flags byte and its three zero bytes. The name that follows has no NUL, so its end is the
    // end of the message, and the last character must not be lost to an assumed terminator.
    for (uint8_t b : {0, 0, 0, 0})
        message.push_back(b);
    for (char c : std::string("abcdef"))
        message.push_back(static_cast<uint8_t>(c));
    LinkMessage answer = exchangeRaw(message);
    EXPECT_EQ(0, answer.status);
    // The size 3 is that of "xyz", so the name was read as exactly "abcdef"; a shortened name
    // would have found no file.
    EXPECT_EQ(3u, getU32(answer.bytes, 8));

    // The longest name an OPEN holds (480 characters, no NUL) is taken whole.
    const std::string longest(480, 'n');
    std::vector<uint8_t> open = sim::link_message(wire::RPMSG_CONFIG_OPEN, true, 78);
    std::vector<uint8_t> head = valueForm("", 1);
    // With an empty name, valueForm gives flags, size and a lone NUL. Leaving out that last byte
    // keeps the 8 bytes in front of the name.
    open.insert(open.end(), head.begin(), head.end() - 1);
    open.insert(open.end(), longest.begin(), longest.end());
    // 8 header bytes, 4 of flags, 4 of size and 480 of name.
    ASSERT_EQ(496u, open.size());
    // The directory entry limit of the file system (255) refuses it; the
    // name reached open() whole.
    LinkMessage opened = exchangeRaw(open);
    EXPECT_EQ(ENAMETOOLONG, opened.status);
    // The path in the log carries the 480 characters, so the error code does not come from a name
    // cut to some other length that is still too long.
    EXPECT_TRUE(link_testing::hasLinePrefix(log_.texts(), "Can not open configuration file '" +
                                                              root_.file(productFile("config_" + longest + ".tmp"))));
}

TEST_F(ConfigStoreTest, NamesThatCouldLeaveTheDirectoryAreRefused)
{
    // Files outside the product directory with recognisable contents, to show after the refusals
    // that none was changed.
    root_.writeFile("run/media/mmcblk0p2/config_x", "outside");
    root_.writeFile("secret", "s");
    // `shown` is the log line with the name escaped: the newline becomes the four characters \x0a
    // and the escape character \x1b. Refusal covers more than slashes and dots: an empty name and
    // one with a space are turned down as well.
    struct Case {
        std::string name;
        const char* shown;
    } cases[] = {
        {"../x", "Refusing configuration file name '../x'"},
        {"..", "Refusing configuration file name '..'"},
        {"a/b", "Refusing configuration file name 'a/b'"},
        {"/../../../../secret", "Refusing configuration file name '/../../../../secret'"},
        {"", "Refusing configuration file name ''"},
        {"x\ny", "Refusing configuration file name 'x\\x0ay'"},
        {"core settings", "Refusing configuration file name 'core settings'"},
        {"\x1b[2J", "Refusing configuration file name '\\x1b[2J'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        log_.fresh();
        LinkMessage info = exchange(wire::RPMSG_CONFIG_INFO, nameForm(c.name));
        EXPECT_EQ(22, info.status);
        // The size field is present on a refusal too, so the firmware can parse the answer before
        // it looks at the status.
        EXPECT_EQ(12u, info.bytes.size());
        EXPECT_EQ(22, exchange(wire::RPMSG_CONFIG_LOAD, valueForm(c.name, 0)).status);
        EXPECT_EQ(22, exchange(wire::RPMSG_CONFIG_OPEN, valueForm(c.name, 1)).status);
        std::vector<std::string> lines = log_.fresh();
        // One line for each of INFO, LOAD and OPEN: the three handlers apply the same name check.
        EXPECT_EQ(3, std::count(lines.begin(), lines.end(), c.shown));
        // No control character from a name may reach the log raw, where it could split a line or
        // steer a terminal. The cast to unsigned char keeps bytes above 0x7f from counting as
        // negative, and so as below 0x20.
        for (const std::string& line : lines)
            for (char ch : line)
                EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << line;
    }
    EXPECT_EQ("outside", root_.readFile("run/media/mmcblk0p2/config_x"));
    EXPECT_FALSE(exists(root_.file("run/media/mmcblk0p2/config_x.tmp")));
    EXPECT_FALSE(exists(root_.file("run/media/mmcblk0p2/dorniket/config_.tmp")));
    // A SAVE is still refused, so none of the OPENs above left a transfer behind.
    EXPECT_EQ(22, exchange(wire::RPMSG_CONFIG_SAVE, {1}).status);
}

TEST_F(ConfigStoreTest, TheDataIsOnDiskBeforeTheRename)
{
    io_seam::record(true);
    // 600 bytes are two chunks, 488 and 112, hence four statuses here and two writes in the
    // recorded events.
    EXPECT_EQ(std::vector<int32_t>({0, 0, 0, 0}), writeFile("core_settings", pattern(600, 10)));
    io_seam::record(false);
    struct stat st;
    // A rename keeps the inode, so the number read from the finished file is the one the ".tmp"
    // had while it was written and synced.
    ASSERT_EQ(0, stat(root_.file(productFile("config_core_settings")).c_str(), &st));
    const std::string inode = std::to_string(st.st_ino);
    const std::string tmp = root_.file(productFile("config_core_settings.tmp"));
    const std::string finished = root_.file(productFile("config_core_settings"));
    // The empty name gives the directory itself. Its fsync has to follow the rename, as the new
    // directory entry is not sure to survive a power cut before that.
    ASSERT_EQ(0, stat(root_.file(productFile("")).c_str(), &st));
    const std::string dir_inode = std::to_string(st.st_ino);
    // The data, then the name: a power cut at any point leaves the old file
    // or the whole new one.
    EXPECT_EQ(std::vector<std::string>({"write " + inode, "write " + inode, "fsync " + inode,
                                        "rename " + tmp + " " + finished, "fsync " + dir_inode}),
              io_seam::events());
}

TEST_F(ConfigStoreTest, FailuresOnTheWayLeaveTheFinishedFileAlone)
{
    // The failing call, the error it reports and what the firmware sees. EIO and EACCES come up
    // while activating, so ACTIVATE carries them. ENOSPC hits the chunk, whose status reports it;
    // writeFile sends ACTIVATE regardless, and that is refused with 22 because the data never got
    // in.
    struct Case {
        const char* call;
        int error;
        std::vector<int32_t> statuses;   // OPEN, chunk, ACTIVATE
        bool tmp_left;
    } cases[] = {
        {"fsync", EIO, {0, 0, EIO}, true},
        {"rename", EACCES, {0, 0, EACCES}, true},
        {"write", ENOSPC, {0, ENOSPC, 22}, true},   // a full disk
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const std::string old_content = pattern(24, 11);
        root_.writeFile(productFile("config_critical_settings"), old_content);
        // Clears any earlier ".tmp", so that one found below comes from this case. The result is
        // ignored because there is normally nothing to remove.
        unlink(root_.file(productFile("config_critical_settings.tmp")).c_str());
        // The first fsync of an activation is the one on the data, ahead of the rename, so failing
        // it must leave the finished name untouched.
        io_seam::failNext(c.call, c.error);
        EXPECT_EQ(c.statuses, writeFile("critical_settings", pattern(24, 12)));
        EXPECT_EQ(old_content, root_.readFile(productFile("config_critical_settings")));
        EXPECT_EQ(c.tmp_left, exists(root_.file(productFile("config_critical_settings.tmp"))));
        io_seam::reset();
        // The store is usable again.
        EXPECT_EQ(std::vector<int32_t>({0, 0, 0}), writeFile("critical_settings", pattern(24, 13)));
        EXPECT_EQ(pattern(24, 13), root_.readFile(productFile("config_critical_settings")));
    }
}

TEST_F(ConfigStoreTest, LinksAndFifosAreNeverFollowedOrWaitedOn)
{
    // A file outside the storage directories whose content would be lost if an OPEN truncated
    // through the link.
    const std::string victim = root_.writeFile("victim", "precious");
    // A link at the ".tmp" name: the target is not truncated.
    ASSERT_EQ(0, symlink(victim.c_str(), root_.file(productFile("config_core_settings.tmp")).c_str()));
    // ELOOP is what open() reports for a link in the last path component under O_NOFOLLOW, so the
    // refusal comes with the open itself, not from a check before it that could be outrun.
    EXPECT_EQ(ELOOP, exchange(wire::RPMSG_CONFIG_OPEN, valueForm("core_settings", 8)).status);
    EXPECT_EQ("precious", root_.readFile("victim"));

    // A link at the finished name is not served.
    ASSERT_EQ(0, symlink(victim.c_str(), root_.file(productFile("config_lens_settings")).c_str()));
    log_.fresh();
    LinkMessage info = exchange(wire::RPMSG_CONFIG_INFO, nameForm("lens_settings"));
    // For reading, a link gets the same 22 as other files that are not regular, not the ELOOP of
    // OPEN.
    EXPECT_EQ(22, info.status);
    EXPECT_EQ(12u, info.bytes.size());
    EXPECT_EQ(0u, getU32(info.bytes, 8));
    EXPECT_TRUE(link_testing::hasLine(log_.fresh(), "Configuration file '" +
                                                        root_.file(productFile("config_lens_settings")) +
                                                        "' is not a regular file"));
    LinkMessage load = exchange(wire::RPMSG_CONFIG_LOAD, valueForm("lens_settings", 0));
    EXPECT_EQ(22, load.status);
    EXPECT_EQ(8u, load.bytes.size());

    // A FIFO at the finished name and at the ".tmp" name: answered at once.
    ASSERT_EQ(0, mkfifo(root_.file(persistentFile("config_runtime")).c_str(), 0600));
    EXPECT_EQ(22, exchange(wire::RPMSG_CONFIG_INFO, nameForm("runtime", kPersistent)).status);
    EXPECT_EQ(22, exchange(wire::RPMSG_CONFIG_LOAD, valueForm("runtime", 0, kPersistent)).status);
    ASSERT_EQ(0, mkfifo(root_.file(persistentFile("config_rbuf_count.tmp")).c_str(), 0600));
    // ENXIO is the answer of a non-blocking open for writing on a FIFO that has no reader; a
    // blocking open would wait for one.
    EXPECT_EQ(ENXIO, exchange(wire::RPMSG_CONFIG_OPEN, valueForm("rbuf_count", 6, kPersistent)).status);

    // A directory at the finished name.
    root_.makeDirs(productFile("config_system_settings"));
    EXPECT_EQ(22, exchange(wire::RPMSG_CONFIG_INFO, nameForm("system_settings")).status);
    EXPECT_TRUE(firmware_.problems().empty());
}

TEST_F(ConfigStoreTest, ATransferCutShortByTheRecorderEndingKeepsThePreviousFile)
{
    const std::string old_content = pattern(72, 14);
    root_.writeFile(productFile("config_core_settings"), old_content);
    // The 72 bytes have arrived in full, so the missing ACTIVATE is the one thing that keeps the
    // new content from counting.
    EXPECT_EQ(std::vector<int32_t>({0, 0}), writeFile("core_settings", pattern(72, 15), 0, 1, false));
    // Noted now, because the context that holds it is gone after lumivant_destroy.
    const int transfer_fd = priv_->config_fd;
    ASSERT_GE(transfer_fd, 0);
    const std::string tmp = root_.file(productFile("config_core_settings.tmp"));
    // The context goes away with its transfer open, as at a link restart.
    rpmsg_wait_workers(5000);
    lumivant_destroy(priv_);
    // TearDown takes a null pointer as a sign that the context has ended and skips its own
    // cleanup, which would otherwise use freed memory.
    priv_ = nullptr;
    EXPECT_EQ(old_content, root_.readFile(productFile("config_core_settings")));
    // The descriptor is closed, not left behind with the context.
    char target[4096] = {};
    // readlink adds no terminator. The zeroed buffer and the length one short of its size keep the
    // text terminated.
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(transfer_fd)).c_str(), target, sizeof target - 1);
    // The number may already be in use for another file, so an open descriptor is no failure by
    // itself; it must not be the transfer's ".tmp".
    EXPECT_TRUE(n < 0 || tmp != target) << "the transfer's descriptor is still open";
}
