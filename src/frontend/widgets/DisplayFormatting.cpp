/*
 * Turns a byte rate, a remaining time and a file size into short display texts. Each function
 * tests its limits from the largest unit down and returns at the first one exceeded, so a value
 * exactly on a limit is shown in the next smaller unit. Formatted numbers go through QLocale, so
 * the decimal mark follows the user's locale.
 */
#include "frontend/widgets/DisplayFormatting.h"

#include <QLocale>
#include <cmath>

namespace Velmora::Frontend {

namespace {

// Plain numbers ("0.0" and whole numbers) have no group separators; "#,0" ones have.
QLocale plainLocale() {
    QLocale locale;
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    return locale;
}

} // namespace

QString bytesPerSecondString(int64_t bytesPerSecond, bool shortFormat) {
    const QLocale locale = plainLocale();
    const double bits = static_cast<double>(bytesPerSecond) * 8.0;
    const QString kilo = shortFormat ? QStringLiteral("Kbps") : QStringLiteral("Kilobits/sec");
    if (bits > 1000000.0)
        return locale.toString(bits / 1000000.0, 'f', 1) + QLatin1Char(' ') +
               (shortFormat ? QStringLiteral("Mbps") : QStringLiteral("Megabits/sec"));
    // The cast cuts the fraction off: 1999 bytes a second are 15992 bits, shown as 15 Kbps.
    if (bits > 1000.0)
        return locale.toString(static_cast<qlonglong>(bits / 1000.0)) + QLatin1Char(' ') + kilo;
    if (bits > 0.0)
        return locale.toString(bits / 1000.0, 'f', 1) + QLatin1Char(' ') + kilo;
    // Zero and negative rates end here.
    return QStringLiteral("0 ") + kilo;
}

QString timeRemainingMsString(int64_t ms) {
    const QLocale locale = plainLocale();
    const double value = static_cast<double>(ms);
    if (ms > 86400000)
        return locale.toString(value / 86400000.0, 'f', 1) + QStringLiteral(" days left");
    // 5,400,000 ms give "1.5 hours left", while exactly 3,600,000 fall through to "60 minutes
    // left".
    if (ms > 3600000)
        return locale.toString(value / 3600000.0, 'f', 1) + QStringLiteral(" hours left");
    // std::nearbyint rounds halves to even in the default rounding mode.
    if (ms > 60000)
        return locale.toString(static_cast<qlonglong>(std::nearbyint(value / 60000.0))) +
               QStringLiteral(" minutes left");
    if (ms > 1000)
        return locale.toString(static_cast<qlonglong>(std::nearbyint(value / 1000.0))) +
               QStringLiteral(" seconds left");
    return QString();
}

QString fileSizeStringShort(uint64_t bytes) {
    const QLocale locale;
    if (bytes > 1073741824ULL)
        return plainLocale().toString(static_cast<double>(bytes) / 1073741824.0, 'f', 1) +
               QStringLiteral(" GB");
    // Integer division drops the rest: 1,572,864 bytes show as "1 MB". This locale keeps group
    // separators, so 1023 MB can read "1,023 MB".
    if (bytes > 1048576ULL)
        return locale.toString(static_cast<qulonglong>(bytes / 1048576ULL)) + QStringLiteral(" MB");
    if (bytes > 1024ULL)
        return locale.toString(static_cast<qulonglong>(bytes / 1024ULL)) + QStringLiteral(" KB");
    if (bytes > 0)
        return QStringLiteral("1 KB");
    return QStringLiteral("0 KB");
}

} // namespace Velmora::Frontend
