#include "common/win_util.h"

#include <string.h>

#include "base/strings/stringprintf.h"

std::string FormatWindowsError(int error_code) {
  // strerror_r invents "Unknown error N" for codes it has no text for;
  // strerrorname_np tells the known ones apart.
  if (!strerrorname_np(error_code))
    return base::StringPrintf("Windows error %d", error_code);

  char buffer[256];
  std::string text = strerror_r(error_code, buffer, sizeof(buffer));
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' ||
                     text[end - 1] == '.')) {
    --end;
  }
  text.resize(end);
  return text;
}

std::string FormatTime(base::Time time, int flags) {
  if (time.is_null()) return std::string();
  if (time.is_min()) return "min";
  if (time.is_max()) return "max";

  // Stays all zeros when the time does not convert.
  base::Time::Exploded exploded;
  time.Explode(!(flags & kFormatTimeUtc), &exploded);

  std::string text;
  if (flags & kFormatTimeDate) {
    base::StringAppendF(&text, "%02d.%02d.%04d", exploded.day_of_month,
                        exploded.month, exploded.year);
  }
  if (flags & kFormatTimeTime) {
    if (!text.empty()) text += ' ';
    base::StringAppendF(&text, "%02d:%02d:%02d", exploded.hour, exploded.minute,
                        exploded.second);
    if (flags & kFormatTimeMilliseconds)
      base::StringAppendF(&text, ".%03d", exploded.millisecond);
  }
  return text;
}
