/*
 * Pins down the exact results of small front-end helpers at their edge values: texts for rates,
 * remaining times and sizes, conversions between Qt strings, standard strings and paths, file
 * copies, progress percentages and the opening of a web page. The formatting tests run through
 * tables and print the failing input. The web page opener is a setting that outlives a single
 * call, so the test that replaces it sets xdg-open when it ends.
 */
#include "frontend/widgets/Conversions.h"
#include "frontend/widgets/DisplayFormatting.h"
#include "frontend/widgets/DotNetUtils.h"
#include "platform/Exceptions.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <QProgressBar>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

TEST(Formatting, RatesTimesAndSizes) {
    // Rates come in as bytes and are shown in bits, with 1000 to the step: 125 bytes are 1.0 Kbps.
    // Kilobits above 1 lose their decimal, so 126 bytes (1.008) give "1 Kbps". Exactly 1000 Kbps
    // stays in kilobits and one byte more moves to megabits. Negative rates show as 0.
    const std::tuple<int64_t, bool, const char*> rates[] = {
        {125, true, "1.0 Kbps"},     {0, false, "0 Kilobits/sec"}, {-5, true, "0 Kbps"},
        {100, true, "0.8 Kbps"},     {126, true, "1 Kbps"},        {1500, false, "12 Kilobits/sec"},
        {125000, true, "1000 Kbps"}, {125001, true, "1.0 Mbps"},   {1000000, false, "8.0 Megabits/sec"},
    };
    for (const auto& [bytes, shortFormat, text] : rates)
        EXPECT_EQ(bytesPerSecondString(bytes, shortFormat).toStdString(), text) << bytes;
    // Halves round to the even number: 150000 ms are 2.5 minutes and give 2, while 210000 ms are
    // 3.5 and give 4. Exactly 24 hours is still told in hours, and one second or less gives an
    // empty text.
    const std::pair<int64_t, const char*> times[] = {
        {86400000, "24.0 hours left"},
        {90000, "2 minutes left"},
        {150000, "2 minutes left"},
        {210000, "4 minutes left"},
        {5000, "5 seconds left"},
        {2500, "2 seconds left"},
        {1000, ""},
        {0, ""},
        {172800001, "2.0 days left"},
        {5400000, "1.5 hours left"},
    };
    for (const auto& [ms, text] : times)
        EXPECT_EQ(timeRemainingMsString(ms).toStdString(), text) << ms;
    // A unit is left only when its limit is passed: 1048576 bytes are "1,024 KB", one byte more is
    // "1 MB". A single byte already counts as 1 KB, yet 1025 bytes do not round up to 2. Gigabytes
    // have one decimal and no thousands separator.
    const std::pair<uint64_t, const char*> sizes[] = {
        {0, "0 KB"},
        {1, "1 KB"},
        {1024, "1 KB"},
        {1025, "1 KB"},
        {4096, "4 KB"},
        {1048576, "1,024 KB"},
        {1048577, "1 MB"},
        {1073741824ULL, "1,024 MB"},
        {1073741824ULL * 1000, "1000.0 GB"},
        {1073741825, "1.0 GB"},
        {1610612736, "1.5 GB"},
    };
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(fileSizeStringShort(bytes).toStdString(), text) << bytes;
}

TEST(FrontendUtilities, Conversions) {
    // A trailing slash is dropped, except where it is the whole path.
    EXPECT_EQ(ToFilePath(QStringLiteral("/data/")), FilePath(L"/data"));
    EXPECT_EQ(ToFilePath(QStringLiteral("/")), FilePath(L"/"));
    EXPECT_EQ(FromFilePath(FilePath(L"/home/me/ü.txt")), QStringLiteral("/home/me/ü.txt"));
    EXPECT_EQ(ToSTLStringUTF8(QString()), std::string());
    EXPECT_EQ(ToSTLStringUTF8(QStringLiteral("ü")), std::string("\xc3\xbc"));
    EXPECT_EQ(ToNetStringUTF8("\xc3\xbc"), QStringLiteral("ü"));
    EXPECT_EQ(ToNetStringUTF16(L"x"), QStringLiteral("x"));
    Testing::TempDir folder;
    const auto file = folder.write("a.txt", "x");
    std::filesystem::create_directory(folder.path() / "sub");
    QStringList files, dirs;
    toLists({FilePath(file.string()), FilePath((folder.path() / "sub").string()),
             FilePath((folder.path() / "gone").string())},
            files, dirs);
    EXPECT_EQ(files, QStringList{QString::fromStdString(file.string())});
    EXPECT_EQ(dirs.size(), 2) << "a folder and a path gone since are both folders";
}

