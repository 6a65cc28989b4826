// SPDX-License-Identifier: MIT
// The flash image file: the chip carried from one open to the next, refused when it belongs to
// another part, and replaced whole at every save.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/emu/os_files.h"
#include "tests/emu/emu_test_support.h"
#include "tests/support/os_process.h"

namespace emu_test {
namespace {

constexpr size_t kTrailer = 24;
constexpr size_t kTrailerChecksum = 20;

// CRC-32 (zlib's) a bit at a time: slow, and independent of the emulator's table-driven one.
uint32_t reference_crc32(const Bytes& bytes, size_t count) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) {
        c ^= bytes[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

class ImageFile : public Headstage {
  protected:
    void SetUp() override {
        dir_ = hsflash_test::make_temp_dir("emu-image-");
        path_ = dir_ + "/flash.img";
    }
    void TearDown() override {
        Headstage::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    emu::DeviceConfig config_for(const char* part) {
        emu::DeviceConfig c = with_part(part);
        c.image_path = path_;
        return c;
    }

    FT_STATUS open_only(const emu::DeviceConfig& c) {
        emu::configure(c);
        return FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &handle_);
    }

    std::set<std::string> entries() {
        std::set<std::string> names;
        if (DIR* d = opendir(dir_.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    names.insert(n);
            }
            closedir(d);
        }
        return names;
    }

    static Bytes file_bytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    static void put_file(const std::string& path, const Bytes& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

#ifndef _WIN32  // Windows has no inode numbers
    static ino_t inode(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
#endif

    std::string dir_;
    std::string path_;
};

TEST_F(ImageFile, ContentsAndNonVolatileRegistersSurviveToTheNextOpen) {
    const Bytes data{0xDE, 0xAD, 0xBE, 0xEF};
    start(config_for("IS25LP064"));
    spi({kWriteEnable});
    spi(addressed(kPageProgram, 0x1000, data));
    ASSERT_TRUE(wait_not_busy());
    spi({kWriteEnable});
    spi({kWriteFunction, 0x02});  // the one-time bottom bit
    ASSERT_TRUE(wait_not_busy());
    spi({kWriteEnable});
    spi({kWriteStatus, 0x1C});
    ASSERT_TRUE(wait_not_busy());
    ASSERT_EQ(FT_Close(handle_), FT_OK);

    const Bytes file = file_bytes(path_);
    ASSERT_EQ(file.size(), (8u << 20) + kTrailer);
    EXPECT_EQ(Bytes(file.begin() + 0x1000, file.begin() + 0x1004), data) << "contents stay raw";

    emu::configure(config_for("IS25LP064"));  // a fresh, erased chip until it is opened
    ASSERT_EQ(emu::chip().memory()[0x1000], 0xFF);
    ASSERT_EQ(FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &handle_), FT_OK);
    const auto& mem = emu::chip().memory();
    EXPECT_EQ(Bytes(mem.begin() + 0x1000, mem.begin() + 0x1004), data);
    EXPECT_EQ(emu::chip().function_register() & 0x02, 0x02);
    EXPECT_EQ(emu::chip().status() & 0x3C, 0x1C);
}

TEST_F(ImageFile, MissingFileStartsErasedWithFactoryRegisters) {
    emu::configure(config_for("IS25LP128"));
    emu::chip().memory()[0x10] = 0x00;
    emu::chip().force_function_register(0x02);
    ASSERT_EQ(FT_OpenEx(const_cast<char*>(kDescription), FT_OPEN_BY_DESCRIPTION, &handle_), FT_OK);
    EXPECT_EQ(emu::chip().memory()[0x10], 0xFF);
    EXPECT_EQ(emu::chip().function_register(), 0x00);
}

TEST_F(ImageFile, RawDumpOfTheRightSizeIsTakenAsContents) {
    Bytes dump(512u << 10, 0xFF);
    dump[7] = 0x42;
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(dump.data()),
               static_cast<std::streamsize>(dump.size()));
    ASSERT_EQ(open_only(config_for("W25X40")), FT_OK);
    EXPECT_EQ(emu::chip().memory()[7], 0x42);
}

TEST_F(ImageFile, FileOfAnotherSizeOrPartIsRefused) {
    // An image saved by a 16 MiB Micron part, then one cut short.
    ASSERT_EQ(open_only(config_for("N25Q128A13")), FT_OK);
    ASSERT_EQ(FT_Close(handle_), FT_OK);
    struct Case {
        const char* name;
        const char* part;
        size_t truncate_to;  // 0: as saved
        const char* message;
    };
    const Case cases[] = {
        {"same size, other part", "IS25LP128", 0,
         "holds a part 20BA18 of 16777216 bytes, not IS25LP128"},
        {"other size", "W25Q16", 0, "an image of W25Q16 is 2097176 bytes"},
        {"torn file", "N25Q128A13", 1000, "is 1000 bytes"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.truncate_to != 0) {
            ASSERT_TRUE(hsflash_test::set_file_size(path_, k.truncate_to));
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_only(config_for(k.part)), FT_DEVICE_NOT_OPENED);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("hsflash-emu: image '" + path_ + "'"), std::string::npos) << err;
        EXPECT_NE(err.find(k.message), std::string::npos) << err;
        EXPECT_FALSE(emu::device_open());
    }
}

TEST_F(ImageFile, SaveReplacesTheFileWholeAndLeavesNoTemporaryBehind) {
    ASSERT_EQ(open_only(config_for("W25X40")), FT_OK);
    ASSERT_EQ(FT_Close(handle_), FT_OK);
    const std::string old_link = dir_ + "/previous.img";
    std::filesystem::create_hard_link(path_, old_link);
#ifndef _WIN32
    const ino_t before = inode(path_);
#endif

    start(config_for("W25X40"));
    spi({kWriteEnable});
    spi(addressed(kPageProgram, 0, {0x00}));
    ASSERT_TRUE(wait_not_busy());
    ASSERT_EQ(FT_Close(handle_), FT_OK);

#ifndef _WIN32
    EXPECT_NE(inode(path_), before) << "written in place, not renamed over";
#endif
    EXPECT_EQ(file_bytes(path_)[0], 0x00);
    EXPECT_EQ(file_bytes(old_link)[0], 0xFF) << "the previous file was never touched";
    EXPECT_EQ(entries(), (std::set<std::string>{"flash.img", "flash.img.lock", "previous.img"}));
}

TEST_F(ImageFile, FailedSaveIsReportedAtClose) {
    const struct {
        const char* name;
        bool posix_only;  // Windows deletes no file that is open, and the lock file is
    } cases[] = {
        {"folder removed under the image", true},
        {"a folder where the image goes", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
#ifdef _WIN32
        if (k.posix_only)
            continue;
#endif
        const std::string sub = dir_ + "/gone";
        ASSERT_TRUE(std::filesystem::create_directory(sub));
        emu::DeviceConfig c = with_part("W25X40");
        c.image_path = sub + "/flash.img";
        ASSERT_EQ(open_only(c), FT_OK);
        if (k.posix_only) {
            std::remove((sub + "/flash.img.lock").c_str());
            ASSERT_EQ(rmdir(sub.c_str()), 0);
        } else {
            ASSERT_TRUE(std::filesystem::create_directory(c.image_path));
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(FT_Close(handle_), FT_IO_ERROR);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("hsflash-emu: cannot save image '" +
                                                              c.image_path + "'"),
                  std::string::npos);
        EXPECT_FALSE(emu::device_open());
        if (!k.posix_only) {
            std::set<std::string> left;
            for (const auto& e : std::filesystem::directory_iterator(sub))
                left.insert(e.path().filename().string());
            EXPECT_EQ(left, (std::set<std::string>{"flash.img", "flash.img.lock"}))
                << "the temporary file is left behind";
        }
        std::error_code ignored;
        std::filesystem::remove_all(sub, ignored);
    }
}

TEST_F(ImageFile, SavedImageCarriesAChecksumAndADamagedOneIsRefused) {
    start(config_for("W25X40"));
    spi({kWriteEnable});
    spi(addressed(kPageProgram, 0x100, {0x12, 0x34}));
    ASSERT_TRUE(wait_not_busy());
    ASSERT_EQ(FT_Close(handle_), FT_OK);
    const Bytes saved = file_bytes(path_);
    const size_t size = 512u << 10;
    ASSERT_EQ(saved.size(), size + kTrailer);
    EXPECT_EQ(saved[size + 8], 2) << "trailer version";
    EXPECT_EQ(le32(&saved[size + kTrailerChecksum]),
              reference_crc32(saved, size + kTrailerChecksum));

    struct Damage {
        const char* name;
        size_t at;
    };
    const Damage damages[] = {
        {"a content byte", 0x101},
        {"an erased byte", 0x7FFFF},
        {"the status bits", size + 16},
        {"the checksum", size + kTrailerChecksum + 3},
    };
    for (const Damage& k : damages) {
        SCOPED_TRACE(k.name);
        Bytes damaged = saved;
        damaged[k.at] ^= 0x01;
        put_file(path_, damaged);
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_only(config_for("W25X40")), FT_DEVICE_NOT_OPENED);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "hsflash-emu: image '" + path_ +
                      "' is damaged: its checksum does not match its contents and registers\n");
        EXPECT_FALSE(emu::device_open());
        EXPECT_EQ(emu::chip().memory()[0x100], 0xFF) << "nothing of a refused file is taken";
    }
    put_file(path_, saved);
    ASSERT_EQ(open_only(config_for("W25X40")), FT_OK);
    EXPECT_EQ(emu::chip().memory()[0x101], 0x34);
}

TEST_F(ImageFile, VersionOneImageWithoutAChecksumStillLoads) {
    const size_t size = 512u << 10;
    Bytes file(size + kTrailer, 0xFF);
    file[7] = 0x42;
    const uint8_t trailer[kTrailer] = {'H',  'S',  'E',  'M',  'U',  'I',  'M',  'G',  1,    0xEF,
                                       0x30, 0x13, 0x00, 0x00, 0x08, 0x00, 0x0C, 0x00, 0x00, 0x00};
    std::memcpy(file.data() + size, trailer, kTrailer);
    put_file(path_, file);
    ASSERT_EQ(open_only(config_for("W25X40")), FT_OK);
    EXPECT_EQ(emu::chip().memory()[7], 0x42);
    EXPECT_EQ(emu::chip().nv_state().status & 0x0C, 0x0C);
    ASSERT_EQ(FT_Close(handle_), FT_OK);
    EXPECT_EQ(file_bytes(path_)[size + 8], 2) << "saved again as the current version";
}

// A run killed while saving leaves its full-size temporary; the next open of the same image
// removes it, and nothing else.
TEST_F(ImageFile, StaleTemporaryOfThisImageIsRemovedAtOpen) {
    const Bytes full((512u << 10) + kTrailer, 0xFF);
    const std::set<std::string> removed = {"flash.img.saving-Ab12Cd", "flash.img.saving-zzzzzz"};
    std::set<std::string> kept = {"flash.img.saving-short", "other.img.saving-Ab12Cd",
                                  "flash.img.backup", "flash.img.saving-Ab12Cd.keep"};
    for (const std::set<std::string>* names :
         {&removed, static_cast<const std::set<std::string>*>(&kept)}) {
        for (const std::string& name : *names)
            put_file(dir_ + "/" + name, full);
    }
    kept.insert("flash.img.lock");
#ifndef _WIN32
    // A link of a temporary's name is not ours: it stays, and so does what it points to.
    ASSERT_EQ(
        symlink((dir_ + "/flash.img.backup").c_str(), (dir_ + "/flash.img.saving-Link00").c_str()),
        0);
    kept.insert("flash.img.saving-Link00");
#endif
    ASSERT_EQ(open_only(config_for("W25X40")), FT_OK);
    EXPECT_EQ(entries(), kept);
    ASSERT_EQ(FT_Close(handle_), FT_OK);
    EXPECT_EQ(entries().count("flash.img"), 1u);
}

#ifndef _WIN32  // no FIFOs, devices or links of this kind there
// /dev/zero never ends and a FIFO without a writer blocks its open: anything but a regular file
// (or none) is refused at once, before a lock file is made beside it.
TEST_F(ImageFile, ImageThatIsNoRegularFileIsRefusedWithoutWaiting) {
    const std::string fifo = dir_ + "/fifo.img";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir_ + "/folder.img";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    for (const std::string& path : {std::string("/dev/zero"), fifo, folder}) {
        SCOPED_TRACE(path);
        emu::DeviceConfig c = with_part("W25X40");
        c.image_path = path;
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_only(c), FT_DEVICE_NOT_OPENED);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "hsflash-emu: image '" + path +
                      "' is not a regular file: name a flash image, or a file to be made\n");
        EXPECT_FALSE(emu::device_open());
        EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
    }
}

