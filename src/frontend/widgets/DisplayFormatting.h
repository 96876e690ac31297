#pragma once
// Rates, times and sizes as the windows show them, in the current locale.

#include <QString>
#include <cstdint>

namespace Velmora::Frontend {

// Bits per second: above 1,000,000 "1.5 Mbps" (short) or "1.5 Megabits/sec"; above 1000 the whole
// kilobits "12 Kbps"; above 0 one decimal of kilobits "0.8 Kbps"; else "0 Kbps".
QString bytesPerSecondString(int64_t bytesPerSecond, bool shortFormat);
// "1.5 days left", "2.0 hours left", "3 minutes left", "4 seconds left" (whole numbers rounded
// half to even), or "" at a second or less.
QString timeRemainingMsString(int64_t ms);
// "1.5 GB", "12 MB", "3 KB" (whole units, truncated), "1 KB" for a few bytes, "0 KB" for none.
QString fileSizeStringShort(uint64_t bytes);

} // namespace Velmora::Frontend