TEST(FrontendUtilities, ACopyFromAnOffsetTakesTheRestOfTheFile) {
    Testing::TempDir folder;
    const std::string source = (folder.path() / "log.txt").string();
    {
        std::ofstream out(source, std::ios::binary);
        // Each 1 MiB block starts with its own letter, so the first byte of a copy tells which
        // block it began in.
        std::string block(1048576, 'a');
        for (int i = 0; i < 30; ++i) {
            block[0] = static_cast<char>('A' + i);
            out << block;
        }
    }
    const uint64_t size = 30ULL * 1048576;
    const std::string target = (folder.path() / "copy.txt").string();
    // The offset is 31457280 - 26214400 = 5242880, exactly 5 MiB, so the copy starts with block 5,
    // whose letter is 'A' + 5.
    DotNetUtils::FileCopyShared(FilePath(source), FilePath(target), false, size - 26214400);
    EXPECT_EQ(std::filesystem::file_size(target), 26214400u);
    EXPECT_EQ(Testing::TempDir::read(target)[0], 'A' + 5);
    EXPECT_THROW(DotNetUtils::FileCopyShared(FilePath(source), FilePath(target), false), FileException)
        << "not overwritten unless asked";
    // Without an offset the whole file is copied, and the shorter target from the first copy is
    // replaced.
    DotNetUtils::FileCopyShared(FilePath(source), FilePath(target), true);
    EXPECT_EQ(std::filesystem::file_size(target), size);
}

TEST(FrontendUtilities, TheProgressBarShows85NearlyFull) {
    QProgressBar bar;
    // With the last argument true, the bar is held at 85 for 90 percent while the real percentage
    // is returned; 100 still fills it. With false, the bar shows 86 as it is.
    EXPECT_EQ(DotNetUtils::setProgressPercent(90, 100, &bar, true), 90);
    EXPECT_EQ(bar.value(), 85);
    EXPECT_EQ(DotNetUtils::setProgressPercent(100, 100, &bar, true), 100);
    EXPECT_EQ(bar.value(), 100);
    EXPECT_EQ(DotNetUtils::setProgressPercent(86, 100, &bar, false), 86);
    EXPECT_EQ(bar.value(), 86);
    EXPECT_EQ(DotNetUtils::setProgressPercent(85, 100, &bar, true), 85);
    // A total of zero gives 0 instead of a division by zero, and a value beyond the total is
    // capped at 100.
    EXPECT_EQ(DotNetUtils::setProgressPercent(5, 0, &bar, true), 0);
    EXPECT_EQ(DotNetUtils::setProgressPercent(300, 100, &bar, true), 100);
}

TEST(FrontendUtilities, AWebPageIsOneArgumentOfTheOpenerWithoutAShell) {
    Testing::TempDir folder;
    const std::string record = (folder.path() / "args.txt").string();
    // The script puts each argument in brackets on a line of its own, so an address split at its
    // spaces would show as several pairs.
    const auto opener = folder.write(
        "opener.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + record + "\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    DotNetUtils::setWebPageOpener(QString::fromStdString(opener.string()));
    // This file would appear only if a shell ran the touch commands inside the address.
    const std::string marker = (folder.path() / "ran").string();
    DotNetUtils::OpenHelpWebPage(
        QString::fromStdString("https://x.example/a;touch " + marker + ";$(touch " + marker + ") b"));
    // The script's redirection creates the record before anything is written to it, so the wait
    // also asks for content.
    ASSERT_TRUE(Testing::eventually(
        [&] { return std::filesystem::exists(record) && !Testing::TempDir::read(record).empty(); }));
    EXPECT_EQ(Testing::TempDir::read(record),
              "[https://x.example/a;touch " + marker + ";$(touch " + marker + ") b]\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
    DotNetUtils::setWebPageOpener(QStringLiteral("xdg-open"));
}

} // namespace
} // namespace Velmora::Frontend