// A link to the image stays a link: the save goes onto its target, and a run through the link
// and one through the target's own name share one lock.
TEST_F(ImageFile, LinkedImageIsSavedOntoItsTargetAndLockedThere) {
    ASSERT_EQ(open_only(config_for("W25X40")), FT_OK);
    ASSERT_EQ(FT_Close(handle_), FT_OK);
    const struct {
        const char* name;
        std::string link;
        std::string target;  // what the link holds
        std::string file;    // the file it names
    } cases[] = {
        {"absolute", dir_ + "/abs.img", path_, path_},
        {"relative", dir_ + "/rel.img", "flash.img", path_},
        {"a link to a link", dir_ + "/twice.img", dir_ + "/abs.img", path_},
        {"dangling: the target is made", dir_ + "/new.img", "made.img", dir_ + "/made.img"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(symlink(k.target.c_str(), k.link.c_str()), 0);
        emu::DeviceConfig c = with_part("W25X40");
        c.image_path = k.link;
        ASSERT_EQ(open_only(c), FT_OK);
        const uint8_t mark[] = {0x5A, 0xA5};
        emu::chip().write_contents(0x100, mark, sizeof mark);
        ASSERT_EQ(FT_Close(handle_), FT_OK);
        struct stat st {};
        ASSERT_EQ(lstat(k.link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        const Bytes saved = file_bytes(k.file);
        ASSERT_GT(saved.size(), 0x102u);
        EXPECT_EQ(saved[0x100], 0x5A);
        EXPECT_EQ(saved[0x101], 0xA5);
        EXPECT_FALSE(std::filesystem::exists(k.link + ".lock"));
    }

    // Held through the real name, refused through the link.
    const int hold = ::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(hold, 0);
    ASSERT_TRUE(lock_image(hold));
    emu::DeviceConfig c = with_part("W25X40");
    c.image_path = dir_ + "/abs.img";
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_only(c), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "hsflash-emu: image '" + path_ + "' is in use by another run\n");
    ::close(hold);
}
#endif

}  // namespace
}  // namespace emu_test
